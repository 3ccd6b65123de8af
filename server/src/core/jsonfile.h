// Reading and writing the service's JSON state files: strict parsing, and replacement of a file
// through a unique temporary sibling so that readers never see a half-written file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace quor {

// The temporary sibling of `target` for one write: the target's extension replaced by
// `temp_extension`, "-", the process id and "-" a process-wide counter (settings.json with "tmp"
// gives settings.tmp-<pid>-<n>; queue.json with "json.tmp" gives queue.json.tmp-<pid>-<n>).
// Each call gives a new name, so concurrent writers of one file never share a temporary file.
std::filesystem::path unique_temp_path(const std::filesystem::path& target,
                                       std::string_view temp_extension);

// Writes `bytes` to a fresh unique temporary sibling of `target` (created with `mode`, reduced by
// the umask), syncs it to disk (unless `sync` is false: the caller flushes many files at once)
// and renames it over `target`. Returns the error of the first failing step, or an empty code;
// on failure the temporary file is removed and `target` is untouched. The target's folder must
// exist.
std::error_code write_bytes_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   std::string_view temp_extension = "tmp", mode_t mode = 0666,
                                   bool sync = true);

// Writes `value` pretty-printed with two-space indentation (invalid UTF-8 replaced, no final
// newline) through write_bytes_atomic; the temporary sibling is "<stem>.tmp-<pid>-<n>".
std::error_code write_json_atomic(const std::filesystem::path& target, const nlohmann::json& value);
std::error_code write_json_atomic(const std::filesystem::path& target,
                                  const nlohmann::ordered_json& value);

// The error of a file that is there but is not a regular file (a folder gives EISDIR instead).
std::error_code not_regular_file_error();

// Reads the whole regular file open as `fd` into `out`: refuses anything else (a folder with
// EISDIR, a FIFO, device or socket with not_regular_file_error) and a file longer than
// `max_bytes` (EFBIG), reading at most `max_bytes` + 1 bytes. `fd` stays open.
std::error_code read_regular_fd(int fd, std::string& out, std::size_t max_bytes);

// Opens `path` (links followed) without blocking and reads it through read_regular_fd, so a FIFO
// or a link to a device in a file's place never hangs the reader or feeds it without end.
std::error_code read_regular_file(const std::filesystem::path& path, std::string& out,
                                  std::size_t max_bytes);

// Opens `path` as read_regular_file does and refuses what read_regular_fd refuses before it reads
// (a folder, any other kind of file, a file longer than `max_bytes`), reading nothing: the open
// descriptor in `fd` (the caller closes it; -1 on failure) and the file's size in `size`.
std::error_code open_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                  int& fd, uint64_t& size);

// The largest of the service's own state files that is read; a longer one reads as unreadable.
inline constexpr std::size_t kStateFileLimit = std::size_t{256} << 20;

// The whole content of the file at `path` through read_regular_file, or none when it cannot be
// opened or read (missing, no permission, a folder or any other non-regular file in its place,
// longer than `max_bytes`).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path,
                                           std::size_t max_bytes = kStateFileLimit);

// Parses one complete JSON text, allowing only whitespace after the value. Returns none when the
// text is not valid JSON (invalid UTF-8 in strings included), nests deeper than kMaxJsonNesting
// (core/jsonlimit.h), or when one of `unique_keys` occurs
// twice in the top-level object; other keys, and keys of nested objects, may repeat (the last
// value wins). nlohmann's own parser silently keeps the last duplicate, which strict record
// readers must refuse.
std::optional<nlohmann::json> parse_json_unique_keys(std::string_view text,
                                                     std::span<const std::string_view> unique_keys);

}  // namespace quor
