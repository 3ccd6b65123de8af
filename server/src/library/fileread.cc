/*
 * Reads files for the library and answers the request for a file's text. One reader takes a path
 * and insists on UTF-8; the other starts from an open folder and returns raw bytes, leaving the
 * encoding to its caller. The handler uses the second and checks the text itself before building
 * JSON. The content type lookup stands apart and looks only at the path.
 */
#include "library/fileread.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/beneath.h"
#include "core/fail.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/project.h"

namespace quor {

std::error_code read_utf8_file(const std::filesystem::path& path, std::string& text,
                               std::size_t max_bytes) {
  if (auto err = read_regular_file(path, text, max_bytes)) return err;
  // `text` keeps the bytes read even when this error is returned, so callers must test the error
  // first.
  if (!is_valid_utf8(text)) return std::make_error_code(std::errc::illegal_byte_sequence);
  return {};
}

std::error_code read_file_beneath(int root, std::string_view rel, std::string& bytes,
                                  std::size_t max_bytes) {
  UniqueFd fd;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  if (auto err = open_beneath(root, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, fd)) return err;
  return read_regular_fd(fd.get(), bytes, max_bytes);
}

std::string mime_for_path(std::string_view path) {
  size_t dot = path.rfind('.');
  // A path without a dot, or ending in one, has no extension to look up.
  if (dot == std::string_view::npos || dot + 1 == path.size()) return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // Only ASCII letters are folded, whatever the locale: "a.PNG" gives "png".
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Keys must be lower case, since they are compared with the folded extension.
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"bmp", "image/bmp"},       {"webp", "image/webp"},
      {"svg", "image/svg+xml"},    {"pdf", "application/pdf"}, {"otf", "font/otf"},
      {"ttf", "font/ttf"},         {"ttc", "font/collection"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  };
  for (const auto& [name, type] : kTypes) {
    if (ext == name) return std::string(type);
  }
  return "application/octet-stream";
}

Reply handle_file_get(AppState& state, std::string_view id, const std::string* path) {
  auto project = find_project(state, id);
  if (!project) return respond_error(project_not_found(), 404);
  // The descriptor stays open until the reply is built, and the read below is anchored to it
  // rather than to the folder's path.
  Result<UniqueFd> root = open_project_root(*project);
  if (!root) return respond_error(std::move(root.fail()), 404);
  if (path == nullptr) {
    return respond_error(add_param(new_fail("request.missingParam", "缺少 path"), "names", "path"),
                         400);
  }
  auto resolved = safe_project_path(project->root, *path);
  if (!resolved) return respond_error(resolved.fail(), 400);
  std::string content;
  if (auto err = read_file_beneath(root->get(), rel_below(project->root, *resolved), content)) {
    return read_failed(err);
  }
  // JSON text has to be UTF-8, so other content is refused here instead of reaching dump_json.
  if (!is_valid_utf8(content)) {
    return read_failed(std::make_error_code(std::errc::illegal_byte_sequence));
  }
  json body = json::object();
  body["content"] = std::move(content);
  // handle_file_put compares a save's `base` with this same mtime_ms value to notice changes.
  auto mtime = mtime_ms(*resolved);
  body["mtime"] = mtime ? json(*mtime) : json(nullptr);
  body["path"] = *path;
  return json_reply(200, dump_json(body));
}

}  // namespace quor
