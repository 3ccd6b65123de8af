// A library preloaded (LD_PRELOAD) into the service and its children to run them as on a kernel
// without some features, chosen by QUOR_TEST_KERNEL_WITHOUT, a list separated by commas:
// "landlock" (landlock_create_ruleset answers ENOSYS, as on a kernel built or booted without
// Landlock) and "userns" (unshare with CLONE_NEWUSER answers EPERM, as where unprivileged user
// namespaces are turned off). Everything else goes to the C library.
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using SyscallFunction = long (*)(long, ...);
using UnshareFunction = int (*)(int);

SyscallFunction real_syscall = nullptr;
UnshareFunction real_unshare = nullptr;
bool without_landlock = false;
bool without_user_namespaces = false;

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

// Resolved once, when the library is loaded, so that a child between fork and exec calls no
// dlsym.
__attribute__((constructor)) void resolve() {
  real_syscall = reinterpret_cast<SyscallFunction>(::dlsym(RTLD_NEXT, "syscall"));
  real_unshare = reinterpret_cast<UnshareFunction>(::dlsym(RTLD_NEXT, "unshare"));
  const char* without = std::getenv("QUOR_TEST_KERNEL_WITHOUT");
  without_landlock = listed(without, "landlock");
  without_user_namespaces = listed(without, "userns");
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
  if (real_syscall == nullptr) resolve();  // called by another library's constructor first
  return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" int unshare(int flags) {
  if (without_user_namespaces && (flags & CLONE_NEWUSER) != 0) {
    errno = EPERM;
    return -1;
  }
  if (real_unshare == nullptr) resolve();
  return real_unshare(flags);
}
