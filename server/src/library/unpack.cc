#include "library/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <utf8proc.h>

#include "core/fs_util.h"
#include "core/paths.h"

namespace quor {

namespace {

std::error_code errno_code() { return {errno, std::generic_category()}; }

// The key under which two paths collide: composed (NFC), then every code point lower-cased.
std::string case_key(std::string_view text) {
  std::string valid = lossy_utf8(text);
  utf8proc_uint8_t* composed =
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(valid.c_str()));
  std::string source = composed ? reinterpret_cast<const char*>(composed) : valid;
  std::free(composed);
  std::string key;
  key.reserve(source.size());
  for (auto [c, offset] : decode_utf8(source)) {
    utf8proc_uint8_t buffer[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)), buffer);
    key.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  }
  return key;
}

// Opens (creating when missing) the folder `name` inside the folder `dir`, without following a
// link that stands there.
int open_child_folder(int dir, const std::string& name, std::error_code& ec) {
  int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
      ec = errno_code();
      return -1;
    }
    fd = ::openat(dir, name.c_str(), flags);
  }
  if (fd < 0) ec = errno_code();
  return fd;
}

}  // namespace

Fail import_too_big(uint64_t bytes, uint64_t max_bytes) {
  uint64_t mb = bytes >> 20;
  uint64_t max = max_bytes >> 20;
  return add_max(
      add_number_param(new_fail("import.tooBig", "解压后 " + std::to_string(mb) + " MB，超过上限 " +
                                                     std::to_string(max) + " MB"),
                       "mb", mb),
      max);
}

Status check_case_clash(CaseSeen& seen, std::string_view rel) {
  std::string text = lossy_utf8(rel);
  auto [it, inserted] = seen.try_emplace(case_key(text), text);
  if (inserted || it->second == text) return Ok{};
  return add_param(add_param(new_fail("import.caseClash", "压缩包里 " + it->second + " 和 " + text +
                                                              " 只差大小写，解出来会互相覆盖"),
                             "a", it->second),
                   "b", text);
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

UnpackTree::UnpackTree(const std::filesystem::path& root) : root_length_(root.native().size()) {
  root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) open_error_ = errno_code();
}

UnpackTree::~UnpackTree() {
  if (cached_fd_ >= 0) ::close(cached_fd_);
  if (root_fd_ >= 0) ::close(root_fd_);
}

int UnpackTree::open_folder(const std::vector<std::string>& parts, size_t count,
                            std::error_code& ec) {
  int dir = ::dup(root_fd_);
  if (dir < 0) {
    ec = errno_code();
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    int next = open_child_folder(dir, parts[i], ec);
    ::close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  return dir;
}

std::error_code UnpackTree::check_length(const std::vector<std::string>& parts) const {
  size_t length = root_length_;
  for (const std::string& part : parts) length += 1 + part.size();
  // PATH_MAX counts the terminating NUL.
  if (length >= PATH_MAX) return std::make_error_code(std::errc::filename_too_long);
  return {};
}

std::error_code UnpackTree::make_folder(const std::vector<std::string>& parts) {
  if (open_error_) return open_error_;
  if (auto err = check_length(parts)) return err;
  std::error_code ec;
  int fd = open_folder(parts, parts.size(), ec);
  if (fd >= 0) ::close(fd);
  return ec;
}

int UnpackTree::create_file(const std::vector<std::string>& parts, std::error_code& ec) {
  return open_in_folder(parts, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666, ec);
}

int UnpackTree::open_file(const std::vector<std::string>& parts, std::error_code& ec) {
  int fd = open_in_folder(parts, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0, ec);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ec = errno_code();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

int UnpackTree::open_in_folder(const std::vector<std::string>& parts, int flags, mode_t mode,
                               std::error_code& ec) {
  if (open_error_) {
    ec = open_error_;
    return -1;
  }
  if (auto err = check_length(parts)) {
    ec = err;
    return -1;
  }
  size_t folders = parts.size() - 1;
  bool cached = cached_fd_ >= 0 && cached_parts_.size() == folders &&
                std::equal(cached_parts_.begin(), cached_parts_.end(), parts.begin());
  if (!cached) {
    if (cached_fd_ >= 0) ::close(cached_fd_);
    cached_fd_ = open_folder(parts, folders, ec);
    if (cached_fd_ < 0) {
      cached_parts_.clear();
      return -1;
    }
    cached_parts_.assign(parts.begin(), parts.begin() + static_cast<long>(folders));
  }
  int fd = ::openat(cached_fd_, parts.back().c_str(), flags, mode);
  if (fd < 0) ec = errno_code();
  return fd;
}

}  // namespace quor
