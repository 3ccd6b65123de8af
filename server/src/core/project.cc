#include "core/project.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/datadir.h"
#include "core/hash.h"
#include "core/paths.h"

namespace quor {

namespace {

// A project's build folder used to live in its own `.quor/press`; it now lives in the data
// directory. Only a real `.quor` folder is cleaned, through descriptors: a link there, or one
// swapped in while the removal runs, is removed itself and never followed.
void remove_former_build_folder(const fs::path& folder) {
  UniqueFd root;
  if (open_folder(folder, root)) return;
  UniqueFd dot_quor(::openat(root.get(), ".quor", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dot_quor) return;
  remove_tree_at(dot_quor.get(), "press");
  ::unlinkat(root.get(), ".quor", AT_REMOVEDIR);  // only succeeds when nothing else is left in it
}

// The name of the lock file of the build folder `name` among the data folder's locks.
std::string build_lock_name(const std::string& name) { return "press-" + name; }

bool is_regular_file_followed(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool valid_project_id(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  return id.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

std::shared_ptr<Project> find_project(AppState& state, std::string_view id) {
  if (!valid_project_id(id)) return nullptr;
  std::lock_guard lock(state.registry.mutex);
  std::string key(id);
  if (auto it = state.registry.by_id.find(key); it != state.registry.by_id.end()) {
    return it->second;
  }
  fs::path folder;
  bool preview = false;
  if (id.front() == '@') {
    std::lock_guard folders_lock(state.folders_mutex);
    const Folder* found = nullptr;
    for (const Folder& f : state.folders.folders) {
      if (f.id == id) {
        found = &f;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    folder = found->path;
  } else if (id.front() == '~') {
    // A preview is a fresh copy of the template in its current state, made at its first lookup.
    if (!state.template_materializer) return nullptr;
    std::string template_id = key.substr(1);
    folder = state.preview_path / hash_str_hex(template_id);
    UniqueFd previews;
    if (make_private_folder(state.preview_path, previews)) return nullptr;
    if (!state.template_materializer(current_library(state) / ".templates", template_id, folder)) {
      return nullptr;
    }
    preview = true;
  } else {
    const fs::path library = current_library(state);
    folder = library / key;
    // A library project is the user's, as the listing shows it, or it is not found: the library
    // is the user's alone, and the folder its name leads to (a link of the user's is followed)
    // is the user's, with the modes the user gave it.
    UniqueFd opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat owner;
    if (opened && (open_own(library, "", O_PATH).problem ||
                   ::fstat(opened.get(), &owner) != 0 || owner.st_uid != ::geteuid())) {
      return nullptr;
    }
    remove_former_build_folder(folder);
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return nullptr;

  fs::path build_dir = state.press_path / hash_path_hex(root);
  std::erase_if(state.registry.by_build_dir, [](const auto& entry) { return entry.second.expired(); });
  bool build_dir_in_use = false;
  auto [first, last] = state.registry.by_build_dir.equal_range(build_dir);
  for (auto live = first; live != last; ++live) {
    std::shared_ptr<Project> earlier = live->second.lock();
    if (!earlier) continue;
    if (earlier->id == key && earlier->root == root && !earlier->preview) {
      state.registry.by_id[key] = earlier;
      return earlier;
    }
    std::lock_guard flags_lock(earlier->flags_mutex);
    build_dir_in_use = build_dir_in_use || earlier->flags.running;
  }

  auto project = std::make_shared<Project>();
  project->id = key;
  project->root = root;
  project->build_dir = build_dir;
  project->preview = preview;
  // Each process starts every project with an empty build folder; one that cannot be emptied is
  // used as it is, and one that a run under way uses, here or in another process, is left alone.
  if (!build_dir_in_use) empty_build_folder(project->build_dir);
  state.registry.by_id[key] = project;
  state.registry.by_build_dir.emplace(build_dir, project);
  return project;
}

HeldBuildFolder hold_build_folder(const fs::path& build_dir, LockDeadline deadline) {
  HeldBuildFolder held;
  // The folder of the build folders is private: no other user may open a build folder's lock
  // file and hold it against a compile. It is never reached through a link.
  const fs::path builds_path = build_dir.parent_path();
  const std::string name = build_dir.filename().native();
  UniqueFd builds;
  uid_t owner = 0;
  if (std::error_code err = make_private_folder(builds_path, builds, &owner)) {
    held.failure = FolderTrouble{"建不了编译目录 " + lossy_utf8(builds_path.string()) + "：" +
                                     private_folder_problem(builds_path, err, owner),
                                 false, builds_path.parent_path(), err.value()};
    return held;
  }
  std::optional<FolderTrouble> trouble;
  if (lock_data_lock(build_lock_name(name), LOCK_SH, deadline, held.lock, trouble) !=
      LockTake::Held) {
    held.failure = std::move(trouble);
    return held;
  }
  // With the lock held no emptying removes the folder; one removed before is made again.
  if (::mkdirat(builds.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    const int error = errno;
    held.failure = FolderTrouble{"建不了编译目录 " + lossy_utf8(build_dir.string()) + "：" +
                                     std::error_code(error, std::system_category()).message(),
                                 false, builds_path, error};
  } else if (UniqueFd folder(::openat(builds.get(), name.c_str(),
                                      O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
             !folder) {
    std::error_code err(errno, std::system_category());
    struct stat st;
    if (::fstatat(builds.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      err = std::error_code(ELOOP, std::system_category());
    }
    held.failure = FolderTrouble{"建不了编译目录 " + lossy_utf8(build_dir.string()) + "：" +
                                 private_folder_problem(build_dir, err, 0)};
  }
  if (held.failure) held.lock.release();
  return held;
}

void empty_build_folder(const fs::path& build_dir) {
  UniqueFd builds;
  if (make_private_folder(build_dir.parent_path(), builds)) return;
  const std::string name = build_dir.filename().native();
  HeldLock claim;
  std::optional<FolderTrouble> trouble;
  if (lock_data_lock(build_lock_name(name), LOCK_EX | LOCK_NB, std::nullopt, claim, trouble) ==
      LockTake::Busy) {
    return;
  }
  remove_tree_at(builds.get(), name);
}

Fail project_not_found() { return new_fail("project.notFound", "没有这个项目"); }

Result<UniqueFd> open_project_root(const Project& project) {
  UniqueFd root;
  if (open_folder(project.root, root)) return project_not_found();
  return root;
}

std::pair<std::shared_ptr<Project>, bool> registered_project(
    ProjectRegistry& registry, const std::string& id, const std::optional<fs::path>& build_dir) {
  auto it = registry.by_id.find(id);
  std::shared_ptr<Project> open = it == registry.by_id.end() ? nullptr : it->second;
  auto concerned = [&](const Project& project) {
    return project.id == id || (open && project.build_dir == open->build_dir) ||
           (build_dir && project.build_dir == *build_dir);
  };
  auto running = [](Project& project) {
    std::lock_guard flags_lock(project.flags_mutex);
    return project.flags.running;
  };
  if (open && running(*open)) return {open, true};
  for (const auto& [dir, weak] : registry.by_build_dir) {
    std::shared_ptr<Project> live = weak.lock();
    if (live && concerned(*live) && running(*live)) return {open, true};
  }
  return {open, false};
}

bool is_archived(AppState& state, const Project& project) {
  if (project.preview) return false;
  if (!project.id.empty() && project.id.front() == '@') {
    std::lock_guard folders_lock(state.folders_mutex);
    for (const Folder& f : state.folders.folders) {
      if (f.id == project.id) return f.archived;
    }
    return false;
  }
  return is_regular_file_followed(project.root / ".quor-archived");
}

std::optional<Reply> ensure_writable(AppState& state, const Project& project) {
  if (project.preview) {
    return respond_error(
        new_fail("preview.readOnly", "模板预览是只读的，要修改请先用这个模板新建项目"), 403);
  }
  if (is_archived(state, project)) {
    return respond_error(
        new_fail("project.archivedReadOnly", "已归档的项目是只读的，要修改请先取消归档"), 403);
  }
  return std::nullopt;
}

fs::path history_dir(const fs::path& history, const fs::path& root) {
  return history / hash_path_hex(root);
}

std::string pdf_name(std::string_view entry) {
  std::string_view last = last_path_component(entry);
  if (last.empty() || last == "..") return "main.pdf";
  size_t dot = last.rfind('.');
  std::string_view stem = dot == std::string_view::npos || dot == 0 ? last : last.substr(0, dot);
  return lossy_utf8(stem) + ".pdf";
}

Reply read_failed(std::string_view error_text) {
  std::string text(error_text);
  return respond_error(add_detail(new_fail("file.readFailed", "读取失败: " + text), text), 404);
}

Reply read_failed(const std::error_code& error) { return read_failed(error.message()); }

}  // namespace quor
