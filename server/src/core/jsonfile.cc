#include "core/jsonfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/beneath.h"
#include "core/fail.h"
#include "core/jsonlimit.h"
#include "core/fs_util.h"

namespace quor {

namespace fs = std::filesystem;

fs::path unique_temp_path(const fs::path& target, std::string_view temp_extension) {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  fs::path temp = target;
  temp.replace_extension(std::string(temp_extension) + "-" + std::to_string(::getpid()) + "-" +
                         std::to_string(n));
  return temp;
}

std::error_code write_bytes_atomic(const fs::path& target, std::string_view bytes,
                                   std::string_view temp_extension, mode_t mode, bool sync) {
  fs::path temp = unique_temp_path(target, temp_extension);
  // A leftover of an earlier process with the same id may hold the name; O_EXCL below then
  // guarantees the file is ours and carries `mode`, and never follows a planted link.
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  // The temporary is locked until it has its name (a second descriptor of the same open file,
  // kept past the close that reports the write's errors): a sweep of temporaries that writers
  // left removes only those whose lock no one holds, whichever process or namespace writes.
  UniqueFd lock(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (lock) (void)::flock(lock.get(), LOCK_EX | LOCK_NB);
  std::error_code ec = write_all_bytes(fd, bytes);
  if (!ec && sync && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(temp.c_str(), target.c_str()) != 0) ec = last_error();
  // Every write has its own temporary name, so a failed one would never be overwritten later.
  if (ec) ::unlink(temp.c_str());
  return ec;
}

std::error_code write_json_atomic(const fs::path& target, const json& value) {
  return write_bytes_atomic(target, dump_json(value, 2));
}

std::error_code write_json_atomic(const fs::path& target, const ordered_json& value) {
  return write_bytes_atomic(target, dump_json(value, 2));
}

namespace {

struct NotRegularCategory : std::error_category {
  const char* name() const noexcept override { return "file kind"; }
  std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::error_code not_regular_file_error() {
  static const NotRegularCategory category;
  return {1, category};
}

namespace {

// What read_regular_fd refuses before it reads; otherwise `st` holds the file's status.
std::error_code check_regular_fd(int fd, std::size_t max_bytes, struct stat& st) {
  if (::fstat(fd, &st) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return not_regular_file_error();
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return std::make_error_code(std::errc::file_too_large);
  }
  return {};
}

int open_without_blocking(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

std::error_code read_regular_fd(int fd, std::string& out, std::size_t max_bytes) {
  struct stat st;
  if (std::error_code refused = check_regular_fd(fd, max_bytes, st)) return refused;
  // The size is only a hint: the file may grow while it is read, so the limit is kept by the
  // reads themselves.
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    size_t room = max_bytes - out.size() + 1;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return std::make_error_code(std::errc::resource_unavailable_try_again);
    if (n < 0) return last_error();
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return std::make_error_code(std::errc::file_too_large);
  }
}

std::error_code read_regular_file(const fs::path& path, std::string& out, std::size_t max_bytes) {
  int fd = open_without_blocking(path);
  if (fd < 0) return last_error();
  std::error_code ec = read_regular_fd(fd, out, max_bytes);
  ::close(fd);
  return ec;
}

std::error_code open_regular_file(const fs::path& path, std::size_t max_bytes, int& fd,
                                  uint64_t& size) {
  fd = open_without_blocking(path);
  if (fd < 0) return last_error();
  struct stat st;
  if (std::error_code refused = check_regular_fd(fd, max_bytes, st)) {
    ::close(fd);
    fd = -1;
    return refused;
  }
  size = static_cast<uint64_t>(st.st_size);
  return {};
}

std::optional<std::string> read_file_bytes(const fs::path& path, std::size_t max_bytes) {
  std::string out;
  if (read_regular_file(path, out, max_bytes)) return std::nullopt;
  return out;
}

std::optional<json> parse_json_unique_keys(std::string_view text,
                                           std::span<const std::string_view> unique_keys) {
  if (!json_nesting_ok(text)) return std::nullopt;
  std::set<std::string, std::less<>> seen;
  bool duplicate = false;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) {
      const std::string& key = parsed.get_ref<const std::string&>();
      bool tracked = std::find(unique_keys.begin(), unique_keys.end(), key) != unique_keys.end();
      if (tracked && !seen.insert(key).second) duplicate = true;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace quor
