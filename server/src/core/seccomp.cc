#include "core/seccomp.h"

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
#error "refuse_new_processes: no seccomp architecture for this build"
#endif

// The low 32 bits of the first argument (clone's flags), where the machine keeps them.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr uint32_t kFirstArgLow = offsetof(struct seccomp_data, args[0]);
#else
constexpr uint32_t kFirstArgLow = offsetof(struct seccomp_data, args[0]) + 4;
#endif

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr uint32_t kAbsent = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

sock_filter statement(uint16_t code, uint32_t k) { return BPF_STMT(code, k); }

// The system calls refused outright.
constexpr long kRefused[] = {
#ifdef __NR_fork
    __NR_fork,
#endif
#ifdef __NR_vfork
    __NR_vfork,
#endif
    __NR_execve, __NR_execveat,
};

// The program: the architecture first, then the number; clone is allowed only with CLONE_THREAD,
// which makes a thread of this process (the kernel wants CLONE_SIGHAND and CLONE_VM with it).
std::vector<sock_filter> filter_program() {
  std::vector<sock_filter> program;
  auto jump = [&](uint16_t code, uint32_t k, uint8_t if_true, uint8_t if_false) {
    program.push_back(BPF_JUMP(code, k, if_true, if_false));
  };
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  program.push_back(statement(BPF_RET | BPF_K, kKill));
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
#if defined(__x86_64__)
  jump(BPF_JMP | BPF_JGE | BPF_K, kX32Bit, 0, 1);
  program.push_back(statement(BPF_RET | BPF_K, kKill));
#endif
  for (long nr : kRefused) {
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    program.push_back(statement(BPF_RET | BPF_K, kRefuse));
  }
  jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(__NR_clone3), 0, 1);
  program.push_back(statement(BPF_RET | BPF_K, kAbsent));
  jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(__NR_clone), 1, 0);
  program.push_back(statement(BPF_RET | BPF_K, kAllow));
  program.push_back(statement(BPF_LD | BPF_W | BPF_ABS, kFirstArgLow));
  jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1);
  program.push_back(statement(BPF_RET | BPF_K, kAllow));
  program.push_back(statement(BPF_RET | BPF_K, kRefuse));
  return program;
}

}  // namespace

int refuse_new_processes() {
  std::vector<sock_filter> program = filter_program();
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // TSYNC: any thread already running gets the filter too, or nothing is put in force.
  long synced = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
  if (synced < 0) return errno;
  if (synced > 0) return ESRCH;  // the thread that could not take it
  return 0;
}

}  // namespace quor
