/*
 * Looks for the finished folder without a lock first, and only when it is absent takes the lock of
 * that name, looks again, clears the name's other folders and runs the maker. The digest is part
 * of the folder's name, so its mere existence shows that it fits the key.
 */
#include "made_once.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "core/beneath.h"

namespace quor_test {

namespace fs = std::filesystem;

namespace {

// FNV-1a, 64 bits, as 16 hex digits: enough to tell one version of a script from another.
std::string digest(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // 16 digits and the terminating zero.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

}  // namespace

fs::path made_once(std::string_view name, std::string_view key,
                   const std::function<bool(const fs::path&)>& make) {
  const fs::path top = fs::path(QUOR_BINARY_DIR) / "test-fixtures";
  const std::string prefix = std::string(name) + "-";
  const fs::path folder = top / (prefix + digest(key));
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  fs::create_directories(top);
  // Close-on-exec keeps programs started by the maker from inheriting the descriptor and holding
  // the lock with it.
  quor::UniqueFd lock(
      ::open((top / (std::string(name) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) {
    throw std::runtime_error("cannot lock " + (top / name).string());
  }
  if (fs::is_directory(folder, ec)) return folder;  // made while this process waited
  // This also clears a half-filled "making" folder left by a process that died; the lock file,
  // with "." after the name, does not match.
  for (const auto& entry : fs::directory_iterator(top)) {
    if (entry.path().filename().string().starts_with(prefix)) fs::remove_all(entry.path(), ec);
  }
  const fs::path making = top / (prefix + "making");
  fs::create_directories(making);
  if (!make(making)) {
    fs::remove_all(making, ec);
    throw std::runtime_error("making the test fixture " + std::string(name) + " failed");
  }
  // Within one directory the rename is atomic, which the unlocked check above relies on.
  fs::rename(making, folder);
  return folder;
}

}  // namespace quor_test
