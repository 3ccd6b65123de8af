#include "core/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "core/runner.h"

namespace quor {

namespace {

// Rights newer than the system headers may know.
constexpr uint64_t kAccessRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t kAccessTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t kAccessIoctlDev = 1ULL << 15;  // ABI 5
constexpr uint32_t kCreateVersion = 1U << 0;      // LANDLOCK_CREATE_RULESET_VERSION
constexpr uint64_t kNetBindTcp = 1ULL << 0;       // LANDLOCK_ACCESS_NET_BIND_TCP, ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1;    // LANDLOCK_ACCESS_NET_CONNECT_TCP, ABI 4
constexpr uint64_t kScopeAbstractUnix = 1ULL << 0;  // LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET, ABI 6
constexpr uint64_t kScopeSignal = 1ULL << 1;        // LANDLOCK_SCOPE_SIGNAL, ABI 6

// The ruleset's attributes as ABI 6 knows them; the system headers may hold fewer members.
struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;  // ABI 4
  uint64_t scoped;              // ABI 6
};

constexpr uint64_t kReadAccess =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights that apply to a file itself rather than to a folder's entries.
constexpr uint64_t kFileAccess = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                 LANDLOCK_ACCESS_FS_READ_FILE | kAccessTruncate | kAccessIoctlDev;

// Every write right the ABI knows: all of them are handled, so a right not granted beneath a
// writable folder is refused everywhere.
uint64_t write_access(int abi) {
  uint64_t access = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                    LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) access |= kAccessRefer;
  if (abi >= 3) access |= kAccessTruncate;
  if (abi >= 5) access |= kAccessIoctlDev;
  return access;
}

// The rights of making FIFOs, sockets and device nodes: handled by every ruleset and granted
// nowhere, so that a FIFO made anywhere proves the ruleset in force by its refusal.
constexpr uint64_t kMakeSpecial = LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                                  LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;

// The write rights granted beneath the writable folders.
uint64_t granted_writes(int abi, WriteRights rights) {
  constexpr uint64_t kRemove = LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE;
  switch (rights) {
    case WriteRights::kFilesFoldersAndLinks:
      return write_access(abi) & ~kMakeSpecial;
    case WriteRights::kFilesAndFolders:
      // No links (REFER), FIFOs, sockets, device nodes or device ioctls.
      return kRemove | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_DIR |
             LANDLOCK_ACCESS_FS_MAKE_REG | (abi >= 3 ? kAccessTruncate : 0);
  }
  return 0;
}

Fail confine_fail(const std::error_code& error, const std::string& what) {
  return add_detail(new_fail("run.confineFailed", "无法限制程序的文件访问: " + what), error);
}

std::error_code last_error() { return {errno, std::generic_category()}; }

// Whether this user may make entries in the folder open as `fd`, as the system's own permission
// check answers it: a folder it may not write to would refuse the probe with EACCES whether or
// not a ruleset is in force.
bool may_write_in(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A name of 32 random hexadecimal digits for a probe, from the kernel's generator.
std::optional<std::string> random_probe_name() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = ".quor-wall-probe-";
  for (unsigned char byte : bytes) {
    name += kDigits[byte >> 4];
    name += kDigits[byte & 15];
  }
  return name;
}

// Tries to make the FIFO `name` in the folder open as `folder`, and removes it again when that
// worked: 0 then, else the errno. Async-signal-safe.
int try_probe_fifo(int folder, const char* name) {
  if (::mknodat(folder, name, S_IFIFO | 0600, 0) != 0) return errno;
  ::unlinkat(folder, name, 0);
  return 0;
}

}  // namespace

std::string landlock_not_in_force(const LandlockInForce& applied) {
  if (applied.error != 0) return std::strerror(applied.error);
  if (applied.probe_error == 0) return "a FIFO, which no folder lets it make, was made";
  return std::string("a FIFO, which no folder lets it make, failed otherwise: ") +
         std::strerror(applied.probe_error);
}

int landlock_abi() {
  static const int abi = [] {
    long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateVersion);
    return version > 0 ? static_cast<int>(version) : 0;
  }();
  return abi;
}

int landlock_isolate_self() {
  const int abi = landlock_abi();
  if (abi < 4) return 0;
  RulesetAttr attr{};
  attr.handled_access_net = kNetBindTcp | kNetConnectTcp;  // and no rule allows either
  if (abi >= 6) attr.scoped = kScopeAbstractUnix | kScopeSignal;
  const size_t size = abi >= 6 ? sizeof attr : offsetof(RulesetAttr, scoped);
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0));
  if (fd < 0) return errno;
  int error = 0;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_landlock_restrict_self, fd, 0) != 0) {
    error = errno;
  }
  ::close(fd);
  return error;
}

void LandlockRuleset::take(LandlockRuleset& other) noexcept {
  fd_ = other.fd_;
  probe_folder_ = other.probe_folder_;
  std::memcpy(probe_name_, other.probe_name_, sizeof probe_name_);
  other.fd_ = -1;
  other.probe_folder_ = -1;
}

LandlockRuleset& LandlockRuleset::operator=(LandlockRuleset&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    if (probe_folder_ >= 0) ::close(probe_folder_);
    take(other);
  }
  return *this;
}

LandlockRuleset::~LandlockRuleset() {
  if (fd_ >= 0) ::close(fd_);
  if (probe_folder_ >= 0) ::close(probe_folder_);
}

LandlockInForce LandlockRuleset::restrict_self() const noexcept {
  LandlockInForce applied;
  if (fd_ < 0 || probe_folder_ < 0) {
    applied.error = EBADF;
  } else if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
             ::syscall(SYS_landlock_restrict_self, fd_, 0) != 0) {
    applied.error = errno;
  } else {
    applied.probe_error = try_probe_fifo(probe_folder_, probe_name_);
  }
  return applied;
}

Result<LandlockRuleset> build_landlock_ruleset(const Confinement& confinement) {
  const int abi = landlock_abi();
  if (abi <= 0) return confine_fail({ENOSYS, std::generic_category()}, "内核不支持 Landlock");
  const uint64_t writes = write_access(abi);
  const bool reads = !confinement.read_beneath.empty();
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = writes | (reads ? kReadAccess : 0);
  LandlockRuleset ruleset;
  ruleset.fd_ = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0));
  if (ruleset.fd_ < 0) return confine_fail(last_error(), "规则集");

  // Adds the rule for the folder or file open as `fd` (`name` for the error text); the first
  // writable folder that this user may write to becomes the probe's.
  auto add_fd = [&](int fd, uint64_t access, const std::string& name) -> Status {
    struct stat info;
    const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    if (!folder) access &= kFileAccess;
    if (folder && (access & writes) != 0 && ruleset.probe_folder_ < 0 && may_write_in(fd)) {
      ruleset.probe_folder_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (ruleset.probe_folder_ < 0) return confine_fail(last_error(), name);
    }
    landlock_path_beneath_attr rule{};
    rule.allowed_access = access & attr.handled_access_fs;
    rule.parent_fd = fd;
    long added = rule.allowed_access == 0
                     ? 0
                     : ::syscall(SYS_landlock_add_rule, ruleset.fd_, LANDLOCK_RULE_PATH_BENEATH,
                                 &rule, 0);
    if (added != 0) return confine_fail(last_error(), name);
    return Ok{};
  };
  auto add = [&](const std::filesystem::path& folder, uint64_t access) -> Status {
    int fd = ::open(folder.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Ok{};  // nothing there to allow
      return confine_fail(last_error(), folder.string());
    }
    Status added = add_fd(fd, access, folder.string());
    ::close(fd);
    return added;
  };
  const uint64_t write_rights =
      granted_writes(abi, confinement.rights) | (reads ? kReadAccess : 0);
  for (const auto& folder : confinement.write_beneath) {
    if (folder.empty()) continue;
    Status added = add(folder, write_rights);
    if (!added) return added.fail();
  }
  if (confinement.write_beneath_fd >= 0) {
    Status added = add_fd(confinement.write_beneath_fd, write_rights,
                          "fd " + std::to_string(confinement.write_beneath_fd));
    if (!added) return added.fail();
  }
  for (const auto& folder : confinement.read_beneath) {
    if (folder.empty()) continue;
    Status added = add(folder, kReadAccess);
    if (!added) return added.fail();
  }
  if (ruleset.probe_folder_ < 0) {
    return add_detail(
        new_fail("run.confineFailed", "无法限制程序的文件访问: 找不到验证规则用的文件夹"),
        "none of the folders it may write to is one this user may write to");
  }
  std::optional<std::string> name = random_probe_name();
  if (!name) return confine_fail(last_error(), "getrandom");
  std::memcpy(ruleset.probe_name_, name->c_str(), name->size() + 1);
  return ruleset;
}

}  // namespace quor
