#include "library/project_routes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/app_state.h"
#include "core/bodies.h"
#include "library/entry.h"
#include "library/fileread.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "library/library.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/project.h"
#include "library/walk.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPreviewReadOnly = "模板预览是只读的，要修改请先用这个模板新建项目";
constexpr std::string_view kArchivedMarker = ".quor-archived";

// The `:id` of the route; empty (which no project has) when the route has none.
std::string_view id_param(const Request& request) {
  const std::string* id = request.path_param("id");
  return id ? std::string_view(*id) : std::string_view();
}

Reply error_with_text(std::string_view code, std::string_view prefix, const std::string& text,
                      int status) {
  return respond_error(add_detail(new_fail(code, std::string(prefix) + text), text), status);
}

// The display name of a folder: its path's last component, or `fallback` when the path has none
// of its own (as for "/").
std::string folder_display_name(const fs::path& path, const std::string& fallback) {
  std::string_view last = last_path_component(path.native());
  if (last.empty() || last == "..") return fallback;
  return lossy_utf8(last);
}

// The last-good folder of the compile jobs for a project root, in the service's own data folder
// (the one that holds the history), never one found through the environment.
fs::path lastgood_folder(const AppState& state, const fs::path& root) {
  return state.history_path.parent_path() / "lastgood" / hash_path_hex(root);
}

// Moves a folder kept under a hash of the project root to the name of the root's new place.
// What already lies at the new name belongs to a project that is gone from there (the new folder
// name was free), so it is replaced. Failures are ignored: the project folder has already moved.
void move_root_keyed(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (from == to || !fs::is_directory(fs::symlink_status(from, ec))) return;
  remove_tree_by_path(to);
  fs::create_directories(to.parent_path(), ec);
  fs::rename(from, to, ec);
}

// Renames the folder `from` to `to` without replacing anything at `to`, unless `to` is the same
// folder under another spelling (a case-only change on a case-insensitive volume).
std::error_code rename_folder(const fs::path& from, const fs::path& to, bool same_folder) {
  int rc = same_folder
               ? ::rename(from.c_str(), to.c_str())
               : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  return rc == 0 ? std::error_code() : std::error_code(errno, std::generic_category());
}

bool same_inode(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

Reply handle_projects(AppState& state, Request&) {
  std::vector<Folder> folders;
  {
    std::lock_guard lock(state.folders_mutex);
    folders = state.folders.folders;
  }
  fs::path library = current_library(state);
  std::vector<ProjectRow> rows;
  std::vector<fs::path> paths;  // the folder of each row, as the file system names it
  for (const Folder& folder : folders) {
    ProjectRow row =
        project_row(folder.id, folder_display_name(folder.path, folder.id), folder.path, true);
    row.archived = folder.archived;
    rows.push_back(std::move(row));
    paths.push_back(folder.path);
  }
  for (ProjectRow& row : list_library_projects(library)) {
    paths.push_back(library / row.id);
    rows.push_back(std::move(row));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].missing) continue;
    // project_row already detected the entry; only a saved preference can change it.
    ProjectPrefs prefs = read_project_prefs(state.projects_path, rows[i].id);
    if (prefs.entry) rows[i].entry = pick_entry(paths[i], prefs.entry);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const ProjectRow& a, const ProjectRow& b) {
    if (a.missing != b.missing) return !a.missing;
    return a.modified > b.modified;
  });
  ordered_json array = ordered_json::array();
  for (const ProjectRow& row : rows) array.push_back(project_row_json(row));
  return json_reply(200, dump_json(array));
}

Reply handle_project_create(AppState& state, Request& request) {
  BodyResult<CreateBody> body = parse_body<CreateBody>(request);
  if (!body) return std::move(body.rejection);
  fs::path library = current_library(state);
  Result<std::string> name = check_name(body.value->name);
  if (!name) return respond_error(name.fail(), 400);
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return error_with_text("library.createHome", "无法创建项目库: ", ec.message(), 500);
  std::string id = unique_child_name(library, slug_name(*name));
  fs::path folder = library / id;
  // One level only: a folder that appeared since the name was chosen is refused, not shared.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    return error_with_text("library.createDir", "无法创建项目目录: ",
                           std::error_code(errno, std::generic_category()).message(), 500);
  }
  if (auto err = write_bytes_atomic(folder / "main.tex", blank_document(*name))) {
    return error_with_text("library.writeTemplate", "写入 main.tex 失败: ", err.message(), 500);
  }
  set_project_engine(state.projects_path, id, "xelatex");
  return json_reply(201, dump_json(json{{"id", id}}));
}

Reply handle_project_info(AppState& state, Request& request) {
  std::string_view id = id_param(request);
  std::shared_ptr<Project> project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  std::vector<TreeEntry> entries;
  walk_project_files(project->root, project->root, entries, 0);
  sort_tree_entries(entries);
  json files = json::array();
  for (const TreeEntry& item : entries)
    files.push_back(json{{"dir", item.dir}, {"path", item.path}});
  bool folder = id.front() == '@';
  std::optional<std::string> entry = project_entry(state, *project);
  json info = json::object();
  info["archived"] = is_archived(state, *project);
  info["entry"] = entry ? json(*entry) : json(nullptr);
  info["files"] = std::move(files);
  info["folder"] = folder;
  info["id"] = project->id;
  info["name"] = folder ? folder_display_name(project->root, project->id) : project->id;
  info["preview"] = project->preview;
  info["root"] = lossy_utf8(project->root.native());
  return json_reply(200, dump_json(info));
}

Reply handle_project_rename(AppState& state, Request& request) {
  BodyResult<CreateBody> body = parse_body<CreateBody>(request);
  if (!body) return std::move(body.rejection);
  std::string id(id_param(request));
  if (!id.empty() && id.front() == '@') {
    return respond_error(new_fail("rename.folder", "本地文件夹请在访达里改名"), 400);
  }
  if (!id.empty() && id.front() == '~') {
    return respond_error(new_fail("preview.readOnly", std::string(kPreviewReadOnly)), 403);
  }
  // Held to the end: no lookup may register the old or the new id while folders move.
  std::lock_guard registry_lock(state.registry.mutex);
  auto [open, running] = registered_project(state.registry, id);
  if (running) return respond_error(new_fail("rename.busy", "正在编译，稍后再改名"), 409);
  fs::path library = current_library(state);
  std::error_code ec;
  // The id is checked before it is joined to any path (a NUL would cut the path short).
  if (!valid_project_id(id) || !fs::is_directory(library / id, ec)) {
    return respond_error(project_not_found(), 400);
  }
  Result<std::string> name = check_name(body.value->name);
  if (!name) return respond_error(name.fail(), 400);
  std::string slug = slug_name(*name);
  if (slug == id) return json_reply(200, dump_json(json{{"id", id}}));

  fs::path old_folder = library / id;
  fs::path old_root = fs::canonical(old_folder, ec);
  bool same_folder = same_inode(library / slug, old_folder);
  std::string new_id = same_folder ? slug : unique_child_name(library, slug);
  fs::path new_folder = library / new_id;
  if (auto err = rename_folder(old_folder, new_folder, same_folder)) {
    return error_with_text("library.renameFailed", "改名失败: ", err.message(), 400);
  }
  if (new_id != id) {
    if (open) {
      state.registry.by_id.erase(id);
      empty_build_folder(open->build_dir);
    }
    // An entry cached under the new id belongs to a folder that was gone before the rename.
    state.registry.by_id.erase(new_id);
    move_project_prefs(state.projects_path, id, new_id);
  }
  // The history, the last-good copy and the TeX variable tree are keyed by the canonical root,
  // which the rename changed.
  fs::path new_root = fs::canonical(new_folder, ec);
  if (!old_root.empty() && !new_root.empty() && old_root != new_root) {
    move_root_keyed(history_dir(state.history_path, old_root),
                    history_dir(state.history_path, new_root));
    move_root_keyed(lastgood_folder(state, old_root), lastgood_folder(state, new_root));
    if (state.project_moved) state.project_moved(old_root, new_root);
  }
  return json_reply(200, dump_json(json{{"id", new_id}}));
}

Reply handle_project_archive(AppState& state, Request& request) {
  BodyResult<ArchiveBody> body = parse_body<ArchiveBody>(request);
  if (!body) return std::move(body.rejection);
  bool archived = body.value->archived;
  std::string_view id = id_param(request);
  Reply done = json_reply(200, dump_json(json{{"archived", archived}}));
  if (!id.empty() && id.front() == '@') {
    std::lock_guard lock(state.folders_mutex);
    auto& list = state.folders.folders;
    auto it = std::find_if(list.begin(), list.end(), [&](const Folder& f) { return f.id == id; });
    if (it == list.end()) return respond_error(project_not_found(), 404);
    if (it->archived == archived) return done;
    it->archived = archived;
    Status saved = save_folders(state.folders);
    if (!saved) {
      it->archived = !archived;  // the list keeps agreeing with the file
      return respond_error(saved.fail(), 500);
    }
    return done;
  }
  fs::path library = current_library(state);
  std::error_code ec;
  if (!valid_project_id(id) || !fs::is_directory(library / id, ec)) {
    return respond_error(project_not_found(), 404);
  }
  fs::path marker = library / id / kArchivedMarker;
  struct stat st;
  if (archived && !(::lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode))) {
    // Whatever else holds the name (a link, perhaps to a file outside the project) is removed,
    // never written through; a marker that is already a regular file stays as it is.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      ec = std::error_code(errno, std::generic_category());
    } else {
      int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd < 0) ec = std::error_code(errno, std::generic_category());
      if (fd >= 0) ::close(fd);
    }
  } else if (!archived && ::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) return error_with_text("library.archiveFailed", "归档状态保存失败: ", ec.message(), 500);
  return done;
}

Reply handle_project_reveal(AppState& state, Request& request) {
  std::shared_ptr<Project> project = find_project(state, id_param(request));
  if (!project) return respond_error(project_not_found(), 404);
  if (project->preview) {
    return respond_error(new_fail("preview.readOnly", std::string(kPreviewReadOnly)), 403);
  }
  fs::path target = project->root;
  if (const std::string* path = request.query_param("path"); path && !path->empty()) {
    Result<fs::path> resolved = safe_project_path(project->root, *path);
    if (!resolved) return respond_error(resolved.fail(), 400);
    target = *resolved;
  }
  Status shown = reveal_task(target);
  if (!shown) return respond_error(shown.fail(), 500);
  return json_reply(200, dump_json(json{{"ok", true}}));
}

Reply handle_set_entry(AppState& state, Request& request) {
  BodyResult<EntryBody> body = parse_body<EntryBody>(request);
  if (!body) return std::move(body.rejection);
  std::string_view id = id_param(request);
  if (!id.empty() && id.front() == '~') {
    return respond_error(new_fail("preview.readOnly", std::string(kPreviewReadOnly)), 403);
  }
  std::shared_ptr<Project> project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  if (std::optional<Reply> refused = ensure_writable(state, *project)) return std::move(*refused);
  std::optional<std::string> preference;
  std::string_view wanted = body.value->entry ? trim_white_space(*body.value->entry) : "";
  if (!wanted.empty()) {
    if (wanted.find('\0') != std::string_view::npos) {
      return respond_error(new_fail("path.invalid", "路径非法"), 400);
    }
    std::string rel = normalize_rel_path(wanted);
    if (!is_tex_path(rel)) {
      return respond_error(new_fail("entry.notTex", "只有 .tex 文件才能设为主文件"), 400);
    }
    Result<fs::path> resolved = safe_project_path(project->root, rel);
    if (!resolved) return respond_error(resolved.fail(), 400);
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) {
      return respond_error(add_param(new_fail("file.notFound", "文件不存在：" + rel), "path", rel),
                           404);
    }
    preference = std::move(rel);
  }
  Result<ProjectPrefs> saved = set_entry_preference(state.projects_path, project->id, preference);
  if (!saved) return respond_error(saved.fail(), 500);
  std::optional<std::string> entry = project_entry(state, *project);
  return json_reply(200, dump_json(json{{"entry", entry ? json(*entry) : json(nullptr)}}));
}

Reply handle_project_file(AppState& state, Request& request) {
  return handle_file_get(state, id_param(request), request.query_param("path"));
}

Status reveal_task(const fs::path& target) { return reveal_path(target); }

Result<ProjectPrefs> set_entry_preference(const fs::path& projects, std::string_view id,
                                          const std::optional<std::string>& entry) {
  ProjectPrefs updated;
  std::error_code ec = update_project_prefs(projects, id, [&](ProjectPrefs& prefs) {
    prefs.entry = entry;
    updated = prefs;
  });
  if (ec) {
    return add_detail(new_fail("entry.save", "保存主文件设置失败：" + ec.message()), ec);
  }
  return updated;
}

}  // namespace quor
