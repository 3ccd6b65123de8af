#include "stand_in_reader.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quor_test {

namespace {

std::string outcome(long result, int error) {
  if (result >= 0) return "ok";
  if (error == EPERM) return "EPERM";
  if (error == ENOSYS) return "ENOSYS";
  return std::to_string(error);
}

// What the process that fork started does: leaves the session, waits for "go" (at most a
// minute), then writes into the tree the service took.
[[noreturn]] void escape(int ready) {
  ::setsid();
  ssize_t ignored = ::write(ready, "s", 1);
  for (int i = 0; i < 60000 && ::access("go", F_OK) != 0; ++i) ::usleep(1000);
  int fd = ::open("escaped", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ignored = ::write(fd, "written after the tree was taken", 32);
  (void)ignored;
  ::_exit(0);
}

// Adds `text` to the file "report" of the working folder.
bool append_report(const std::string& text) {
  int fd = ::open("report", O_WRONLY | O_CREAT | O_APPEND, 0644);
  bool written =
      fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

quor::Status spawning_reader(std::string_view, const std::filesystem::path& destination) {
  if (::chdir(destination.c_str()) != 0) return quor::new_fail("test.chdir", std::strerror(errno));
  std::string report;
  auto note = [&](const char* what, long result, int error) {
    report += std::string(what) + " " + outcome(result, error) + "\n";
    if (result > 0) {
      int status;
      ::waitpid(static_cast<pid_t>(result), &status, 0);
    }
  };
  int ready[2];
  if (::pipe(ready) != 0) return quor::new_fail("test.pipe", std::strerror(errno));
  pid_t forked = ::fork();
  if (forked == 0) escape(ready[1]);
  int error = errno;
  if (forked > 0) {
    char c;
    ssize_t ignored = ::read(ready[0], &c, 1);  // it has left the session
    (void)ignored;
  }
  report += std::string("fork ") + outcome(forked, error) + "\n";  // it waits; not waited for
  long call = ::syscall(SYS_fork);
  if (call == 0) ::_exit(0);
  note("fork call", call, errno);
  pid_t v = ::vfork();
  if (v == 0) ::_exit(0);
  note("vfork", v, errno);
  long cloned = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (cloned == 0) ::_exit(0);
  note("clone", cloned, errno);
  clone_args args{};
  args.exit_signal = SIGCHLD;
  long cloned3 = ::syscall(SYS_clone3, &args, sizeof args);
  if (cloned3 == 0) ::_exit(0);
  note("clone3", cloned3, errno);
  // What came so far is written before a program could take this process's place.
  if (!append_report(report)) return quor::new_fail("test.report", std::strerror(errno));
  report.clear();
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                  const_cast<char*>("echo ran > exec-ran; echo '{\"ok\":true}'"), nullptr};
  long at = ::syscall(SYS_execveat, AT_FDCWD, "/bin/sh", argv, environ, 0);
  note("execveat", at, errno);
  note("execve", ::execve("/bin/sh", argv, environ), errno);
  if (!append_report(report)) return quor::new_fail("test.report", std::strerror(errno));
  return quor::Ok{};
}

}  // namespace

StandInReader stand_in_reader_from_environment() {
  const char* chosen = std::getenv(kStandInReaderVariable);
  if (chosen != nullptr && std::string_view(chosen) == "spawn") return spawning_reader;
  return nullptr;
}

}  // namespace quor_test
