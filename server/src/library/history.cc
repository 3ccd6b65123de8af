#include "library/history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>

#include "library/fileread.h"
#include "core/data_locks.h"
#include "core/hash.h"
#include "core/jsonfile.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxTextBytes = 4194304;
constexpr uint64_t kMinIntervalMs = 300000;
constexpr size_t kMaxVersions = 100;

uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

fs::path version_file(const fs::path& dir, uint64_t id) {
  return dir / (std::to_string(id) + ".txt");
}

// The id in a name "<digits>.txt" (an optional leading "+" allowed), or none.
std::optional<uint64_t> version_id(std::string_view name) {
  constexpr std::string_view kExt = ".txt";
  if (name.size() <= kExt.size() || !name.ends_with(kExt) || !is_valid_utf8(name)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(0, name.size() - kExt.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                     [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t id = 0;
  auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (err != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// Saved versions are copies of the project's text: the user's alone.
bool write_new_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  return ::close(fd) == 0 && ok;
}

}  // namespace

fs::path version_dir(const fs::path& history, std::string_view rel) {
  return history / hash_str_hex(rel);
}

namespace {

// The file's folder of versions, opened to read by the rule of copies (open_copies_folder):
// `history`'s folder, `history` and the file's folder are never reached through a link and are
// this user's; else empty.
UniqueFd open_version_dir(const fs::path& history, std::string_view rel) {
  return open_copies_folder(history.parent_path(),
                            {history.filename().native(), hash_str_hex(rel)});
}

}  // namespace

std::vector<HistoryVersion> list_versions(const fs::path& history, std::string_view rel) {
  std::vector<HistoryVersion> versions;
  UniqueFd dir = open_version_dir(history, rel);
  if (!dir) return versions;
  const uid_t me = ::geteuid();
  for (const std::string& name : folder_names(dir.get(), SIZE_MAX)) {
    auto id = version_id(name);
    if (!id) continue;
    struct stat st;
    // Only the versions this user wrote: no link, nothing of another user's.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || st.st_uid != me) {
      continue;
    }
    versions.push_back({*id, static_cast<uint64_t>(st.st_size)});
  }
  std::sort(versions.begin(), versions.end(),
            [](const HistoryVersion& a, const HistoryVersion& b) { return a.id > b.id; });
  return versions;
}

std::error_code read_version(const fs::path& history, std::string_view rel, uint64_t id,
                             std::string& text) {
  UniqueFd dir = open_version_dir(history, rel);
  if (!dir) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (std::error_code err = read_copy_at(dir.get(), std::to_string(id) + ".txt", text, kMaxTextBytes)) {
    return err;
  }
  if (!is_valid_utf8(text)) return std::make_error_code(std::errc::illegal_byte_sequence);
  return {};
}

std::optional<uint64_t> snapshot_file(const fs::path& history, std::string_view rel,
                                      std::string_view text, bool force) {
  if (text.size() > kMaxTextBytes) return std::nullopt;
  std::vector<HistoryVersion> versions = list_versions(history, rel);
  if (!versions.empty()) {
    uint64_t newest = versions.front().id;
    uint64_t now = now_ms();
    if (!force && (now > newest ? now - newest : 0) < kMinIntervalMs) return std::nullopt;
    std::string previous;
    if (!read_version(history, rel, newest, previous) && previous == text) return std::nullopt;
  }
  fs::path dir = version_dir(history, rel);
  // The history folder, the project's and the file's folders in it are this user's alone and
  // never reached through a link.
  UniqueFd folder = private_copies_folder(
      history.parent_path(), {history.filename().native(), dir.filename().native()},
      "文件的历史版本");
  if (!folder) return std::nullopt;
  // Only a trace back to the file; failure is harmless.
  (void)write_bytes_atomic(dir / "path", rel, "tmp", 0600);

  uint64_t id = now_ms();
  if (!versions.empty()) id = std::max(id, versions.front().id + 1);
  while (::access(version_file(dir, id).c_str(), F_OK) == 0) ++id;
  // The version is written under a unique temporary name and then linked to its final name: a
  // link never replaces a file, so two saves racing for one id both keep their text.
  fs::path temp = unique_temp_path(version_file(dir, id), "tmp");
  if (!write_new_file(temp, text)) return std::nullopt;
  for (;;) {
    if (::link(temp.c_str(), version_file(dir, id).c_str()) == 0) break;
    if (errno != EEXIST) {
      ::unlink(temp.c_str());
      return std::nullopt;
    }
    ++id;
  }
  ::unlink(temp.c_str());

  for (size_t i = kMaxVersions - 1; i < versions.size(); ++i) {
    ::unlink(version_file(dir, versions[i].id).c_str());
  }
  return id;
}

}  // namespace quor
