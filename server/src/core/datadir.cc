#include "core/datadir.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <sys/stat.h>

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

fs::path default_library() {
  if (std::getenv("QUOR_HOME") != nullptr) return data_dir() / "quires";
  if (std::optional<fs::path> home = home_dir()) return *home / "Documents" / "Quor";
  return data_dir() / "quires";
}

}  // namespace quor
