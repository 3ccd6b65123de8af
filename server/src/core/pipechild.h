// A child process whose standard input, output and error are pipes held by the caller, for
// programs that are fed a request and read as their output arrives (curl for the model services).
// Unlike run_limited it has no deadline of its own: the caller polls and decides when to stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include "core/fail.h"
#include "core/runner.h"
#include "core/workfolder.h"

namespace quor {

// How a child ended.
struct ChildExit {
  bool exited = false;  // ended by itself; `code` holds its status
  int code = 0;
  int signal = 0;  // the signal that ended it when !exited
  bool success() const { return exited && code == 0; }
};

// One running child. Move-only; the destructor kills the child (SIGKILL) when it has not been
// reaped yet, reaps it and closes the pipes, so a dropped handle never leaves a process behind.
class PipeChild {
 public:
  // Starts `command` (program path used as given, no search; without a `cwd`, in a folder made
  // for this child alone, removed once it is reaped) with all three streams on pipes,
  // the environment being the process's with the command's pairs over it, and every other
  // descriptor closed. Fails with "run.startFailed" and the system's error text in "detail".
  static Result<PipeChild> start(const Command& command);

  PipeChild() = default;
  PipeChild(PipeChild&& other) noexcept;
  PipeChild& operator=(PipeChild&& other) noexcept;
  PipeChild(const PipeChild&) = delete;
  PipeChild& operator=(const PipeChild&) = delete;
  ~PipeChild();

  // Writes all of `bytes` to standard input (interrupted writes retried; a write that takes
  // nothing is an error) and closes it. A child that closed its input gives EPIPE, never SIGPIPE.
  std::error_code write_input_and_close(std::string_view bytes);

  // Waits at most `timeout` for output on standard output or error, then appends what is there
  // without blocking: standard output to `out`, standard error to `err` while `err` holds fewer
  // than `err_cap` bytes (the rest is read and dropped). Returns the error of a failed poll or
  // read; end of a stream shows in out_done() / err_done().
  std::error_code pump(std::string& out, std::string& err, std::chrono::milliseconds timeout,
                       std::size_t err_cap);
  bool out_done() const { return out_fd_ < 0; }
  bool err_done() const { return err_fd_ < 0; }

  // Waits for the child to end and reaps it.
  std::error_code wait(ChildExit& exit);
  // Kills the child now (it is reaped by wait or the destructor).
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void release();
  pid_t pid_ = -1;  // -1 once reaped or never started
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  RunFolder work_;  // after the fields above: removed once the child is gone
};

}  // namespace quor
