#include "library/fs_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/bodies.h"
#include "library/entry.h"
#include "core/fs_util.h"
#include "core/paths.h"
#include "library/prefs.h"
#include "core/project.h"
#include "library/trash.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The text without leading and trailing "/" and "\".
std::string_view strip_separators(std::string_view text) {
  while (!text.empty() && is_separator(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_separator(text.back())) text.remove_suffix(1);
  return text;
}

// "<what>: <system text>" with the text again as `detail`.
Fail system_fail(std::string_view code, std::string_view what, const std::error_code& error) {
  std::string text = error.message();
  return add_detail(new_fail(code, std::string(what) + ": " + text), text);
}

Fail path_fail(std::string_view code, std::string message, std::string_view path) {
  return add_param(new_fail(code, std::move(message)), "path", lossy_utf8(path));
}

Fail exists_fail(std::string_view path) {
  return path_fail("file.exists", "已经有同名的文件或文件夹", path);
}

Fail not_found_fail(std::string_view path) { return path_fail("file.notFound", "文件不存在", path); }

// An item of the project named by its checked path, found beneath the project folder: its
// folder and name, and whether anything (a dangling link included) stands there.
struct Item {
  BeneathItem at;
  struct stat st {};
  bool exists = false;
};

Item find_item(const FsProject& project, const fs::path& checked) {
  Item item;
  if (open_parent_beneath(project.dir, rel_below(project.root, checked), item.at)) return item;
  item.exists = ::fstatat(item.at.parent.get(), item.at.name.c_str(), &item.st,
                          AT_SYMLINK_NOFOLLOW) == 0;
  return item;
}

bool same_item(const Item& a, const Item& b) {
  return a.exists && b.exists && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino;
}

// The folder that holds `checked`, made beneath the project folder with its missing ancestors.
std::error_code make_parent_folders(const FsProject& project, const fs::path& checked) {
  std::string rel = rel_below(project.root, checked);
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {};
  return make_folders_beneath(project.dir, rel.substr(0, slash));
}

// Renames without ever replacing what is at `to`. A file system without the no-replace flag gets
// a plain rename after a fresh existence test.
std::error_code rename_no_replace(const BeneathItem& from, const BeneathItem& to) {
  int fd = from.parent.get(), td = to.parent.get();
  if (::renameat2(fd, from.name.c_str(), td, to.name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  struct stat st;
  if (::fstatat(td, to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::make_error_code(std::errc::file_exists);
  }
  if (::renameat(fd, from.name.c_str(), td, to.name.c_str()) != 0) return last_error();
  return {};
}

// The saved main file after `from` moved to `to` (to none: deleted), or none when it is not
// affected. The outer optional says whether anything changes.
std::optional<std::optional<std::string>> moved_entry(const std::string& entry,
                                                     const std::string& from,
                                                     const std::optional<std::string>& to) {
  std::string e = normalize_rel_path(entry);
  std::optional<std::string> moved;
  if (e == from) {
    moved = to;
  } else if (e.size() > from.size() && e.starts_with(from) && e[from.size()] == '/') {
    if (to) moved = *to + e.substr(from.size());
  } else {
    return std::nullopt;
  }
  // A main file must stay a .tex file; anything else is forgotten.
  if (moved && !is_tex_path(*moved)) moved.reset();
  return moved;
}

// Keeps the saved main file in step with a rename (`to` set) or a deletion. Failures are
// dropped: the file operation itself has already succeeded.
void follow_entry(const FsProject& project, std::string_view from,
                  std::optional<std::string_view> to) {
  // The item the operation touched: trailing separators name the same item, as the path check
  // has it, so they must not keep a moved main file from following.
  std::string f = normalize_rel_path(strip_separators(from));
  std::optional<std::string> n;
  if (to) n = normalize_rel_path(strip_separators(*to));
  ProjectPrefs prefs = read_project_prefs(project.projects, project.id);
  if (!prefs.entry || !moved_entry(*prefs.entry, f, n)) return;
  update_project_prefs(project.projects, project.id, [&](ProjectPrefs& fresh) {
    if (!fresh.entry) return;
    if (auto moved = moved_entry(*fresh.entry, f, n)) fresh.entry = *moved;
  });
}

// Looks the project up, applies the write guard and runs `task` with the body; the common frame
// of the four routes.
template <class Task>
Reply run_fs_route(AppState& state, Request& request, Task task) {
  BodyResult<FsBody> body = parse_body<FsBody>(request);
  if (!body) return std::move(body.rejection);
  const std::string* id = request.path_param("id");
  auto project = find_project(state, id ? *id : std::string());
  if (!project) return respond_error(project_not_found(), 404);
  if (auto refused = ensure_writable(state, *project)) return std::move(*refused);
  Result<UniqueFd> root = open_project_root(*project);
  if (!root) return respond_error(std::move(root.fail()), 404);
  FsProject target{project->root, project->id, state.projects_path, root->get()};
  Result<json> result = task(target, *body.value);
  if (!result) return respond_error(std::move(result.fail()), fs_fail_status(result.fail().code));
  return json_reply(200, dump_json(*result));
}

}  // namespace

int fs_fail_status(std::string_view code) {
  if (code == "file.exists") return 409;
  if (code == "file.notFound" || code == "project.notFound") return 404;
  if (code.size() >= 6 && code.ends_with("Failed")) return 500;
  return 400;
}

Result<json> fs_new_task(const FsProject& project, std::string_view path, bool dir) {
  Result<fs::path> checked = check_file_path(project.root, path);
  if (!checked) return std::move(checked.fail());
  if (find_item(project, *checked).exists) return exists_fail(path);
  if (auto err = make_parent_folders(project, *checked)) {
    return system_fail("file.createFailed", "新建失败", err);
  }
  Item target = find_item(project, *checked);
  if (!target.at.parent) {
    return system_fail("file.createFailed", "新建失败", std::make_error_code(std::errc::not_a_directory));
  }
  int parent = target.at.parent.get();
  const char* name = target.at.name.c_str();
  if (dir) {
    if (::mkdirat(parent, name, 0777) != 0) {
      return system_fail("file.createFailed", "新建失败", last_error());
    }
  } else {
    int fd = ::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return system_fail("file.createFailed", "新建失败", last_error());
    ::close(fd);
  }
  return json{{"path", std::string(path)}};
}

Result<json> fs_rename_task(const FsProject& project, std::string_view from, std::string_view to) {
  Result<fs::path> source = check_file_path(project.root, from);
  if (!source) return std::move(source.fail());
  Result<fs::path> destination = check_file_path(project.root, to);
  if (!destination) return std::move(destination.fail());
  const fs::path& s = *source;
  const fs::path& d = *destination;
  Item from_item = find_item(project, s);
  if (!from_item.exists) return not_found_fail(from);
  if (s != d) {
    // On a case-insensitive volume "Main.tex" finds the item itself at "main.tex"; anywhere else
    // an existing destination is another item, which a rename must never replace.
    Item to_item = find_item(project, d);
    bool case_only = lower_case(from) == lower_case(to) && same_item(from_item, to_item);
    if (to_item.exists && !case_only) return exists_fail(to);
    if (path_within(s, d)) {
      return path_fail("file.intoItself", "不能把文件夹移到它自己里面", from);
    }
    if (auto err = make_parent_folders(project, d)) return rename_failed(err);
    to_item = find_item(project, d);
    if (!to_item.at.parent) return rename_failed(std::make_error_code(std::errc::not_a_directory));
    if (case_only) {
      if (::renameat(from_item.at.parent.get(), from_item.at.name.c_str(),
                     to_item.at.parent.get(), to_item.at.name.c_str()) != 0) {
        return rename_failed(last_error());
      }
    } else if (auto err = rename_no_replace(from_item.at, to_item.at)) {
      return rename_failed(err);
    }
  }
  follow_entry(project, from, to);
  return json{{"path", std::string(to)}};
}

Result<json> fs_duplicate_task(const FsProject& project, std::string_view path,
                               std::string_view suffix) {
  Result<fs::path> source = check_file_path(project.root, path);
  if (!source) return std::move(source.fail());
  Item item = find_item(project, *source);
  if (!item.exists) return not_found_fail(path);
  const struct stat& st = item.st;
  std::string_view trimmed = strip_separators(path);
  // A link has no copy of its own: copying the target would be a different item, and a new
  // link could point anywhere. Refusing keeps the reply honest.
  if (S_ISLNK(st.st_mode)) {
    return path_fail("file.badName", "不能复制符号链接：链接不会被复制", trimmed);
  }
  size_t slash = trimmed.rfind('/');
  std::string folder_part =
      slash == std::string_view::npos ? std::string() : std::string(trimmed.substr(0, slash + 1));
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  NameParts parts = split_name(name, S_ISDIR(st.st_mode));

  // Each name is taken by creating it exclusively, so a name that another request or process
  // takes meanwhile is skipped, never overwritten; a failed copy removes only what it made.
  for (int n = 1; n <= 999; ++n) {
    std::string candidate = folder_part + parts.stem + " " + std::string(suffix) +
                            (n == 1 ? std::string() : " " + std::to_string(n)) + parts.extension;
    Result<fs::path> checked = safe_project_path(project.root, candidate);
    if (!checked) return std::move(checked.fail());
    Item target = find_item(project, *checked);
    if (target.exists) continue;
    if (!target.at.parent) {
      return system_fail("file.copyFailed", "复制失败", std::make_error_code(std::errc::not_a_directory));
    }
    CopyRecord made;
    std::error_code err = copy_item_at(item.at.parent.get(), item.at.name, target.at.parent.get(),
                                       target.at.name, made);
    if (!err) return json{{"path", candidate}};
    if (err == std::errc::file_exists && made.items.empty()) continue;
    undo_copy(target.at.parent.get(), made);
    return system_fail("file.copyFailed", "复制失败", err);
  }
  return exists_fail(trimmed);
}

Result<json> fs_delete_task(const FsProject& project, std::string_view path) {
  Result<fs::path> checked = check_file_path(project.root, path);
  if (!checked) return std::move(checked.fail());
  Item item = find_item(project, *checked);
  if (!item.exists) return not_found_fail(path);
  int parent = item.at.parent.get();
  std::optional<fs::path> trash = user_trash_dir();
  if (!trash || !move_to_trash(parent, item.at.name, *checked, *trash)) {
    if (auto err = move_to_project_trash(project.dir, parent, item.at.name,
                                         rel_below(project.root, *checked))) {
      return system_fail("file.deleteFailed", "删除失败", err);
    }
  }
  follow_entry(project, path, std::nullopt);
  return json{{"ok", true}};
}

Reply handle_fs_new(AppState& state, Request& request) {
  return run_fs_route(state, request, [](const FsProject& p, const FsBody& b) {
    return fs_new_task(p, b.path, b.dir);
  });
}

Reply handle_fs_rename(AppState& state, Request& request) {
  return run_fs_route(state, request, [](const FsProject& p, const FsBody& b) {
    return fs_rename_task(p, b.from, b.to);
  });
}

Reply handle_fs_duplicate(AppState& state, Request& request) {
  return run_fs_route(state, request, [](const FsProject& p, const FsBody& b) {
    std::string_view suffix = trim_white_space(b.suffix);
    return fs_duplicate_task(p, b.path, suffix.empty() ? std::string_view("copy") : suffix);
  });
}

Reply handle_fs_delete(AppState& state, Request& request) {
  return run_fs_route(state, request,
                      [](const FsProject& p, const FsBody& b) { return fs_delete_task(p, b.path); });
}

}  // namespace quor
