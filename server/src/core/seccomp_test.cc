#include "core/seccomp.h"

#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/io_uring.h>
#include <linux/keyctl.h>
#include <linux/perf_event.h>
#include <linux/sched.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/landlock.h"
#include "test_support.h"

namespace quor {
namespace {

// What the attempt gave: "ok" when it succeeded (a process or program started), else the
// error's name.
std::string outcome(long result, int error) {
  if (result >= 0) return "ok";
  const char* name = ::strerrorname_np(error);
  return name != nullptr ? name : std::to_string(error);
}

// Runs `attempts` in a fork of this process once `confine` put its confinement in force (0),
// and returns what it wrote to the pipe it is given, or how the fork ended when it was killed;
// every process it starts ends at once.
std::string in_confined_fork(const std::function<int()>& confine,
                             const std::function<std::string()>& attempts) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string said = confine() == 0 ? attempts() : "not confined";
    ssize_t ignored = ::write(fds[1], said.data(), said.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) said += "killed by " + std::string(::sigabbrev_np(WTERMSIG(status)));
  return said;
}

std::string in_filtered_fork(ChildCalls calls, const std::function<std::string()>& attempts) {
  return in_confined_fork([calls] { return allow_only_child_calls(calls); }, attempts);
}

// Once the filter is in force, no process and no program starts, however it is asked for; clone3
// is absent so that a C library falls back to clone. Threads still start, and files are written.
TEST(ChildCalls, NoProcessOrProgramStartsThreadsDo) {
  for (ChildCalls calls : {ChildCalls::kUnpacking, ChildCalls::kRemoval}) {
    std::string said = in_filtered_fork(calls, [] {
      std::string out;
      auto note = [&](const char* what, long result) {
        if (result == 0) ::_exit(0);  // a child that started: it ends at once
        out += std::string(what) + " " + outcome(result, errno) + "\n";
      };
      note("fork", ::fork());  // the C library's fork is a clone
      note("fork call", ::syscall(SYS_fork));
      note("vfork", ::vfork());
      note("clone", ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
      clone_args args{};
      args.exit_signal = SIGCHLD;
      note("clone3", ::syscall(SYS_clone3, &args, sizeof args));
      char* argv[] = {const_cast<char*>("true"), nullptr};
      note("execve", ::execve("/bin/true", argv, environ));
      note("execveat", ::syscall(SYS_execveat, AT_FDCWD, "/bin/true", argv, environ, 0));
      bool ran = false;
      std::thread([&] { ran = true; }).join();
      out += ran ? "thread ran\n" : "thread did not run\n";
      return out;
    });
    EXPECT_EQ(said,
              "fork EPERM\nfork call EPERM\nvfork EPERM\nclone EPERM\nclone3 ENOSYS\n"
              "execve EPERM\nexecveat EPERM\n"
              "thread ran\n");
  }
}

// A listener of the test's own: a TCP one on loopback, a named and an abstract unix one.
struct Listener {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;

  explicit Listener(int family, const std::string& name = "") {
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      auto* un = reinterpret_cast<sockaddr_un*>(&address);
      un->sun_family = AF_UNIX;
      std::memcpy(un->sun_path, name.data(), name.size());  // a leading NUL: abstract
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 4);
    length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Listener() { ::close(fd); }

  // Connects the socket `socket` (made before any confinement) to it.
  long connect_from(int socket) const {
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), length);
  }
  // Whether anyone connected.
  bool reached() const {
    int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) ::close(accepted);
    return accepted >= 0;
  }
};

// A child that a reader's fault has taken over reaches nothing beyond its descriptors, its files
// and its threads: no socket of any family, not even one it holds already, no io_uring (which
// would open files and sockets past the filter), no namespace or mount, no signal, ptrace,
// memory or descriptor of another process, no keyring, BPF or perf, no owner for a descriptor's
// signals, no limits or priority of another process. Every row fails with EPERM for both kinds
// of child, and none of the test's listeners was reached. Signals to itself (abort) still go.
TEST(ChildCalls, ATakenOverChildReachesNothingOutside) {
  quor_test::TempDir dir;
  const std::string named = (dir.path / "named.sock").string();
  const std::string abstract = std::string(1, '\0') + "quor-test-" + std::to_string(::getpid());
  const Listener tcp(AF_INET), named_unix(AF_UNIX, named), abstract_unix(AF_UNIX, abstract);
  ASSERT_GE(tcp.fd, 0);
  const pid_t parent = ::getpid();
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  static int in_parent = 42;  // the same address in the fork
  for (ChildCalls calls : {ChildCalls::kUnpacking, ChildCalls::kRemoval}) {
    // Sockets that a taken-over child could have been handed, made before the filter.
    const int held_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int held_named = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int held_abstract = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::string said = in_filtered_fork(calls, [&] {
      struct Row {
        const char* name;
        std::function<long()> call;
      } rows[] = {
          {"socket inet", [] { return ::socket(AF_INET, SOCK_STREAM, 0); }},
          {"socket inet6", [] { return ::socket(AF_INET6, SOCK_DGRAM, 0); }},
          {"socket unix", [] { return ::socket(AF_UNIX, SOCK_STREAM, 0); }},
          {"socket netlink", [] { return ::socket(AF_NETLINK, SOCK_RAW, 0); }},
          {"socketpair", [] { int sv[2]; return ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv); }},
          {"connect tcp", [&] { return tcp.connect_from(held_tcp); }},
          {"connect named unix", [&] { return named_unix.connect_from(held_named); }},
          {"connect abstract unix", [&] { return abstract_unix.connect_from(held_abstract); }},
          {"io_uring_setup",
           [] { io_uring_params p{}; return ::syscall(__NR_io_uring_setup, 1, &p); }},
          {"io_uring_enter", [] { return ::syscall(__NR_io_uring_enter, 0, 0, 0, 0, nullptr, 0); }},
          {"io_uring_register",
           [] { return ::syscall(__NR_io_uring_register, 0, 0, nullptr, 0); }},
          {"unshare user", [] { return static_cast<long>(::unshare(CLONE_NEWUSER)); }},
          {"unshare net", [] { return static_cast<long>(::unshare(CLONE_NEWNET)); }},
          {"setns", [] { return static_cast<long>(::setns(0, CLONE_NEWNET)); }},
          {"thread in a new namespace",
           [] {
             return ::syscall(SYS_clone, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_NEWUSER,
                              0, 0, 0, 0);
           }},
          {"mount",
           [] { return static_cast<long>(::mount("none", "/nonexistent", "tmpfs", 0, nullptr)); }},
          {"umount", [] { return static_cast<long>(::umount2("/nonexistent", 0)); }},
          {"kill another", [&] { return static_cast<long>(::kill(parent, 0)); }},
          {"kill every process", [] { return static_cast<long>(::kill(-1, 0)); }},
          {"tgkill another", [&] { return ::syscall(SYS_tgkill, parent, parent, 0); }},
          {"tkill another", [&] { return ::syscall(SYS_tkill, parent, 0); }},
          {"rt_sigqueueinfo", [&] {
             siginfo_t info{};
             info.si_code = SI_QUEUE;
             return ::syscall(SYS_rt_sigqueueinfo, parent, 0, &info);
           }},
          {"pidfd_open", [&] { return ::syscall(SYS_pidfd_open, parent, 0); }},
          {"pidfd_getfd", [] { return ::syscall(SYS_pidfd_getfd, 0, 0, 0); }},
          {"pidfd_send_signal", [] { return ::syscall(SYS_pidfd_send_signal, 0, 0, nullptr, 0); }},
          {"ptrace seize", [&] { return ::ptrace(PTRACE_SEIZE, parent, nullptr, nullptr); }},
          {"ptrace traceme", [] { return ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
          {"process_vm_readv",
           [&] {
             int copy = 0;
             iovec local{&copy, sizeof copy}, remote{&in_parent, sizeof in_parent};
             return static_cast<long>(::process_vm_readv(parent, &local, 1, &remote, 1, 0));
           }},
          {"process_vm_writev",
           [&] {
             int copy = 0;
             iovec local{&copy, sizeof copy}, remote{&in_parent, sizeof in_parent};
             return static_cast<long>(::process_vm_writev(parent, &local, 1, &remote, 0, 0));
           }},
          {"keyctl",
           [] { return ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0); }},
          {"add_key", [] { return ::syscall(SYS_add_key, "user", "quor-test", "x", 1, 0); }},
          {"request_key", [] { return ::syscall(SYS_request_key, "user", "quor-test", nullptr, 0); }},
          {"bpf", [] { bpf_attr attr{}; return ::syscall(SYS_bpf, BPF_MAP_CREATE, &attr, 0); }},
          {"perf_event_open",
           [] {
             perf_event_attr attr{};
             attr.size = sizeof attr;
             attr.type = PERF_TYPE_SOFTWARE;
             attr.config = PERF_COUNT_SW_CPU_CLOCK;
             return ::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
           }},
          {"fcntl F_SETOWN", [&] { return static_cast<long>(::fcntl(pipe_fds[1], F_SETOWN, parent)); }},
          {"fcntl F_SETSIG", [&] { return static_cast<long>(::fcntl(pipe_fds[1], F_SETSIG, SIGKILL)); }},
          {"prlimit another",
           [&] { rlimit limit; return static_cast<long>(::prlimit(parent, RLIMIT_NOFILE, nullptr, &limit)); }},
          {"setpriority another",
           [&] { return static_cast<long>(::setpriority(PRIO_PROCESS, parent, nice)); }},
          {"getpriority another",
           [&] { return static_cast<long>(::getpriority(PRIO_PROCESS, parent)); }},
          {"kill itself", [] { return static_cast<long>(::kill(::getpid(), 0)); }},
          {"tgkill itself", [] { return ::syscall(SYS_tgkill, ::getpid(), ::gettid(), 0); }},
      };
      std::string out;
      for (const Row& row : rows) {
        errno = 0;
        long result = row.call();
        out += std::string(row.name) + " " + outcome(result, errno) + "\n";
      }
      return out;
    });
    ::close(held_tcp);
    ::close(held_named);
    ::close(held_abstract);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(said,
              "socket inet EPERM\nsocket inet6 EPERM\nsocket unix EPERM\nsocket netlink EPERM\n"
              "socketpair EPERM\nconnect tcp EPERM\nconnect named unix EPERM\n"
              "connect abstract unix EPERM\nio_uring_setup EPERM\nio_uring_enter EPERM\n"
              "io_uring_register EPERM\nunshare user EPERM\nunshare net EPERM\nsetns EPERM\n"
              "thread in a new namespace EPERM\nmount EPERM\numount EPERM\n"
              "kill another EPERM\nkill every process EPERM\ntgkill another EPERM\n"
              "tkill another EPERM\nrt_sigqueueinfo EPERM\npidfd_open EPERM\n"
              "pidfd_getfd EPERM\npidfd_send_signal EPERM\nptrace seize EPERM\n"
              "ptrace traceme EPERM\nprocess_vm_readv EPERM\nprocess_vm_writev EPERM\n"
              "keyctl EPERM\nadd_key EPERM\nrequest_key EPERM\nbpf EPERM\n"
              "perf_event_open EPERM\nfcntl F_SETOWN EPERM\nfcntl F_SETSIG EPERM\n"
              "prlimit another EPERM\nsetpriority another EPERM\ngetpriority another EPERM\n"
              "kill itself ok\ntgkill itself ok\n")
        << (calls == ChildCalls::kUnpacking ? "unpacking" : "removal");
    EXPECT_FALSE(tcp.reached());
    EXPECT_FALSE(named_unix.reached());
    EXPECT_FALSE(abstract_unix.reached());
    // abort signals the process itself, and ends it.
    EXPECT_EQ(in_filtered_fork(calls, []() -> std::string { std::abort(); }), "killed by ABRT");
  }
}

// Each child makes what its work needs: both remove folders (a reader drops macOS debris), and
// only the unpacking child makes them.
TEST(ChildCalls, OnlyTheUnpackingChildMakesFolders) {
  quor_test::TempDir dir;
  const std::string made = (dir.path / "made").string(), gone = (dir.path / "gone").string();
  auto work = [&] {
    int made_folder = ::mkdir(made.c_str(), 0700);
    std::string out = "mkdir " + outcome(made_folder, errno) + "\n";
    int removed = ::unlinkat(AT_FDCWD, gone.c_str(), AT_REMOVEDIR);
    return out + "rmdir " + outcome(removed, errno) + "\n";
  };
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  EXPECT_EQ(in_filtered_fork(ChildCalls::kUnpacking, work), "mkdir ok\nrmdir ok\n");
  EXPECT_EQ(::rmdir(made.c_str()), 0);
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  EXPECT_EQ(in_filtered_fork(ChildCalls::kRemoval, work), "mkdir EPERM\nrmdir ok\n");
  EXPECT_FALSE(std::filesystem::exists(made));
}

// A system call made for another architecture than the program's ends the process.
TEST(ChildCalls, AnotherArchitecturesCallEndsTheProcess) {
#if defined(__x86_64__)
  EXPECT_EQ(in_filtered_fork(ChildCalls::kUnpacking,
                             [] { return outcome(::syscall(0x40000000 | SYS_getpid), errno); }),
            "killed by SYS");
  auto i386_getpid = []() -> std::string {
    long result = 20;  // getpid on i386
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    return result > 0 ? "ok" : "failed";
  };
  // A kernel without i386 emulation ends the process itself.
  if (in_confined_fork([] { return 0; }, i386_getpid) == "ok") {
    EXPECT_EQ(in_filtered_fork(ChildCalls::kUnpacking, i386_getpid), "killed by SYS");
  }
#else
  GTEST_SKIP() << "x86-64 only";
#endif
}

// Where the kernel's Landlock has them, the child's own domain refuses TCP connections and binds
// (ABI 4) and keeps abstract unix sockets and signals within it (ABI 6), without any filter.
TEST(ChildCalls, LandlockIsolationRefusesNetworkAbstractSocketsAndSignals) {
  if (landlock_abi() < 6) GTEST_SKIP() << "the kernel's Landlock has no network and scope rules";
  const std::string abstract = std::string(1, '\0') + "quor-test-ll-" + std::to_string(::getpid());
  const Listener tcp(AF_INET), abstract_unix(AF_UNIX, abstract);
  const pid_t parent = ::getpid();
  std::string said = in_confined_fork(landlock_isolate_self, [&] {
    std::string out;
    // errno is read once the call returned.
    auto note = [&](const char* what, long result) {
      out += std::string(what) + " " + outcome(result, errno) + "\n";
    };
    int inet = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int unix_socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    note("connect tcp", tcp.connect_from(inet));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    note("bind tcp", ::bind(other, reinterpret_cast<sockaddr*>(&any), sizeof any));
    note("connect abstract unix", abstract_unix.connect_from(unix_socket));
    note("kill another", ::kill(parent, 0));
    note("kill itself", ::kill(::getpid(), 0));
    return out;
  });
  EXPECT_EQ(said,
            "connect tcp EACCES\nbind tcp EACCES\nconnect abstract unix EPERM\n"
            "kill another EPERM\nkill itself ok\n");
  EXPECT_FALSE(tcp.reached());
  EXPECT_FALSE(abstract_unix.reached());
}

}  // namespace
}  // namespace quor
