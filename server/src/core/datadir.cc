#include "core/datadir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::nullopt;
  return fs::path(home);
}

std::optional<fs::path> user_cache_home() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return fs::path(cache);
  if (std::optional<fs::path> home = home_dir(); home && home->is_absolute()) return *home / ".cache";
  return std::nullopt;
}

namespace {

void move_legacy(const fs::path& from, const fs::path& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::stat(to.c_str(), &st) == 0) return;
  if (std::rename(from.c_str(), to.c_str()) != 0) return;
  std::string line = "  已从旧名目录 " + from.string() + " 搬到 " + to.string() + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

void migrate_legacy_names(const fs::path& home) {
  static std::once_flag once;
  std::call_once(once, [&] {
    move_legacy(home / ".vorn", home / ".quor");
    move_legacy(home / "Documents" / "Vorn", home / "Documents" / "Quor");
  });
}

fs::path data_dir() {
  if (const char* quor_home = std::getenv("QUOR_HOME")) return fs::path(quor_home);
  if (std::optional<fs::path> home = home_dir()) {
    migrate_legacy_names(*home);
    return *home / ".quor";
  }
  return fs::path(".quor");
}

namespace {

// Whether another user could replace a name looked up in the folder `st`: it belongs to another
// user than this one and root, or others may write to it without the sticky bit.
bool others_may_replace_in(const struct stat& st, uid_t me) {
  if (st.st_uid != me && st.st_uid != 0) return true;
  return (st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0;
}

std::string mode_text(mode_t mode) {
  char text[32];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The refusal for a folder or link on the way to the data folder `given` that another user
// could change.
DataFolderRefusal replaceable(const fs::path& given, const std::string& where, const fs::path& item,
                              const struct stat& st, uid_t me) {
  std::string subject = "数据目录 " + lossy_utf8(given.string()) + " 所在路径上的" + where + " " +
                        lossy_utf8(item.string());
  std::string problem =
      st.st_uid != me && st.st_uid != 0
          ? subject + " 属于另一个用户 " + user_text(st.st_uid) + "，那个用户能把数据目录换掉"
          : subject + " 别的用户也能写入（权限 " + mode_text(st.st_mode) +
                "），他们能把数据目录换掉";
  return {problem + "，Quor 不用它",
          "把数据目录放在只有你（或 root）能改动的地方（用 QUOR_HOME 指定），或者改正 " +
              lossy_utf8(item.string()) + " 的所有者和权限，然后再启动"};
}

// Follows the data folder `given` from "/" one name at a time (links spliced in), checking every
// folder a name is looked up in and every link, and making what is missing, each only once the
// folder it goes in has passed. `reached` is the folder at the end, or empty when the walk
// stopped at an error that is left to the first use.
std::optional<DataFolderRefusal> walk_data_folder(const fs::path& given, fs::path& reached) {
  const uid_t me = ::geteuid();
  std::string text = given.native();
  if (text.front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    text = cwd.native() + "/" + text;
  }
  std::deque<std::string> pending;
  auto splice = [&](const std::string& path) {
    std::deque<std::string> parts;
    for (const fs::path& part : fs::path(path).relative_path()) parts.push_back(part.native());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  splice(text);
  fs::path current = "/";
  int links = 0;
  struct stat st;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      current = current.parent_path();
      continue;
    }
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    if (others_may_replace_in(st, me)) return replaceable(given, "文件夹", current, st, me);
    fs::path next = current / name;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      bool last = std::all_of(pending.begin(), pending.end(),
                              [](const std::string& p) { return p.empty() || p == "."; });
      if (::mkdir(next.c_str(), last ? 0700 : 0755) != 0 && errno != EEXIST) return std::nullopt;
      if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != me && st.st_uid != 0) return replaceable(given, "链接", next, st, me);
      std::string target(4096, '\0');
      ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n <= 0 || static_cast<size_t>(n) >= target.size() || ++links > 40) return std::nullopt;
      target.resize(static_cast<size_t>(n));
      if (target.front() == '/') current = "/";
      splice(target);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    current = std::move(next);
  }
  if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid != me) {
    std::string shown = lossy_utf8(given.string());
    if (fs::path(given).lexically_normal() != current) {
      shown += "（实际是 " + lossy_utf8(current.string()) + "）";
    }
    return DataFolderRefusal{
        "数据目录 " + shown + " 属于另一个用户 " + user_text(st.st_uid) + "，不是你的，Quor 不用它",
        "用 QUOR_HOME 指定一个属于你的文件夹，或者移走它，然后再启动"};
  }
  reached = current;
  return std::nullopt;
}

}  // namespace

std::optional<DataFolderRefusal> make_data_folder() {
  const fs::path data = data_dir();
  if (data.empty()) return std::nullopt;
  fs::path reached;
  if (std::optional<DataFolderRefusal> refusal = walk_data_folder(data, reached)) return refusal;
  if (reached.empty()) return std::nullopt;
  // Every folder on the way is this user's or root's, and no one else can change it: the folder
  // reached stays the one checked.
  UniqueFd folder(::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder || ::fstat(folder.get(), &st) != 0) return std::nullopt;
  if (!(st.st_mode & S_ISVTX)) {
    mode_t was = 0700;
    if (!keep_folder_private(folder.get(), nullptr, &was) && (was & 077) != 0) {
      std::string line = "  数据目录 " + lossy_utf8(reached.string()) + " 原来别的用户也能进入（权限 " +
                         mode_text(was) + "），已改为只有你能进入（0700）\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  set_aside_foreign_copies(reached);
  return std::nullopt;
}

fs::path default_library() {
  if (std::getenv("QUOR_HOME") != nullptr) return data_dir() / "quires";
  if (std::optional<fs::path> home = home_dir()) return *home / "Documents" / "Quor";
  return data_dir() / "quires";
}

}  // namespace quor
