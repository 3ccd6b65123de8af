#include "library/file_routes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/app_state.h"
#include "core/bodies.h"
#include "core/fail.h"
#include "library/fileread.h"
#include "core/fs_util.h"
#include "core/hash.h"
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
  std::optional<Reply> refusal;  // set when `project` and `file` are not
};

// Finds the request's project and checks the project-relative `rel` inside it. Refuses, in this
// order: an unknown project (404), a project that cannot be written when `writing`, a missing
// `rel` (400 "request.missingParam") and a path that leaves the project (400).
ProjectFile project_file(AppState& state, Request& request, const std::string* rel, bool writing) {
  ProjectFile out;
  out.project = find_project(state, project_id(request));
  if (!out.project) {
    out.refusal = respond_error(project_not_found(), 404);
  } else if (auto refused = writing ? ensure_writable(state, *out.project) : std::nullopt) {
    out.refusal = std::move(refused);
  } else if (rel == nullptr) {
    out.refusal = missing_path_param();
  } else if (Result<fs::path> resolved = safe_project_path(out.project->root, *rel); !resolved) {
    out.refusal = respond_error(std::move(resolved.fail()), 400);
  } else {
    out.file = std::move(*resolved);
  }
  return out;
}

std::error_code read_all_bytes(const fs::path& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return last_error();
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new file in `folder` opened for writing, created exclusively with `mode` (less the umask)
// under a name no other save uses; never opens anything that was there before.
int create_temp_sibling(const fs::path& folder, mode_t mode, fs::path& name) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = folder / (".quor-save-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::error_code replace_file_text(const fs::path& path, std::string_view bytes) {
  fs::path target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    target = fs::canonical(path, ec);
    if (ec) return ec;
  }
  std::optional<mode_t> kept_mode;
  if (::stat(target.c_str(), &st) == 0) {
    // The rename would replace a file the service may not write in place; a plain write fails
    // there, and so does the save.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return last_error();
    kept_mode = st.st_mode & 07777;
  }

  fs::path temp;
  int fd = create_temp_sibling(target.parent_path(), kept_mode.value_or(0666), temp);
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  // The umask trimmed the bits at creation; an existing file's own bits are put back exactly.
  if (!ec && kept_mode && ::fchmod(fd, *kept_mode) != 0) ec = last_error();
  if (!ec && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(temp.c_str());
    return ec;
  }
  // The rename itself is made durable with the folder's entry.
  int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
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

  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);

  std::optional<uint64_t> current = mtime_ms(file);
  if (body.base && current && *body.base != *current) {
    Fail changed = add_param(new_fail("file.changedOnDisk", "文件在别处被改过了"), "path", body.path);
    return respond_error(add_number_param(std::move(changed), "mtime", *current), 409);
  }

  std::string old_text;
  if (!read_utf8_file(file, old_text) && old_text != body.content) {
    snapshot_file(history_dir(state.history_path, target.project->root), body.path, old_text,
                  body.keep);
  }

  if (auto err = replace_file_text(file, body.content)) {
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
  if (auto err = read_all_bytes(target.file, reply.body)) return read_failed(err);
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
