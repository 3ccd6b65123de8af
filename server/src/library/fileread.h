// Reading project files as text, the file read of the editor (GET /api/p/:id/file) and the
// content types of the raw file route.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/reply.h"

namespace quor {

struct AppState;

// The longest project file the service reads whole (as text, as raw bytes or for a copy of its
// old text); a longer one fails as too large instead of filling the memory.
inline constexpr std::size_t kProjectFileLimit = std::size_t{256} << 20;

// Reads the whole file at `path` (links followed) into `text`, without blocking on a FIFO and
// only from a regular file of at most `max_bytes` (read_regular_file). Returns the system error
// of the open or read (a folder gives "Is a directory"), the refusal of a file that is not
// regular or too large, or illegal_byte_sequence when the bytes are not valid UTF-8; `text` is
// unspecified on failure.
std::error_code read_utf8_file(const std::filesystem::path& path, std::string& text,
                               std::size_t max_bytes = kProjectFileLimit);

// Reads the regular file `rel` beneath the folder `root` (core/beneath.h: the path cannot leave
// the folder, whatever links are swapped in) into `bytes`, as read_regular_file does.
std::error_code read_file_beneath(int root, std::string_view rel, std::string& bytes,
                                  std::size_t max_bytes = kProjectFileLimit);

// The content type for the text after the last "." of the whole path (which may lie in a folder
// name), compared with ASCII letters lower-cased; "application/octet-stream" for any other
// extension, for no "." and for a path ending in ".". Never fails.
std::string mime_for_path(std::string_view path);

// The reply of GET /api/p/:id/file: 404 "project.notFound" for an unknown id, 400
// "request.missingParam" when `path` is absent, 400 with the path check's failure, 404
// "file.readFailed" when the file cannot be read as UTF-8 text, else 200 with
// {"content", "mtime", "path"} where `path` echoes the parameter exactly.
Reply handle_file_get(AppState& state, std::string_view id, const std::string* path);

}  // namespace quor
