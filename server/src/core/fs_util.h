// POSIX file-system helpers the file operations, the trash and the file routes share.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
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

}  // namespace quor
