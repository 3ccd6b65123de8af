// Stable folder names derived from texts and paths, and the change token of files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quor {

// Streaming SipHash-1-3 with both keys zero: the bytes of all writes are hashed as one message.
// Bytes written in several calls hash like their concatenation.
class SipHasher13 {
 public:
  void write(std::string_view bytes);
  void write_u64(uint64_t value);  // 8 bytes, little-endian
  void write_u32(uint32_t value);  // 4 bytes, little-endian
  uint64_t finish() const;

 private:
  void compress(uint64_t block);

  uint64_t v0_ = 0x736f6d6570736575ULL;
  uint64_t v1_ = 0x646f72616e646f6dULL;
  uint64_t v2_ = 0x6c7967656e657261ULL;
  uint64_t v3_ = 0x7465646279746573ULL;
  uint64_t tail_ = 0;    // the pending bytes of an unfinished 8-byte block, little-endian
  size_t tail_len_ = 0;  // 0..7
  uint64_t length_ = 0;  // bytes written so far
};

// `value` as 16 lowercase hexadecimal digits.
std::string hex64(uint64_t value);

// SipHash-1-3 with both keys zero over the bytes of `text` followed by one byte 0xFF, as 16
// lowercase hexadecimal digits. These names are kept on disk, so the result must never change.
std::string hash_str_hex(std::string_view text);

// SipHash-1-3 with both keys zero over the bytes of each component of `path` (runs between "/",
// without the separators; a "." component after a separator is skipped), followed by the number
// of bytes fed as a little-endian 64-bit value; 16 lowercase hexadecimal digits. "/a/b",
// "/a/./b/" and "/a//b" give the same name.
std::string hash_path_hex(const std::filesystem::path& path);

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The modification time of `path` (links followed) in whole milliseconds since the Unix epoch,
// or none when it cannot be read or lies before the epoch. The change token of the file API.
std::optional<uint64_t> mtime_ms(const std::filesystem::path& path);

}  // namespace quor
