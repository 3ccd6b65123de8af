// POSIX file-system helpers the file operations, the trash and the file routes share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace quor
