// Stable folder names derived from texts and paths, and the change token of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quor {

// SipHash-1-3 with both keys zero over the bytes of `text` followed by one byte 0xFF, as 16
// lowercase hexadecimal digits. These names are kept on disk, so the result must never change.
std::string hash_str_hex(std::string_view text);

// SipHash-1-3 with both keys zero over the bytes of each component of `path` (runs between "/",
// without the separators; a "." component after a separator is skipped), followed by the number
// of bytes fed as a little-endian 64-bit value; 16 lowercase hexadecimal digits. "/a/b",
// "/a/./b/" and "/a//b" give the same name.
std::string hash_path_hex(const std::filesystem::path& path);

// The modification time of `path` (links followed) in whole milliseconds since the Unix epoch,
// or none when it cannot be read or lies before the epoch. The change token of the file API.
std::optional<uint64_t> mtime_ms(const std::filesystem::path& path);

}  // namespace quor
