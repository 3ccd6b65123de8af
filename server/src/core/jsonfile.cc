#include "core/jsonfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include "core/fail.h"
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
                                   std::string_view temp_extension, mode_t mode) {
  fs::path temp = unique_temp_path(target, temp_extension);
  // A leftover of an earlier process with the same id may hold the name; O_EXCL below then
  // guarantees the file is ours and carries `mode`, and never follows a planted link.
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  std::error_code ec = write_all_bytes(fd, bytes);
  if (!ec && ::fsync(fd) != 0) ec = last_error();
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

std::optional<std::string> read_file_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<json> parse_json_unique_keys(std::string_view text,
                                           std::span<const std::string_view> unique_keys) {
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
