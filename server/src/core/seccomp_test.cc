#include "core/seccomp.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace quor {
namespace {

// What the attempt gave: "ok" when a process or program started, else the error's name.
std::string outcome(long result, int error) {
  if (result >= 0) return "ok";
  switch (error) {
    case EPERM:
      return "EPERM";
    case ENOSYS:
      return "ENOSYS";
    default:
      return std::to_string(error);
  }
}

// Runs `attempts` in a fork of this process with the filter in force and returns what it wrote
// to the pipe it is given; every process it starts ends at once.
std::string in_filtered_fork(const std::function<std::string()>& attempts) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string said = refuse_new_processes() == 0 ? attempts() : "no filter";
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
  return said;
}

// Once the filter is in force, no process and no program starts, however it is asked for; clone3
// is absent so that a C library falls back to clone. Threads still start, and files are written.
TEST(RefuseNewProcesses, NoProcessOrProgramStartsThreadsDo) {
  std::string said = in_filtered_fork([] {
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
            "fork EPERM\nfork call EPERM\nvfork EPERM\nclone EPERM\nclone3 ENOSYS\nexecve EPERM\n"
            "execveat EPERM\nthread ran\n");
}

}  // namespace
}  // namespace quor
