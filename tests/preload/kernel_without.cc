// A library preloaded (LD_PRELOAD) into the service and its children to run them as on a kernel
// without some features, chosen by QUOR_TEST_KERNEL_WITHOUT, a list separated by commas:
// "landlock" (landlock_create_ruleset answers ENOSYS, as on a kernel built or booted without
// Landlock) and "userns" (unshare with CLONE_NEWUSER answers EPERM, as where unprivileged user
// namespaces are turned off). Everything else goes to the C library.
//
// QUOR_TEST_REFUSE, a list separated by commas too, makes one call fail with EPERM in some
// processes while the kernel has it, as a kernel or a security module that refuses it would:
// "chroot@<kind>", "landlock@<kind>" (landlock_restrict_self) and "seccomp@<kind>" in the
// unpacking children of that kind (project, template, snapshot, remove: the argument after
// --quor-unpack-child); "landlock" (landlock_restrict_self) in every process; "unshare"
// (unshare with CLONE_NEWUSER) in every process once one has succeeded in this process or a
// process it forked (the service's probe of user namespaces). "probe" and "probe@<kind>" are
// the exception: they make the making of a FIFO (mknodat, the Landlock wall's probe) fail with
// EEXIST, as a name planted there would, in every process or in the children of that kind;
// "probe:<error>" and "probe@<kind>:<error>" make it fail with that error instead, named as
// <errno.h> names it (EPERM, EROFS, EACCES, ENOSPC, EDQUOT, EIO, EEXIST), as a security module
// or a file system would refuse it. A process given an error of another name ends at its start,
// with a line that says so.
//
// QUOR_TEST_PRETEND, a list of the same form, makes a call that puts up a wall answer 0 and do
// nothing, as a wrapper or a kernel that only claims to would: "landlock@<kind>" and "landlock"
// (landlock_restrict_self) as above, "seccomp@<kind>" (the seccomp system call that installs a
// filter); "seccomp-mode@<kind>" makes prctl(PR_GET_SECCOMP) answer 2, the filter's mode, whatever
// the mode is.
//
// QUOR_TEST_STOP_RENAME, "<text>#<n>", stops the service (the quor-server process that is no
// unpacking child) with SIGSTOP just before its n-th rename, renameat or renameat2 whose new name
// contains <text>: a test that waits for the stop can then kill it at that very point.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

using SyscallFunction = long (*)(long, ...);
using UnshareFunction = int (*)(int);
using ChrootFunction = int (*)(const char*);
using PrctlFunction = int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long);
using RenameFunction = int (*)(const char*, const char*);
using RenameatFunction = int (*)(int, const char*, int, const char*);
using Renameat2Function = int (*)(int, const char*, int, const char*, unsigned);
using MknodatFunction = int (*)(int, const char*, mode_t, dev_t);

SyscallFunction real_syscall = nullptr;
UnshareFunction real_unshare = nullptr;
ChrootFunction real_chroot = nullptr;
PrctlFunction real_prctl = nullptr;
RenameFunction real_rename = nullptr;
RenameatFunction real_renameat = nullptr;
Renameat2Function real_renameat2 = nullptr;
MknodatFunction real_mknodat = nullptr;
char stop_text[256] = "";
long stop_at = 0;
std::atomic<long> stop_seen{0};
bool without_landlock = false;
bool without_user_namespaces = false;
bool refuse_chroot = false;
bool refuse_restrict = false;
bool refuse_seccomp = false;
bool refuse_unshare_after_one = false;
int refuse_probe = 0;  // the errno with which the making of a FIFO fails, or 0
bool pretend_restrict = false;
bool pretend_seccomp = false;
bool pretend_filter_mode = false;
// User namespaces made by this process and the processes it forked: shared across fork.
std::atomic<int>* namespaces_made = nullptr;

bool listed(const char* list, const char* name) {
  const size_t length = std::strlen(name);
  for (const char* at = list; at != nullptr && *at != '\0';) {
    const char* end = std::strchr(at, ',');
    const size_t size = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
    if (size == length && std::strncmp(at, name, length) == 0) return true;
    at = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

// The errno named `name` among those a refused probe may answer; 0 for any other name.
int errno_named(const std::string& name) {
  static const struct {
    const char* name;
    int value;
  } kErrors[] = {{"EPERM", EPERM},   {"EROFS", EROFS}, {"EACCES", EACCES}, {"ENOSPC", ENOSPC},
                 {"EDQUOT", EDQUOT}, {"EIO", EIO},     {"EEXIST", EEXIST}};
  for (const auto& error : kErrors) {
    if (name == error.name) return error.value;
  }
  return 0;
}

// The errno with which the entries "probe", "probe:<error>", "probe@<kind>" and
// "probe@<kind>:<error>" of `list` refuse the making of a FIFO in a process of the kind `kind`
// ("" for a process that is no unpacking child): EEXIST without an error; 0 when no entry
// applies. Ends the process when an entry names an error it does not know.
int probe_refusal(const char* list, const std::string& kind) {
  int refusal = 0;
  for (const char* at = list; at != nullptr && *at != '\0';) {
    const char* end = std::strchr(at, ',');
    const std::string entry(at, end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at));
    at = end != nullptr ? end + 1 : nullptr;
    const size_t colon = entry.find(':');
    const std::string call = entry.substr(0, colon);
    if (call != "probe" && (kind.empty() || call != "probe@" + kind)) continue;
    if (colon == std::string::npos) {
      refusal = EEXIST;
      continue;
    }
    refusal = errno_named(entry.substr(colon + 1));
    if (refusal == 0) {
      const std::string line = "kernel_without: QUOR_TEST_REFUSE names an unknown error: " +
                               entry + "\n";
      ssize_t ignored = ::write(2, line.data(), line.size());
      (void)ignored;
      ::_exit(99);
    }
  }
  return refusal;
}

// Resolved once, when the library is loaded, so that a child between fork and exec calls no
// dlsym.
// The kind of unpacking child this process is ("" for any other process).
std::string child_kind() {
  int fd = ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return "";
  const std::string line(buffer, static_cast<size_t>(n));
  const size_t first = line.find('\0');
  if (first == std::string::npos) return "";
  const size_t second = line.find('\0', first + 1);
  if (second == std::string::npos || line.substr(first + 1, second - first - 1) !=
                                         "--quor-unpack-child") {
    return "";
  }
  return line.substr(second + 1, line.find('\0', second + 1) - second - 1);
}

__attribute__((constructor)) void resolve() {
  real_syscall = reinterpret_cast<SyscallFunction>(::dlsym(RTLD_NEXT, "syscall"));
  real_unshare = reinterpret_cast<UnshareFunction>(::dlsym(RTLD_NEXT, "unshare"));
  real_chroot = reinterpret_cast<ChrootFunction>(::dlsym(RTLD_NEXT, "chroot"));
  real_prctl = reinterpret_cast<PrctlFunction>(::dlsym(RTLD_NEXT, "prctl"));
  real_rename = reinterpret_cast<RenameFunction>(::dlsym(RTLD_NEXT, "rename"));
  real_renameat = reinterpret_cast<RenameatFunction>(::dlsym(RTLD_NEXT, "renameat"));
  real_renameat2 = reinterpret_cast<Renameat2Function>(::dlsym(RTLD_NEXT, "renameat2"));
  real_mknodat = reinterpret_cast<MknodatFunction>(::dlsym(RTLD_NEXT, "mknodat"));
  const char* without = std::getenv("QUOR_TEST_KERNEL_WITHOUT");
  without_landlock = listed(without, "landlock");
  without_user_namespaces = listed(without, "userns");
  const char* refuse = std::getenv("QUOR_TEST_REFUSE");
  const std::string kind = child_kind();
  auto in_kind = [&](const char* list, const std::string& call) {
    return !kind.empty() && listed(list, (call + "@" + kind).c_str());
  };
  refuse_chroot = in_kind(refuse, "chroot");
  refuse_restrict = listed(refuse, "landlock") || in_kind(refuse, "landlock");
  refuse_seccomp = in_kind(refuse, "seccomp");
  refuse_probe = probe_refusal(refuse, kind);
  const char* pretend = std::getenv("QUOR_TEST_PRETEND");
  pretend_restrict = listed(pretend, "landlock") || in_kind(pretend, "landlock");
  pretend_seccomp = in_kind(pretend, "seccomp");
  pretend_filter_mode = in_kind(pretend, "seccomp-mode");
  refuse_unshare_after_one = listed(refuse, "unshare");
  const char* stop = std::getenv("QUOR_TEST_STOP_RENAME");
  const char* mark = stop != nullptr ? std::strrchr(stop, '#') : nullptr;
  if (mark != nullptr && kind.empty() && static_cast<size_t>(mark - stop) < sizeof stop_text &&
      std::strcmp(program_invocation_short_name, "quor-server") == 0) {
    std::memcpy(stop_text, stop, static_cast<size_t>(mark - stop));
    stop_text[mark - stop] = '\0';
    stop_at = std::atol(mark + 1);
  }
  if (refuse_unshare_after_one && namespaces_made == nullptr) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) namespaces_made = new (shared) std::atomic<int>(0);
  }
}

}  // namespace

extern "C" long syscall(long number, ...) {
  va_list list;
  va_start(list, number);
  long a[6];
  for (long& argument : a) argument = va_arg(list, long);
  va_end(list);
  if (without_landlock && (number == SYS_landlock_create_ruleset ||
                           number == SYS_landlock_add_rule ||
                           number == SYS_landlock_restrict_self)) {
    errno = ENOSYS;
    return -1;
  }
  if ((refuse_restrict && number == SYS_landlock_restrict_self) ||
      (refuse_seccomp && number == SYS_seccomp)) {
    errno = EPERM;
    return -1;
  }
  if ((pretend_restrict && number == SYS_landlock_restrict_self) ||
      (pretend_seccomp && number == SYS_seccomp && a[0] == SECCOMP_SET_MODE_FILTER)) {
    return 0;
  }
  if (real_syscall == nullptr) resolve();  // called by another library's constructor first
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int unshare(int flags) {
  if (without_user_namespaces && (flags & CLONE_NEWUSER) != 0) {
    errno = EPERM;
    return -1;
  }
  if (refuse_unshare_after_one && (flags & CLONE_NEWUSER) != 0 && namespaces_made != nullptr &&
      namespaces_made->load() > 0) {
    errno = EPERM;
    return -1;
  }
  if (real_unshare == nullptr) resolve();
  const int made = real_unshare(flags);
  if (made == 0 && (flags & CLONE_NEWUSER) != 0 && namespaces_made != nullptr) ++*namespaces_made;
  return made;
}

extern "C" int chroot(const char* path) {
  if (refuse_chroot) {
    errno = EPERM;
    return -1;
  }
  if (real_chroot == nullptr) resolve();
  return real_chroot(path);
}

extern "C" int prctl(int option, ...) {
  va_list list;
  va_start(list, option);
  unsigned long a[4];
  for (unsigned long& argument : a) argument = va_arg(list, unsigned long);
  va_end(list);
  if (pretend_filter_mode && option == PR_GET_SECCOMP) return SECCOMP_MODE_FILTER;
  if (real_prctl == nullptr) resolve();
  return real_prctl(option, a[0], a[1], a[2], a[3]);
}

extern "C" int mknodat(int dir, const char* name, mode_t mode, dev_t device) {
  if (refuse_probe != 0 && S_ISFIFO(mode)) {
    errno = refuse_probe;
    return -1;
  }
  if (real_mknodat == nullptr) resolve();
  return real_mknodat(dir, name, mode, device);
}

namespace {

// Stops the process before the rename to `to` that QUOR_TEST_STOP_RENAME names.
void stop_before_rename(const char* to) {
  if (stop_at <= 0 || to == nullptr || std::strstr(to, stop_text) == nullptr) return;
  if (++stop_seen == stop_at) ::raise(SIGSTOP);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  if (real_rename == nullptr) resolve();
  stop_before_rename(to);
  return real_rename(from, to);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (real_renameat == nullptr) resolve();
  stop_before_rename(to);
  return real_renameat(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned flags) {
  if (real_renameat2 == nullptr) resolve();
  stop_before_rename(to);
  return real_renameat2(from_dir, from, to_dir, to, flags);
}
