#include "core/datadir.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/beneath.h"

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

void make_data_folder() {
  const fs::path data = data_dir();
  if (data.empty()) return;
  std::error_code ec;
  if (data.has_parent_path()) fs::create_directories(data.parent_path(), ec);
  ::mkdir(data.c_str(), 0700);
  UniqueFd folder(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!folder || ::fstat(folder.get(), &st) != 0 || (st.st_mode & S_ISVTX)) return;
  mode_t was = 0700;
  if (keep_folder_private(folder.get(), nullptr, &was) || (was & 077) == 0) return;
  char modes[32];
  std::snprintf(modes, sizeof modes, "%04o", static_cast<unsigned>(was));
  std::string line = "  数据目录 " + data.string() + " 原来别的用户也能进入（权限 " + modes +
                     "），已改为只有你能进入（0700）\n";
  std::fputs(line.c_str(), stderr);
}

fs::path default_library() {
  if (std::getenv("QUOR_HOME") != nullptr) return data_dir() / "quires";
  if (std::optional<fs::path> home = home_dir()) return *home / "Documents" / "Quor";
  return data_dir() / "quires";
}

}  // namespace quor
