#include "core/seccomp.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace quor {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
// x32 system calls reach the same kernel entry with this bit set in their number.
constexpr uint32_t kX32Bit = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "allow_only_child_calls: no seccomp architecture for this build"
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kAbsent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

// Which children a call is allowed to.
enum class For : uint8_t { kBoth, kUnpacking };

// Stands, among the allowed values of an argument, for this process's id.
constexpr uint32_t kOwnId = 0xFFFFFFFF;
// The flags of clone that make a new namespace (CLONE_NEWTIME lies in clone's signal byte).
constexpr uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC |
                                     CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// One allowed system call. With an argument named, the call is allowed only when the low 32
// bits of that argument (every argument checked here is an int or a flag word), masked with
// `mask`, are one of `values`.
struct Rule {
  long nr;
  For to = For::kBoth;
  int arg = -1;  // -1: any arguments
  uint32_t mask = ~0U;
  uint32_t values[6] = {};
  int count = 0;
};

constexpr Rule call(long nr, For to = For::kBoth) { return Rule{nr, to}; }

constexpr Rule call_if(long nr, int arg, uint32_t mask, std::initializer_list<uint32_t> values) {
  Rule rule{nr, For::kBoth, arg, mask};
  for (uint32_t value : values) rule.values[rule.count++] = value;
  return rule;
}

// Everything a child may do; every other call fails with EPERM (clone3 with ENOSYS). The most
// frequent calls come first, since the filter looks the number up row by row.
constexpr Rule kAllowed[] = {
    // its descriptors
    call(__NR_read),
    call(__NR_write),
    call(__NR_pread64),
    call(__NR_pwrite64),
    call(__NR_readv),
    call(__NR_writev),
    call(__NR_lseek),
    call(__NR_close),
    call(__NR_dup),
    call(__NR_dup3),
    call_if(__NR_fcntl, 1, ~0U,
            {F_GETFD, F_SETFD, F_GETFL, F_SETFL, F_DUPFD, F_DUPFD_CLOEXEC}),  // no owner, no signal
    call(__NR_ftruncate),
    call(__NR_fsync),
    // files and folders, wherever Landlock and the openat2 helpers let it
    call(__NR_openat),
    call(__NR_openat2),
    call(__NR_newfstatat),
    call(__NR_fstat),
    call(__NR_statx),
    call(__NR_getdents64),
    call(__NR_faccessat),
    call(__NR_faccessat2),
    call(__NR_readlinkat),
    call(__NR_mkdirat, For::kUnpacking),
    call(__NR_unlinkat),  // the removal child's work; the readers' archived marker and debris
    call(__NR_chdir),
    call(__NR_fchdir),
    call(__NR_getcwd),
    // memory
    call(__NR_brk),
    call(__NR_mmap),
    call(__NR_munmap),
    call(__NR_mremap),
    call(__NR_mprotect),
    call(__NR_madvise),
    // threads of this process, and their waits
    call_if(__NR_clone, 0, CLONE_THREAD | kNamespaceFlags, {CLONE_THREAD}),
    call(__NR_futex),
    call(__NR_set_robust_list),
    call(__NR_rseq),
    call(__NR_set_tid_address),
    call(__NR_sched_yield),
    call(__NR_sched_getaffinity),
    call(__NR_getpid),
    call(__NR_gettid),
    call(__NR_exit),
    call(__NR_exit_group),
    // signals: handling them, and sending them to itself only (abort)
    call(__NR_rt_sigaction),
    call(__NR_rt_sigprocmask),
    call(__NR_rt_sigreturn),
    call(__NR_sigaltstack),
    call(__NR_restart_syscall),
    call_if(__NR_kill, 0, ~0U, {kOwnId}),
    call_if(__NR_tgkill, 0, ~0U, {kOwnId}),
    // time
    call(__NR_clock_gettime),
    call(__NR_clock_getres),
    call(__NR_gettimeofday),
    call(__NR_nanosleep),
    call(__NR_clock_nanosleep),
    // what it may learn of itself
    call(__NR_getuid),
    call(__NR_geteuid),
    call(__NR_getgid),
    call(__NR_getegid),
    call(__NR_getrandom),
    call(__NR_sysinfo),
    call_if(__NR_getpriority, 1, ~0U, {0}),  // who 0: itself
    call_if(__NR_ioprio_get, 1, ~0U, {0}),
    call_if(__NR_prctl, 0, ~0U, {PR_GET_SECCOMP}),  // that this filter is in force
#if defined(__x86_64__)
    // the older calls of the same kinds that x86-64 still has
    call(__NR_open),
    call(__NR_stat),
    call(__NR_lstat),
    call(__NR_access),
    call(__NR_readlink),
    call(__NR_dup2),
    call(__NR_getdents),
    call(__NR_mkdir, For::kUnpacking),
    call(__NR_unlink),
    call(__NR_time),
#endif
};

// The call that proves the list in force: refused to both children, and harmless where it is
// allowed.
constexpr long kRefusedProbe = __NR_getppid;

constexpr bool listed(long nr) {
  for (const Rule& rule : kAllowed) {
    if (rule.nr == nr) return true;
  }
  return false;
}
static_assert(!listed(kRefusedProbe), "the filter's probe must be a call the filter refuses");

// The low 32 bits of argument `arg`, where the machine keeps them.
uint32_t argument_low(int arg) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * arg);
#else
  return static_cast<uint32_t>(offsetof(struct seccomp_data, args) + 8 * arg + 4);
#endif
}

bool allowed_to(const Rule& rule, ChildCalls calls) {
  switch (rule.to) {
    case For::kBoth:
      return true;
    case For::kUnpacking:
      return calls == ChildCalls::kUnpacking;
  }
  return false;
}

// The program: the architecture first, then the number, row by row; a row with an argument
// check returns its own verdict, so the number is still loaded when the next row compares it.
std::vector<sock_filter> filter_program(ChildCalls calls) {
  const uint32_t own_id = static_cast<uint32_t>(::getpid());
  std::vector<sock_filter> program;
  auto put = [&](uint16_t code, uint32_t k) { program.push_back(BPF_STMT(code, k)); };
  auto jump = [&](uint32_t k, uint8_t if_true, uint8_t if_false) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, if_true, if_false));
  };
  put(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
  jump(kArch, 1, 0);
  put(BPF_RET | BPF_K, kKill);
  put(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
  program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1));
  put(BPF_RET | BPF_K, kKill);
#endif
  for (const Rule& rule : kAllowed) {
    if (!allowed_to(rule, calls)) continue;
    const uint32_t nr = static_cast<uint32_t>(rule.nr);
    if (rule.arg < 0) {
      jump(nr, 0, 1);
      put(BPF_RET | BPF_K, kAllow);
      continue;
    }
    const bool masked = rule.mask != ~0U;
    // The load, the mask, one comparison a value, and the two verdicts.
    jump(nr, 0, static_cast<uint8_t>(1 + (masked ? 1 : 0) + rule.count + 2));
    put(BPF_LD | BPF_W | BPF_ABS, argument_low(rule.arg));
    if (masked) put(BPF_ALU | BPF_AND | BPF_K, rule.mask);
    for (int i = 0; i < rule.count; ++i) {
      const uint32_t value = rule.values[i] == kOwnId ? own_id : rule.values[i];
      jump(value, static_cast<uint8_t>(rule.count - i), 0);  // to the allowing verdict
    }
    put(BPF_RET | BPF_K, kRefuse);
    put(BPF_RET | BPF_K, kAllow);
  }
  jump(static_cast<uint32_t>(__NR_clone3), 0, 1);
  put(BPF_RET | BPF_K, kAbsent);
  put(BPF_RET | BPF_K, kRefuse);
  return program;
}

}  // namespace

int allow_only_child_calls(ChildCalls calls) {
  std::vector<sock_filter> program = filter_program(calls);
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // TSYNC: any thread already running gets the filter too, or nothing is put in force.
  long synced = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
  if (synced < 0) return errno;
  if (synced > 0) return ESRCH;  // the thread that could not take it
  return 0;
}

std::optional<std::string> child_calls_not_in_force() {
  const int mode = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0);
  if (mode != SECCOMP_MODE_FILTER) {
    return "the kernel says its mode is " + std::to_string(mode) + ", not the filter's";
  }
  errno = 0;
  const long refused = ::syscall(kRefusedProbe);
  if (refused >= 0) return "getppid, which it refuses, was allowed";
  if (errno != EPERM) return std::string("getppid failed otherwise: ") + std::strerror(errno);
  return std::nullopt;
}

}  // namespace quor
