// POSIX file-system helpers the file operations, the trash and the file routes share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quor {

// The errno of the system call that just failed, as an error code of the system category.
// Read it before any other call can change errno.
inline std::error_code last_error() { return {errno, std::system_category()}; }

// Whether anything stands at `path`, a dangling symbolic link included; links are not followed.
inline bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes all of `bytes` to `fd`, repeating interrupted and partial writes; the first error.
inline std::error_code write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write that takes nothing would be tried again for ever.
    if (n == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies at most `size` bytes of `in` from its offset `from` to `out` at its own offset:
// copy_file_range where the file systems allow it, else read and write through a small buffer.
// `in`'s own offset is left alone; a file that shrank meanwhile ends the copy early.
inline std::error_code copy_bytes(int in, int out, off_t from, uint64_t size) {
  uint64_t left = size;
  bool plain = false;
  while (left > 0 && !plain) {
    ssize_t n = ::copy_file_range(in, &from, out, nullptr, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        plain = true;
        break;
      }
      return last_error();
    }
    if (n == 0) return {};
    left -= static_cast<uint64_t>(n);
  }
  std::unique_ptr<char[]> buffer;
  constexpr size_t kChunk = 1 << 16;
  while (left > 0) {
    if (!buffer) buffer.reset(new char[kChunk]);
    ssize_t n = ::pread(in, buffer.get(), std::min<uint64_t>(left, kChunk), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    if (auto ec = write_all_bytes(out, std::string_view(buffer.get(), static_cast<size_t>(n)))) {
      return ec;
    }
    from += n;
    left -= static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace quor
