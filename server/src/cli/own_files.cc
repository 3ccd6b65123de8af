/*
 * Opens files for writing once the opened descriptor proves to be a regular file, and replaces
 * whole contents on top of that. open_own_file closes the descriptor on its own failures; after
 * success the caller must close it.
 */
#include "cli/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/jsonfile.h"

namespace quor {

int open_own_file(const std::filesystem::path& path, int flags, std::error_code& error) {
  bool truncate = (flags & O_TRUNC) != 0;
  flags &= ~O_TRUNC;
  // Non-blocking: a FIFO without a reader fails at once (ENXIO) instead of waiting for one.
  int fd = ::open(path.c_str(), flags | O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::error_code(errno, std::generic_category());
    return -1;
  }
  struct stat info;
  // Checks the descriptor and not the path, so the file examined is the one written.
  if (::fstat(fd, &info) != 0) {
    error = std::error_code(errno, std::generic_category());
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    error = not_regular_file_error();
    ::close(fd);
    return -1;
  }
  // The flags are read back first, so O_APPEND survives when O_NONBLOCK is cleared.
  if ((truncate && ::ftruncate(fd, 0) != 0) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    error = std::error_code(errno, std::generic_category());
    ::close(fd);
    return -1;
  }
  error.clear();
  return fd;
}

std::error_code write_own_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code error;
  int fd = open_own_file(path, O_CREAT | O_TRUNC, error);
  if (fd < 0) return error;
  size_t written = 0;
  while (written < bytes.size()) {
    // A write may take only part: after 10 of 25 bytes the next starts at offset 10. Zero becomes
    // EIO, which prevents an endless loop.
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::error_code(n < 0 ? errno : EIO, std::generic_category());
      break;
    }
    written += static_cast<size_t>(n);
  }
  // close can report a late write error; an earlier error is kept.
  if (::close(fd) != 0 && !error) error = std::error_code(errno, std::generic_category());
  return error;
}

}  // namespace quor
