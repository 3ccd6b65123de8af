#include "library/file_routes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/app_state.h"
#include "core/beneath.h"
#include "core/bodies.h"
#include "core/fail.h"
#include "library/fileread.h"
#include "core/fs_util.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "library/history.h"
#include "core/paths.h"
#include "core/project.h"
#include "core/router.h"
#include "library/walk.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

Reply missing_path_param() {
  return respond_error(add_param(new_fail("request.missingParam", "缺少 path"), "names", "path"),
                       400);
}

json number_or_null(const std::optional<uint64_t>& n) { return n ? json(*n) : json(nullptr); }

std::string project_id(const Request& request) {
  const std::string* id = request.path_param("id");
  return id ? *id : std::string();
}

// A project file named by a request, or the reply that refuses the request.
struct ProjectFile {
  std::shared_ptr<Project> project;
  fs::path file;
  UniqueFd root;    // the project folder, the anchor of every use of `file`
  std::string rel;  // `file` below the project folder
  std::optional<Reply> refusal;  // set when the fields above are not
};

// Finds the request's project and checks the project-relative `rel` inside it. Refuses, in this
// order: an unknown project or one whose folder is gone since the lookup (404), a project that
// cannot be written when `writing`, a missing `rel` (400 "request.missingParam") and a path that
// leaves the project (400).
ProjectFile project_file(AppState& state, Request& request, const std::string* rel, bool writing) {
  ProjectFile out;
  out.project = find_project(state, project_id(request));
  Result<UniqueFd> root = project_not_found();
  if (out.project) root = open_project_root(*out.project);
  if (!root) {
    out.refusal = respond_error(std::move(root.fail()), 404);
  } else if (auto refused = writing ? ensure_writable(state, *out.project) : std::nullopt) {
    out.refusal = std::move(refused);
  } else if (rel == nullptr) {
    out.refusal = missing_path_param();
  } else if (Result<fs::path> resolved = safe_project_path(out.project->root, *rel); !resolved) {
    out.refusal = respond_error(std::move(resolved.fail()), 400);
  } else {
    out.root = std::move(*root);
    out.rel = rel_below(out.project->root, *resolved);
    out.file = std::move(*resolved);
  }
  return out;
}

// A new file in the folder `dir` opened for writing, created exclusively with `mode` (less the
// umask) under a name no other save uses and the walk never lists; never opens anything that was
// there before.
int create_temp_sibling(int dir, mode_t mode, std::string& name) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = std::string(kSaveTempPrefix) + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1));
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Copies the extended attributes of `from` to `to`; false when one cannot be read or set.
bool copy_xattrs(int from, int to) {
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::string names(static_cast<size_t>(size), '\0');
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return false;
  names.resize(static_cast<size_t>(size));
  for (size_t i = 0; i < names.size();) {
    std::string attr = names.c_str() + i;
    i += attr.size() + 1;
    ssize_t length = ::fgetxattr(from, attr.c_str(), nullptr, 0);
    if (length < 0) return false;
    std::string value(static_cast<size_t>(length), '\0');
    length = ::fgetxattr(from, attr.c_str(), value.data(), value.size());
    if (length < 0) return false;
    if (::fsetxattr(to, attr.c_str(), value.data(), static_cast<size_t>(length), 0) != 0) {
      return false;
    }
  }
  return true;
}

// Gives the fresh temporary file `temp` what the rename would otherwise take away from the file
// `name` of `parent` (whose metadata is `old`): its owner and group, its permission bits (never
// setuid, setgid or sticky) and its extended attributes. False when any of them cannot be
// given; the file must then be written in place.
bool adopt_identity(int temp, int parent, const std::string& name, const struct stat& old) {
  struct stat made;
  if (::fstat(temp, &made) != 0) return false;
  if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
    // Only root may give a file away; anyone may give it one of their own groups.
    uid_t owner = made.st_uid == old.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
    gid_t group = made.st_gid == old.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
    if (::fchown(temp, owner, group) != 0) return false;
  }
  if (::fchmod(temp, old.st_mode & 0777) != 0) return false;
  UniqueFd source(::openat(parent, name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return source && copy_xattrs(source.get(), temp);
}

// Truncates the existing regular file `name` of `parent` and writes `bytes` through it: the file
// keeps its inode, links, owner and attributes, at the price of a window in which a crash leaves
// it partly written.
std::error_code write_in_place(int parent, const std::string& name, std::string_view bytes) {
  UniqueFd fd(::openat(parent, name.c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return last_error();
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return not_regular_file_error();
  if (::ftruncate(fd.get(), 0) != 0) return last_error();
  if (auto err = write_all_bytes(fd.get(), bytes)) return err;
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

constexpr int kMaxWriteThroughLinks = 40;

// The file a save of `rel` beneath `root` writes: links are followed while they stay beneath
// `root` (a relative target, resolved again beneath it), so the item found is never a link.
// `exists` tells whether it is there; `st` then holds its metadata.
std::error_code find_save_target(int root, std::string rel, BeneathItem& item, struct stat& st,
                                 bool& exists) {
  exists = false;
  for (int links = 0;; ++links) {
    if (auto err = open_parent_beneath(root, rel, item)) return err;
    if (::fstatat(item.parent.get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? std::error_code() : last_error();
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return {};
    }
    if (links == kMaxWriteThroughLinks) {
      return std::make_error_code(std::errc::too_many_symbolic_link_levels);
    }
    char target[4096];
    ssize_t n = ::readlinkat(item.parent.get(), item.name.c_str(), target, sizeof target);
    if (n < 0) return last_error();
    if (n == 0 || static_cast<size_t>(n) == sizeof target || target[0] == '/') {
      return std::make_error_code(std::errc::cross_device_link);
    }
    size_t slash = rel.rfind('/');
    rel = (slash == std::string::npos ? std::string() : rel.substr(0, slash + 1)) +
          std::string(target, static_cast<size_t>(n));
  }
}

}  // namespace

std::error_code replace_file_beneath(int root, std::string_view rel, std::string_view bytes) {
  BeneathItem item;
  struct stat st;
  bool exists = false;
  if (auto err = find_save_target(root, std::string(rel), item, st, exists)) return err;
  const int parent = item.parent.get();
  const std::string& name = item.name;
  if (exists) {
    if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
    if (!S_ISREG(st.st_mode)) return not_regular_file_error();
    // The rename would replace a file the service may not write in place; a plain write fails
    // there, and so does the save.
    if (::faccessat(parent, name.c_str(), W_OK, AT_EACCESS) != 0) return last_error();
    // A rename gives the file a new inode: other hard links would keep the old text, and an
    // owner the service cannot give away would be lost.
    if (st.st_nlink > 1) return write_in_place(parent, name, bytes);
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) return write_in_place(parent, name, bytes);
  }
  std::string temp;
  UniqueFd fd(create_temp_sibling(parent, exists ? 0600 : 0666, temp));
  if (!fd) {
    // A folder the service may not add to still lets it write a file it may write.
    if (exists && (errno == EACCES || errno == EPERM || errno == EROFS)) {
      return write_in_place(parent, name, bytes);
    }
    return last_error();
  }
  if (exists && !adopt_identity(fd.get(), parent, name, st)) {
    fd = UniqueFd();
    ::unlinkat(parent, temp.c_str(), 0);
    return write_in_place(parent, name, bytes);
  }
  std::error_code ec = write_all_bytes(fd.get(), bytes);
  if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
  fd = UniqueFd();
  if (!ec && ::renameat(parent, temp.c_str(), parent, name.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlinkat(parent, temp.c_str(), 0);
    return ec;
  }
  // The rename itself is made durable with the folder's entry.
  UniqueFd folder(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) ::fsync(folder.get());
  return {};
}

std::error_code replace_file_text(const fs::path& path, std::string_view bytes) {
  UniqueFd folder;
  fs::path parent = path.parent_path();
  if (auto err = open_folder(parent.empty() ? fs::path(".") : parent, folder)) return err;
  return replace_file_beneath(folder.get(), path.filename().native(), bytes);
}

std::string tree_fingerprint(const fs::path& root) {
  std::vector<TreeEntry> entries;
  walk_project_files(root, root, entries, 0);
  sort_tree_entries(entries);
  SipHasher13 hasher;
  hasher.write_u64(entries.size());
  for (const TreeEntry& entry : entries) {
    hasher.write(entry.path);
    hasher.write(std::string_view("\xFF", 1));
    hasher.write(std::string_view(entry.dir ? "\x01" : "\x00", 1));
  }
  return hex64(hasher.finish());
}

Reply handle_file_put(AppState& state, Request& request) {
  BodyResult<FileBody> parsed = parse_body<FileBody>(request);
  if (!parsed) return std::move(parsed.rejection);
  const FileBody& body = *parsed.value;
  ProjectFile target = project_file(state, request, &body.path, true);
  if (target.refusal) return std::move(*target.refusal);
  const fs::path& file = target.file;

  // Missing folders on the way are made beneath the project folder, never the folder itself; a
  // failure shows in the write below.
  size_t slash = target.rel.rfind('/');
  if (slash != std::string::npos) make_folders_beneath(target.root.get(), target.rel.substr(0, slash));

  std::optional<uint64_t> current = mtime_ms(file);
  if (body.base && current && *body.base != *current) {
    Fail changed = add_param(new_fail("file.changedOnDisk", "文件在别处被改过了"), "path", body.path);
    return respond_error(add_number_param(std::move(changed), "mtime", *current), 409);
  }

  std::string old_text;
  if (!read_file_beneath(target.root.get(), target.rel, old_text) && is_valid_utf8(old_text) &&
      old_text != body.content) {
    snapshot_file(history_dir(state.history_path, target.project->root), body.path, old_text,
                  body.keep);
  }

  if (auto err = replace_file_beneath(target.root.get(), target.rel, body.content)) {
    std::string text = err.message();
    return respond_error(add_detail(new_fail("file.writeFailed", "写入失败: " + text), text), 500);
  }
  json reply = json::object();
  reply["mtime"] = number_or_null(mtime_ms(file));
  reply["ok"] = true;
  reply["path"] = body.path;
  return json_reply(200, dump_json(reply));
}

Reply handle_history_list(AppState& state, Request& request) {
  const std::string* path = request.query_param("path");
  ProjectFile target = project_file(state, request, path, false);
  if (target.refusal) return std::move(*target.refusal);
  json versions = json::array();
  for (const HistoryVersion& v :
       list_versions(history_dir(state.history_path, target.project->root), *path)) {
    versions.push_back(json{{"id", v.id}, {"size", v.size}});
  }
  return json_reply(200, dump_json(json{{"versions", std::move(versions)}}));
}

Reply handle_history_save(AppState& state, Request& request) {
  BodyResult<FileBody> parsed = parse_body<FileBody>(request);
  if (!parsed) return std::move(parsed.rejection);
  const FileBody& body = *parsed.value;
  ProjectFile target = project_file(state, request, &body.path, true);
  if (target.refusal) return std::move(*target.refusal);
  std::optional<uint64_t> id = snapshot_file(history_dir(state.history_path, target.project->root),
                                             body.path, body.content, true);
  return json_reply(200, dump_json(json{{"id", number_or_null(id)}}));
}

Reply handle_history_get(AppState& state, Request& request) {
  const std::string* vid_text = request.path_param("vid");
  std::string_view vid_view = vid_text ? std::string_view(*vid_text) : std::string_view();
  uint64_t vid = 0;
  auto [end, error] = std::from_chars(vid_view.data(), vid_view.data() + vid_view.size(), vid);
  if (vid_view.empty() || error != std::errc() || end != vid_view.data() + vid_view.size()) {
    return plain_rejection(400, "Invalid URL: Cannot parse `" + lossy_utf8(vid_view) +
                                    "` to a `u64`");
  }
  auto project = find_project(state, project_id(request));
  if (!project) return respond_error(project_not_found(), 404);
  const std::string* path = request.query_param("path");
  if (path == nullptr) return missing_path_param();
  // The text only names a history, but a NUL never reaches path work.
  if (path->find('\0') != std::string::npos) {
    return respond_error(new_fail("path.invalid", "路径非法"), 400);
  }
  std::string content;
  if (read_version(history_dir(state.history_path, project->root), *path, vid, content)) {
    return respond_error(new_fail("history.notFound", "没有这个历史版本"), 404);
  }
  return json_reply(200, dump_json(json{{"content", std::move(content)}, {"id", vid}}));
}

Reply handle_raw(AppState& state, Request& request) {
  const std::string* path = request.query_param("path");
  ProjectFile target = project_file(state, request, path, false);
  if (target.refusal) return std::move(*target.refusal);
  Reply reply;
  if (auto err = read_file_beneath(target.root.get(), target.rel, reply.body)) {
    return read_failed(err);
  }
  reply.status = 200;
  reply.set_header("Content-Type", mime_for_path(*path));
  reply.set_header("Cache-Control", "no-cache");
  reply.set_header("X-Content-Type-Options", "nosniff");
  reply.set_header("Content-Security-Policy",
                   "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  return reply;
}

Reply handle_stat(AppState& state, Request& request) {
  auto project = find_project(state, project_id(request));
  if (!project) return respond_error(project_not_found(), 404);
  std::optional<uint64_t> mtime;
  if (const std::string* path = request.query_param("path")) {
    Result<fs::path> resolved = safe_project_path(project->root, *path);
    if (!resolved) return respond_error(std::move(resolved.fail()), 400);
    mtime = mtime_ms(*resolved);
  }
  std::string tree;
  try {
    tree = tree_fingerprint(project->root);
  } catch (const std::exception&) {
    // A walk that breaks down only costs the fingerprint; the client then sees a change.
    tree.clear();
  }
  return json_reply(200, dump_json(json{{"mtime", number_or_null(mtime)}, {"tree", tree}}));
}

}  // namespace quor
