#include "core/datadir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/paths.h"
#include "core/refused_write.h"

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

// The longest entry of the accounts database read: a buffer grows up to this size.
constexpr size_t kLongestAccountEntry = size_t{1} << 24;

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

// The entry of the accounts database for `uid` into `buffer` (grown as long as ERANGE asks), or
// null when there is none or it cannot be read.
struct passwd* account_of(uid_t uid, struct passwd& entry, std::vector<char>& buffer) {
  struct passwd* found = nullptr;
  int error = 0;
  while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kLongestAccountEntry) {
    buffer.resize(buffer.size() * 2);
  }
  return error == 0 ? found : nullptr;
}

}  // namespace

bool group_is_owners_alone(gid_t gid, uid_t owner) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  int error = 0;
  while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < kLongestAccountEntry) {
    buffer.resize(buffer.size() * 2);
  }
  if (error != 0 || found == nullptr) return false;
  std::vector<char> own_buffer(16384);
  struct passwd own {};
  struct passwd* owner_entry = account_of(owner, own, own_buffer);
  if (owner_entry == nullptr || owner_entry->pw_name == nullptr) return false;
  const std::string owner_name = owner_entry->pw_name;
  size_t members = 0;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (owner_name != *member) return false;
    ++members;
  }
  // The accounts whose primary group it is: every one of them, an entry longer than the buffer
  // read again with a larger one; an error that keeps one from being read refuses the group.
  bool alone = true;
  std::vector<char> account_buffer(16384);
  struct passwd account {};
  struct passwd* next = nullptr;
  ::setpwent();
  while (true) {
    error = ::getpwent_r(&account, account_buffer.data(), account_buffer.size(), &next);
    if (error == ERANGE && account_buffer.size() < kLongestAccountEntry) {
      account_buffer.resize(account_buffer.size() * 2);
      continue;
    }
    if (error == ENOENT && next == nullptr) break;  // every account was read
    if (error != 0 || next == nullptr) {
      alone = false;
      break;
    }
    if (next->pw_gid != gid) continue;
    if (next->pw_uid != owner) {
      alone = false;
      break;
    }
    ++members;
  }
  ::endpwent();
  return alone && members > 0;
}

namespace {

// The entries of a POSIX access ACL as the system keeps them in "system.posix_acl_access": a
// 4-byte version (2), then 8 bytes each: tag, permissions (16 bits each) and id (32 bits), little
// endian.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                   kAclOther = 0x20, kAclWrite = 0x02;

uint32_t little_endian(const unsigned char* bytes, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

// The access ACL of the item at `path` (not followed when a link) or, with a null `path`, of the
// item open as `fd` (an O_PATH descriptor read through /proc): none when it has none; `readable`
// false when it could not be read.
std::optional<std::vector<unsigned char>> access_acl(int fd, const char* path, bool& readable) {
  static constexpr const char* kName = "system.posix_acl_access";
  readable = true;
  std::vector<unsigned char> bytes(256);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t size = path != nullptr ? ::lgetxattr(path, kName, bytes.data(), bytes.size())
                                   : ::fgetxattr(fd, kName, bytes.data(), bytes.size());
    if (size < 0 && path == nullptr && errno == EBADF) {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      size = ::getxattr(proc.c_str(), kName, bytes.data(), bytes.size());
    }
    if (size >= 0) {
      bytes.resize(static_cast<size_t>(size));
      return bytes;
    }
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    if (errno != ERANGE) break;
    bytes.resize(bytes.size() * 4);
  }
  readable = false;
  return std::nullopt;
}

// Whether the access ACL `acl` of an item owned by `owner` whose group is `group` lets someone
// else write it: a named user or named group entry with write, others with write, or the owning
// group's entry with write when that group has a member besides the owner. Write that the mask
// takes away counts for no entry it limits. An ACL that cannot be read lets others write.
bool acl_lets_others_write(const std::vector<unsigned char>& acl, uid_t owner, gid_t group) {
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little_endian(acl.data(), 4) != kAclVersion) {
    return true;
  }
  uint16_t mask = 07;
  for (size_t at = 4; at < acl.size(); at += 8) {
    if (little_endian(&acl[at], 2) == kAclMask) {
      mask = static_cast<uint16_t>(little_endian(&acl[at + 2], 2));
    }
  }
  for (size_t at = 4; at < acl.size(); at += 8) {
    const uint32_t tag = little_endian(&acl[at], 2);
    const uint32_t perm = little_endian(&acl[at + 2], 2);
    const uint32_t id = little_endian(&acl[at + 4], 4);
    const bool masked_write = (perm & mask & kAclWrite) != 0;
    if (tag == kAclOther && (perm & kAclWrite) != 0) return true;
    if (tag == kAclUser && masked_write && id != owner) return true;
    if (tag == kAclGroup && masked_write) return true;
    if (tag == kAclGroupObj && masked_write && !group_is_owners_alone(group, owner)) return true;
  }
  return false;
}

// others_may_write for the item at `path` (not followed) or, with a null `path`, open as `fd`.
bool others_may_write_item(int fd, const char* path, const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  // With an ACL the group bits are its mask: without write there, no entry but the owner's and
  // others' lets anyone write, and no ACL need be read.
  if ((st.st_mode & S_IWGRP) == 0) return false;
  if (!S_ISLNK(st.st_mode)) {
    bool readable = true;
    std::optional<std::vector<unsigned char>> acl = access_acl(fd, path, readable);
    if (!readable) return true;
    if (acl) return acl_lets_others_write(*acl, st.st_uid, st.st_gid);
  }
  return !group_is_owners_alone(st.st_gid, st.st_uid);
}

// Whether another user could replace a name looked up in the folder `st` at `path`: it belongs
// to another user than this one and root, or others may write to it without the sticky bit.
bool others_may_replace_in(const fs::path& path, const struct stat& st, uid_t me) {
  if (st.st_uid != me && st.st_uid != 0) return true;
  return (st.st_mode & S_ISVTX) == 0 && others_may_write_item(-1, path.c_str(), st);
}

std::string mode_text(mode_t mode) {
  char text[32];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The folder a check is about, as its messages name it and say how to name another one.
struct FolderRole {
  const char* what;     // "数据目录"
  const char* name_it;  // how the user names another folder
};

const FolderRole kDataFolder{"数据目录", "用 QUOR_HOME 指定"};
const FolderRole kLibraryFolder{"项目库", "在设置里（settings.json 的 library）指定"};

// The refusal for a folder or link on the way to the folder `given` that another user could
// change.
DataFolderRefusal replaceable(const FolderRole& role, const fs::path& given,
                              const std::string& where, const fs::path& item,
                              const struct stat& st, uid_t me) {
  std::string subject = std::string(role.what) + " " + lossy_utf8(given.string()) + " 所在路径上的" +
                        where + " " + lossy_utf8(item.string());
  std::string problem =
      st.st_uid != me && st.st_uid != 0
          ? subject + " 属于另一个用户 " + user_text(st.st_uid) + "，那个用户能把" + role.what + "换掉"
          : subject + " 别的用户也能写入（权限 " + mode_text(st.st_mode) + "），他们能把" + role.what +
                "换掉";
  return {problem + "，Quor 不用它",
          std::string("把") + role.what + "放在只有你（或 root）能改动的地方（" + role.name_it +
              "），或者改正 " + lossy_utf8(item.string()) + " 的所有者和权限，然后再启动"};
}

// Where a checked path leads: the last folder on it that exists (links resolved) and the folders
// still to be made below it, outermost first. `ok` is false when the walk stopped at an error
// that is left to the first use (a folder that cannot be searched, a file in the way).
struct Walk {
  bool ok = false;
  fs::path existing;
  std::vector<std::string> missing;

  fs::path resolved() const {
    fs::path path = existing;
    for (const std::string& name : missing) path /= name;
    return path;
  }
};

// `given` made absolute against the working folder, as the system reads it.
std::string absolute_text(const fs::path& given) {
  std::string text = given.native();
  if (!text.empty() && text.front() == '/') return text;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return text;
  return text.empty() ? cwd.native() : cwd.native() + "/" + text;
}

// Follows the folder `given` from "/" one name at a time, links spliced in and ".." taken as
// the system takes it (the folder above the one reached), checking every folder a name is
// looked up in and every link, and the folder at the end when it exists. Makes and changes
// nothing: a missing folder and what follows it are only noted.
std::optional<DataFolderRefusal> walk_folder(const FolderRole& role, const fs::path& given,
                                             Walk& walk) {
  walk = Walk();
  const uid_t me = ::geteuid();
  const std::string text = absolute_text(given);
  if (text.empty() || text.front() != '/') return std::nullopt;
  std::deque<std::string> pending;
  auto splice = [&](const std::string& path) {
    std::deque<std::string> parts;
    for (const fs::path& part : fs::path(path).relative_path()) parts.push_back(part.native());
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  splice(text);
  fs::path current = "/";
  std::vector<std::string> missing;
  int links = 0;
  struct stat st;
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else {
        current = current.parent_path();
      }
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(std::move(name));
      continue;
    }
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    if (others_may_replace_in(current, st, me)) {
      return replaceable(role, given, "文件夹", current, st, me);
    }
    fs::path next = current / name;
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      missing.push_back(std::move(name));
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != me && st.st_uid != 0) return replaceable(role, given, "链接", next, st, me);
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
  if (missing.empty()) {
    if (::lstat(current.c_str(), &st) != 0) return std::nullopt;
    std::string shown = lossy_utf8(given.string());
    if (fs::path(given).lexically_normal() != current) {
      shown += "（实际是 " + lossy_utf8(current.string()) + "）";
    }
    if (st.st_uid != me) {
      return DataFolderRefusal{std::string(role.what) + " " + shown + " 属于另一个用户 " +
                                   user_text(st.st_uid) + "，不是你的，Quor 不用它",
                               std::string(role.name_it) + "一个属于你的文件夹，或者移走它，然后再启动"};
    }
    // Others may put things in it, which the sticky bit keeps them from being stopped at.
    if ((st.st_mode & S_ISVTX) != 0 && others_may_write_item(-1, current.c_str(), st)) {
      return DataFolderRefusal{
          std::string(role.what) + " " + shown + " 别的用户也能在里面放东西（权限 " +
              mode_text(st.st_mode) + "），Quor 不用它",
          std::string(role.name_it) + "一个只有你能写入的、你自己的文件夹（比如家目录里新建一个），然后再启动"};
    }
  }
  walk.ok = true;
  walk.existing = std::move(current);
  walk.missing = std::move(missing);
  return std::nullopt;
}

// Makes the folders a walk found missing, each in the one before it (mode 0755, the last
// `last_mode`, both less the umask), never through a link, and opens the folder at the end;
// empty when that fails, with `error` the reason. A folder found in place of one the walk found
// missing (made meanwhile by someone else) is looked at as the walk would have: one a name is
// looked up in must be this user's or root's and writable by no one else (unless sticky), the
// last one this user's; otherwise EPERM, with its status in `found`. A link there gives ELOOP.
UniqueFd make_walked(const Walk& walk, mode_t last_mode, int& error, struct stat& found) {
  const uid_t me = ::geteuid();
  error = 0;
  UniqueFd folder(::open(walk.existing.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) error = errno;
  for (size_t i = 0; folder && i < walk.missing.size(); ++i) {
    const char* name = walk.missing[i].c_str();
    const bool last = i + 1 == walk.missing.size();
    bool made = ::mkdirat(folder.get(), name, last ? last_mode : 0755) == 0;
    if (!made && errno != EEXIST) {
      error = errno;
      return UniqueFd();
    }
    folder = UniqueFd(::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      error = errno;
      return UniqueFd();
    }
    if (made) continue;
    if (::fstat(folder.get(), &found) != 0) {
      error = errno;
      return UniqueFd();
    }
    const bool theirs = last ? found.st_uid != me
                             : (found.st_uid != me && found.st_uid != 0) ||
                                   ((found.st_mode & S_ISVTX) == 0 &&
                                    others_may_write_item(folder.get(), nullptr, found));
    if (theirs) {
      error = EPERM;
      return UniqueFd();
    }
  }
  if (folder && ::fstat(folder.get(), &found) != 0) {
    error = errno;
    return UniqueFd();
  }
  if (folder && found.st_uid != me) {
    error = EPERM;
    return UniqueFd();
  }
  return folder;
}

// The refusal for a folder that make_walked could not use because, after the walk had passed,
// it turned out to be a link (ELOOP) or another user's (EPERM, `found` its status): someone put
// it there meanwhile. None for any other failure (left to the first use).
std::optional<DataFolderRefusal> raced(const FolderRole& role, const fs::path& given, int error,
                                       const struct stat& found) {
  if (error != ELOOP && error != EPERM) return std::nullopt;
  std::string problem = std::string(role.what) + " " + lossy_utf8(given.string()) +
                        (error == ELOOP ? " 在检查之后被换成了一个链接"
                                        : " 所在路径上的文件夹在检查之后被换成了另一个用户 " +
                                              user_text(found.st_uid) + " 的") +
                        "，Quor 不用它";
  return DataFolderRefusal{std::move(problem),
                           std::string(role.name_it) + "一个属于你的文件夹，放在只有你（或 root）能改动的地方，然后再试"};
}

// The path of the folder open as `fd`, as the system names it (absolute, links resolved); empty
// when it cannot be read.
fs::path path_of_open(int fd) {
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec || !path.is_absolute() ? fs::path() : path;
}

// A folder of the data folder open as `data` (at `path`), named "set-aside-" and six characters
// chosen at random, made with mode 0700: no one can have put anything there first.
UniqueFd make_aside_folder(int data, const fs::path& path, fs::path& made) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    std::string name = "set-aside-";
    for (unsigned char byte : random) name += kLetters[byte % kLetters.size()];
    if (::mkdirat(data, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    made = path / name;
    return UniqueFd(::openat(data, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return UniqueFd();
}

// The items of the data folder that are not this user's alone, moved aside at the start into
// one fresh private folder (make_aside_folder) of the data folder open as `data` (at `path`).
struct SetAside {
  int data;
  const fs::path& path;
  uid_t me = ::geteuid();
  UniqueFd aside;
  fs::path aside_path;

  // Moves the item `name` of the folder `dir`, at `rel` in the data folder, aside: `problem`
  // says why, in one line on standard error. An item that cannot be moved refuses the data
  // folder.
  std::optional<DataFolderRefusal> move(int dir, const std::string& name, const std::string& rel,
                                        const std::string& problem) {
    const fs::path item = path / rel;
    // A deeper item keeps its path in its name: "cli/ab/pdflatex" goes aside as "cli%ab%pdflatex".
    std::string moved = rel;
    std::replace(moved.begin(), moved.end(), '/', '%');
    std::string error;
    if (!aside) aside = make_aside_folder(data, path, aside_path);
    if (!aside) {
      error = std::error_code(errno, std::system_category()).message();
    } else {
      int result = ::renameat2(dir, name.c_str(), aside.get(), moved.c_str(), RENAME_NOREPLACE);
      for (int n = 1; result != 0 && errno == EEXIST && n < 100; ++n) {
        const std::string again = moved + "." + std::to_string(n);
        result = ::renameat2(dir, name.c_str(), aside.get(), again.c_str(), RENAME_NOREPLACE);
      }
      if (result != 0) error = std::error_code(errno, std::system_category()).message();
    }
    if (!error.empty()) {
      return DataFolderRefusal{"数据目录里的 " + lossy_utf8(item.string()) + " 不是你的（" + problem +
                                   "），移不开它（" + error + "），Quor 不用这个数据目录",
                               "请它的主人或 root 删掉或移走它，或者用 QUOR_HOME 指定另一个属于你的文件夹，"
                               "然后再启动"};
    }
    std::string line = "  " + lossy_utf8(item.string()) + "：" + problem +
                       "；数据目录里只用你自己的东西，已把它移到 " +
                       lossy_utf8((aside_path / moved).string()) + "，不再用它\n";
    std::fputs(line.c_str(), stderr);
    return std::nullopt;
  }

  // Examines every item of the folder `dir` (at `rel` in the data folder, "" for the data folder
  // itself): what is not this user's, and a file others may write, is moved aside; a folder of
  // this user's that others may write is narrowed to 0700 and then examined in turn (another user
  // may have put anything in it). A folder of this user's that no one else may write holds only
  // what this user put there: it is not entered. At the top, a link in the place of the folders of
  // copies ("history", "lastgood") is moved aside too, and the default library ("quires") is left
  // to the library's own rule.
  std::optional<DataFolderRefusal> examine(int dir, const std::string& rel) {
    for (const std::string& name : folder_names(dir, std::numeric_limits<size_t>::max())) {
      struct stat st;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string item_rel = rel.empty() ? name : rel + "/" + name;
      const bool copies = rel.empty() && (name == "history" || name == "lastgood");
      std::string problem;
      if (S_ISLNK(st.st_mode) && (st.st_uid != me || copies)) {
        problem = link_text(path / item_rel);
      } else if (st.st_uid != me) {
        problem = "它属于另一个用户 " + user_text(st.st_uid);
      } else if (S_ISLNK(st.st_mode) || (rel.empty() && name == "quires") ||
                 (st.st_mode & 022) == 0) {
        continue;  // (with no write bit for group or others, no ACL entry lets anyone write)
      } else if (S_ISDIR(st.st_mode)) {
        UniqueFd folder(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != me ||
            !others_may_write(folder.get(), st)) {
          continue;
        }
        if (::fchmod(folder.get(), 0700) != 0) {
          problem = "别的用户也能写入（权限 " + mode_text(st.st_mode) + " 或 ACL）";
        } else {
          if (auto refusal = examine(folder.get(), item_rel)) return refusal;
          continue;
        }
      } else {
        UniqueFd file(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!file || !others_may_write(file.get(), st)) continue;
        problem = "别的用户也能写入它（权限 " + mode_text(st.st_mode) + " 或 ACL）";
      }
      if (auto refusal = move(dir, name, item_rel, problem)) return refusal;
    }
    return std::nullopt;
  }
};

// The data folder as make_data_folder opened it, kept open for the rest of the run: its device
// and inode tell it from every other folder whatever name reaches it (a bind mount, a link), and
// its ".." leads to the folders holding it.
std::mutex g_data_folder_mutex;
UniqueFd g_data_folder;

void remember_data_folder(int folder) {
  UniqueFd kept(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::lock_guard lock(g_data_folder_mutex);
  g_data_folder = std::move(kept);
}

// A descriptor of the data folder: the one make_data_folder kept, else data_dir() opened now;
// empty when neither is there.
UniqueFd data_folder_descriptor() {
  {
    std::lock_guard lock(g_data_folder_mutex);
    if (g_data_folder) {
      return UniqueFd(::fcntl(g_data_folder.get(), F_DUPFD_CLOEXEC, 0));
    }
  }
  return UniqueFd(::open(data_dir().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool same_item(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder `st` is the folder open as `folder` or one of the folders holding it, up to
// the root (each reached through ".."); true when a level cannot be opened (it cannot tell).
bool is_or_holds(int folder, const struct stat& st) {
  UniqueFd level(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat here;
  if (!level || ::fstat(level.get(), &here) != 0) return true;
  for (int depth = 0; depth < 4096; ++depth) {
    if (same_item(here, st)) return true;
    UniqueFd up(::openat(level.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!up || ::fstat(up.get(), &above) != 0) return true;
    if (same_item(above, here)) return false;  // the root
    level = std::move(up);
    here = above;
  }
  return true;
}

// Names the data folder from now on by `resolved`, for this process and every child it starts,
// when the environment names it (QUOR_HOME, or no home folder): a relative path would be read
// against each child's own working folder, and "/proc/self" as each child itself.
void name_data_folder(const std::string& resolved) {
  const char* given = std::getenv("QUOR_HOME");
  if (given == nullptr && home_dir()) return;
  if (given != nullptr && resolved == given) return;
  ::setenv("QUOR_HOME", resolved.c_str(), 1);
}

}  // namespace

std::optional<DataFolderRefusal> make_data_folder(bool must_be_made) {
  const fs::path data = data_dir();
  Walk walk;
  if (std::optional<DataFolderRefusal> refusal = walk_folder(kDataFolder, data, walk)) {
    return refusal;
  }
  if (!walk.ok) {
    name_data_folder(absolute_text(data));
    return std::nullopt;
  }
  const fs::path reached = walk.resolved();
  name_data_folder(reached.native());
  // Every folder on the way is this user's or root's, and no one else can change it: the folder
  // reached stays the one checked.
  int error = 0;
  struct stat st {};
  UniqueFd folder = make_walked(walk, 0700, error, st);
  if (!folder && must_be_made && is_refused_write(error)) {
    return DataFolderRefusal{"建不了数据目录 " + lossy_utf8(reached.string()) + "：" +
                                 unmade_folder_cause(reached, error),
                             refused_write_advice(unmade_folder_disk(reached), error, "，然后再启动"),
                             error};
  }
  if (!folder) return raced(kDataFolder, data, error, st);
  remember_data_folder(folder.get());
  mode_t was = 0700;
  if (!keep_folder_private(folder.get(), nullptr, &was) && (was & 077) != 0) {
    std::string line = "  数据目录 " + lossy_utf8(reached.string()) + " 原来别的用户也能进入（权限 " +
                       mode_text(was) + "），已改为只有你能进入（0700）\n";
    std::fputs(line.c_str(), stderr);
  }
  return SetAside{.data = folder.get(), .path = reached}.examine(folder.get(), "");
}

UniqueFd settled_data_folder() {
  std::lock_guard lock(g_data_folder_mutex);
  if (!g_data_folder) return UniqueFd();
  return UniqueFd(::fcntl(g_data_folder.get(), F_DUPFD_CLOEXEC, 0));
}

std::optional<DataFolderRefusal> settle_library_folder(const fs::path& library, bool make,
                                                       fs::path& resolved, UniqueFd* opened) {
  resolved = library;
  Walk walk;
  if (std::optional<DataFolderRefusal> refusal = walk_folder(kLibraryFolder, library, walk)) {
    return refusal;
  }
  if (!walk.ok) return std::nullopt;
  resolved = walk.resolved();
  if (!make && !walk.missing.empty()) return std::nullopt;
  int error = 0;
  struct stat st {};
  UniqueFd folder = make_walked(walk, 0777, error, st);
  if (!folder) return raced(kLibraryFolder, library, error, st);
  if (others_may_write(folder.get(), st)) {
    const mode_t narrowed = st.st_mode & 07777 & ~mode_t{022};
    if (::fchmod(folder.get(), narrowed) == 0) {
      std::string line = "  项目库 " + lossy_utf8(resolved.string()) + " 原来别的用户也能写入（权限 " +
                         mode_text(st.st_mode) + "），已改为只有你能写入（" + mode_text(narrowed) +
                         "）\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  if (opened != nullptr) {
    // The folder checked and made is the library from now on, named as the system names it.
    if (fs::path named = path_of_open(folder.get()); !named.empty()) resolved = std::move(named);
    *opened = std::move(folder);
  }
  return std::nullopt;
}

bool others_may_write(int fd, const struct stat& st) {
  return others_may_write_item(fd, nullptr, st);
}

std::optional<std::string> not_own_alone(int fd, const fs::path& shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return lossy_utf8(shown.string()) + " 查看不了：" +
           std::error_code(errno, std::system_category()).message();
  }
  if (S_ISLNK(st.st_mode)) return link_text(shown);
  if (st.st_uid != ::geteuid()) {
    return lossy_utf8(shown.string()) + " 属于另一个用户 " + user_text(st.st_uid) + "，不是你的";
  }
  if (others_may_write(fd, st)) {
    return lossy_utf8(shown.string()) + " 别的用户也能写入（权限 " + mode_text(st.st_mode) +
           " 或 ACL）";
  }
  return std::nullopt;
}

namespace {

// Why the item open as `fd` (named `shown`) fails `rule`; a folder or file of this user's that
// others may write is narrowed first under OwnRule::Narrow.
std::optional<std::string> fails_rule(int fd, const fs::path& shown, OwnRule rule) {
  if (rule == OwnRule::Alone) return not_own_alone(fd, shown);
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
    return not_own_alone(fd, shown);
  }
  if (rule == OwnRule::Owner) return std::nullopt;
  if (others_may_write(fd, st)) (void)::fchmod(fd, st.st_mode & 07755);
  return not_own_alone(fd, shown);
}

}  // namespace

OwnItem open_own_at(int root, const fs::path& shown, std::string_view rel, int flags,
                    OwnRule rule) {
  OwnItem item;
  std::vector<std::string> names;
  for (const fs::path& part : fs::path(rel)) {
    const std::string& name = part.native();
    if (!name.empty() && name != "." && name != "/") names.push_back(name);
  }
  UniqueFd level;
  int at = root;
  fs::path named = shown;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    named /= name;
    if (name == "..") {
      item.problem = lossy_utf8(named.string()) + " 走出了 " + lossy_utf8(shown.string());
      return item;
    }
    const bool last = i + 1 == names.size();
    // A link is opened itself (O_PATH) so that the answer can say it is one.
    UniqueFd next(::openat(at, name.c_str(), (last ? flags : O_PATH) | O_NOFOLLOW | O_CLOEXEC));
    if (!next && last && (errno == ELOOP || errno == ENOTDIR || errno == EISDIR)) {
      const int error = errno;
      next = UniqueFd(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        item.problem = not_own_alone(next.get(), named);
        if (!item.problem) {
          item.problem = lossy_utf8(named.string()) + "：" +
                         std::error_code(error, std::system_category()).message();
        }
        return item;
      }
    }
    if (!next) return item;  // not there: nothing of it is used
    if (std::optional<std::string> problem =
            fails_rule(next.get(), named, last ? rule : OwnRule::Alone)) {
      item.problem = std::move(problem);
      return item;
    }
    level = std::move(next);
    at = level.get();
  }
  if (names.empty()) {
    item.fd = UniqueFd(::openat(root, ".", flags | O_CLOEXEC));
    return item;
  }
  item.fd = std::move(level);
  return item;
}

OwnItem open_own(const fs::path& root, std::string_view rel, int flags, OwnRule rule) {
  OwnItem item;
  UniqueFd base(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!base) return item;
  if ((item.problem = not_own_alone(base.get(), root))) return item;
  return open_own_at(base.get(), root, rel, flags, rule);
}

bool library_overlaps_data_folder(const fs::path& candidate, int opened) {
  UniqueFd data = data_folder_descriptor();
  struct stat data_st;
  if (!data || ::fstat(data.get(), &data_st) != 0) return true;
  std::error_code ec;
  const fs::path path = fs::weakly_canonical(candidate, ec);
  if (ec || !path.is_absolute()) return true;
  // Every level of the candidate, from "/" down, opened without following a link (the path is
  // resolved: a link met now was put there meanwhile) and compared with the data folder.
  UniqueFd level(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!level) return true;
  bool whole = true;  // every level of the candidate is there
  for (const fs::path& part : path.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    struct stat st;
    if (::fstat(level.get(), &st) != 0) return true;
    // Inside the data folder only its own library "quires" may follow.
    if (same_item(st, data_st) && name != "quires") return true;
    // Opened whatever it is: a link is opened itself, so that it is told from a file.
    UniqueFd next(::openat(level.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // Nothing there yet: nothing below it is the data folder or holds it.
      if (errno == ENOENT) {
        whole = false;
        break;
      }
      return true;
    }
    struct stat found;
    if (::fstat(next.get(), &found) != 0 || S_ISLNK(found.st_mode)) return true;
    if (!S_ISDIR(found.st_mode)) {
      // A file in the way: nothing can be below it.
      whole = false;
      break;
    }
    level = std::move(next);
  }
  if (!whole) return false;
  struct stat st;
  if (::fstat(level.get(), &st) != 0) return true;
  if (opened >= 0) {
    struct stat made;
    if (::fstat(opened, &made) != 0 || !same_item(made, st)) return true;
  }
  // The data folder itself, or a folder holding it.
  return is_or_holds(data.get(), st);
}

std::optional<std::string> not_own_alone_levels(const fs::path& base, std::string_view rel) {
  return open_own(base, rel, O_PATH).problem;
}

fs::path default_library() {
  if (std::getenv("QUOR_HOME") != nullptr) return data_dir() / "quires";
  if (std::optional<fs::path> home = home_dir()) return *home / "Documents" / "Quor";
  return data_dir() / "quires";
}

}  // namespace quor
