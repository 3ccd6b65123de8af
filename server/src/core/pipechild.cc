/*
 * Runs a program with its three standard streams on pipes. The start builds everything the child
 * needs, forks, and learns over a fourth pipe whether the exec worked; the caller then feeds the
 * input, pumps the output until both streams have ended, and waits. A descriptor of -1 marks a
 * closed stream and a pid of -1 a child that is reaped or was never started, and the methods rely
 * on both marks to skip work already done.
 */
#include "core/pipechild.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace quor {

namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The prefix includes the "=", so a pair V=2 removes an inherited "V=1" but keeps "VAR=3". The old
// line has to go because a program given two lines of one name may pick either. When the command
// repeats a name, its last pair wins.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& line) { return line.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

[[noreturn]] void report_and_exit(int report) {
  // Saved before the write, which may change errno.
  int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Result<PipeChild> PipeChild::start(const Command& command) {
  auto failed = [](const std::error_code& error) {
    return add_detail(new_fail("run.startFailed", "程序启动失败"), error);
  };
  // All strings and pointer arrays are built before the fork: in a process with several threads
  // the child may not allocate, since another thread could have held the allocator's lock. The
  // pointers lead into `env` and `args`, so neither may change from here on.
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& line : env) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string cwd = command.cwd.native();
  RunFolder work;
  if (cwd.empty()) {
    if (std::error_code error = RunFolder::make(work)) return failed(error);
  }

  // `report` carries the errno of a failed step back from the child. Its write end closes on a
  // successful exec, so the parent then reads end of file instead.
  int in[2], out[2], err[2], report[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return failed(last_error());
  if (::pipe2(out, O_CLOEXEC) != 0) {
    auto e = last_error();
    ::close(in[0]), ::close(in[1]);
    return failed(e);
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    auto e = last_error();
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return failed(e);
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    auto e = last_error();
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    return failed(e);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Blocked and ignored signals are inherited across an exec, so both are reset for the program
    // to start with the defaults.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
    // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 are what survives the exec.
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0)
      report_and_exit(report[1]);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) report_and_exit(report[1]);
    if (cwd.empty() && ::fchdir(work.fd()) != 0) report_and_exit(report[1]);
    ::execve(args[0].c_str(), argv.data(), envp.data());
    report_and_exit(report[1]);
  }
  // Taken before the closes below can overwrite errno.
  std::error_code fork_error = pid < 0 ? last_error() : std::error_code();
  // The parent must drop the child's ends: holding report[1] would keep the read below from ever
  // seeing its end, and holding out[1] or err[1] would do the same to the output streams.
  for (int fd : {in[0], out[1], err[1], report[1]}) ::close(fd);
  if (pid < 0) {
    for (int fd : {in[1], out[0], err[0], report[0]}) ::close(fd);
    return failed(fork_error);
  }
  int child_errno = 0;
  ssize_t got;
  // Blocks until the child has either executed the program (0 bytes) or reported an errno
  // (sizeof(int) bytes).
  do got = ::read(report[0], &child_errno, sizeof child_errno);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  PipeChild child;
  child.pid_ = pid;
  child.in_fd_ = in[1];
  child.out_fd_ = out[0];
  child.err_fd_ = err[0];
  child.work_ = std::move(work);
  // The child is exiting with 127 here, so it is only reaped; returning then destroys `child`,
  // which closes the remaining pipes.
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    ChildExit ignored;
    child.wait(ignored);
    return failed(std::error_code(child_errno, std::system_category()));
  }
  ::fcntl(child.out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(child.err_fd_, F_SETFL, O_NONBLOCK);
  return child;
}

PipeChild::PipeChild(PipeChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      work_(std::move(other.work_)) {}

PipeChild& PipeChild::operator=(PipeChild&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first, before its folder is replaced below.
    release();
    pid_ = std::exchange(other.pid_, -1);
    in_fd_ = std::exchange(other.in_fd_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
    work_ = std::move(other.work_);
  }
  return *this;
}

PipeChild::~PipeChild() { release(); }

void PipeChild::release() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  // The check matters beyond saving a call: kill with -1 would signal every process this user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

// Leaves `pid_` set, so that wait can still collect the exit status.
void PipeChild::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::error_code PipeChild::write_input_and_close(std::string_view bytes) {
  // SIGPIPE is blocked on this thread while writing and a pending one consumed, so a child that
  // went away shows as EPIPE instead of ending the service.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  std::error_code error;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = last_error();
      break;
    }
    if (n == 0) {
      error = std::make_error_code(std::errc::io_error);
      break;
    }
    // A pipe may take only part of the bytes; the next round goes on from there.
    done += static_cast<size_t>(n);
  }
  // This has to precede restoring the mask, as a SIGPIPE still pending would be delivered on being
  // unblocked. The zero timeout ends the loop once none is left.
  if (error == std::errc::broken_pipe) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  close_fd(in_fd_);
  return error;
}

std::error_code PipeChild::pump(std::string& out, std::string& err,
                                std::chrono::milliseconds timeout, std::size_t err_cap) {
  pollfd fds[2];
  int count = 0;
  if (out_fd_ >= 0) fds[count++] = pollfd{out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[count++] = pollfd{err_fd_, POLLIN, 0};
  // With both streams ended there is nothing to wait for, so the timeout is not spent.
  if (count == 0) return {};
  int ready = ::poll(fds, count, static_cast<int>(timeout.count()));
  if (ready < 0) return errno == EINTR ? std::error_code() : last_error();
  if (ready == 0) return {};
  char buffer[65536];
  for (int i = 0; i < count; ++i) {
    // A hangup without data also sets revents; the read then returns 0 and the stream is marked as
    // ended.
    if (fds[i].revents == 0) continue;
    bool is_out = fds[i].fd == out_fd_;
    // One read per stream and call, so a chatty stream cannot starve the caller's own checks.
    ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return last_error();
    }
    if (n == 0) {
      close_fd(is_out ? out_fd_ : err_fd_);
      continue;
    }
    if (is_out) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (err.size() < err_cap) {
      // With a cap of 3 and an empty `err`, a read of 7 bytes appends min(7, 3 - 0) = 3.
      err.append(buffer, std::min(static_cast<size_t>(n), err_cap - err.size()));
    }
  }
  return {};
}

std::error_code PipeChild::wait(ChildExit& exit) {
  if (pid_ <= 0) return std::make_error_code(std::errc::no_child_process);
  int status = 0;
  pid_t got;
  do got = ::waitpid(pid_, &status, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return last_error();
  // Forgotten at once, since the system may give the number to another process that a later kill
  // would hit.
  pid_ = -1;
  exit.exited = WIFEXITED(status);
  // An exit with status 3 gives exited, code 3, signal 0; a SIGKILL gives not exited, code 0,
  // signal 9.
  exit.code = exit.exited ? WEXITSTATUS(status) : 0;
  exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return {};
}

}  // namespace quor
