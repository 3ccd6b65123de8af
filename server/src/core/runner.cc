#include "core/runner.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "core/cancel.h"
#include "core/landlock.h"
#include "core/paths.h"
#include "core/walls.h"
#include "core/workfolder.h"

extern char** environ;

namespace quor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunkBytes = 8192;
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kCaptureBytes = 1048576;
constexpr size_t kHeadBytes = kCaptureBytes / 2;
constexpr size_t kTailBytes = kCaptureBytes / 2;
// Room kept free in the head for the omission line, which is at most 47 bytes long.
constexpr size_t kMarkerRoom = 64;
constexpr int kMemoryPollEvery = 4;
constexpr auto kReaderGrace = std::chrono::seconds(2);

std::error_code last_error() { return {errno, std::generic_category()}; }

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Decodes bytes as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  const size_t n = in.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = i + 1;
    bool ok = true;
    for (; k < i + length; ++k) {
      if (k >= n) {
        ok = false;
        break;
      }
      unsigned char c = byte(k);
      unsigned char lo = k == i + 1 ? low : 0x80;
      unsigned char hi = k == i + 1 ? high : 0xBF;
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(in.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      i = k;  // the valid prefix is one maximal subpart; resume at the offending byte
    }
  }
  return out;
}

// The capture of one stream: everything up to 1 MiB; beyond that the first and the last
// 512 KiB, because TeX prints the error that ended a run last.
class StreamCapture {
 public:
  // `whole`: keep the stream whole up to that many bytes (and one more), 0 for head and tail.
  // The whole stream's room is reserved at once (only the pages written become memory), so that
  // a growing stream is never copied into a larger buffer.
  explicit StreamCapture(size_t whole = 0) : whole_(whole) {
    if (whole_ > 0) head_.reserve(whole_ + 1);
  }

  // Whether a stream kept whole has passed its bound: the rest is not worth reading.
  bool past_whole() const { return whole_ > 0 && total_ > whole_; }

  void append(std::string_view chunk) {
    total_ += chunk.size();
    if (whole_ > 0) {
      head_.append(chunk.substr(0, whole_ + 1 - std::min(head_.size(), whole_ + 1)));
      return;
    }
    if (!overflowed_) {
      size_t room = kCaptureBytes - head_.size();
      if (chunk.size() <= room) {
        head_.append(chunk);
        return;
      }
      overflowed_ = true;
      tail_.assign(kTailBytes, '\0');
      std::string moved = head_.substr(kHeadBytes);
      head_.resize(kHeadBytes);
      push_tail(moved);
    }
    push_tail(chunk);
  }

  // The kept bytes; an overflowed stream gets one omission line between head and tail,
  // standing on a line of its own, and stays within 1 MiB.
  std::string finish() {
    if (!overflowed_) return std::move(head_);
    std::string head = head_.substr(0, kHeadBytes - kMarkerRoom);
    size_t cut = head.rfind('\n');
    if (cut != std::string::npos && head.size() - cut <= kMaxLineBytes) {
      head.resize(cut + 1);
    } else {
      head.resize(utf8_boundary_before(head, head.size()));
    }
    std::string tail = ordered_tail();
    size_t start = tail.find('\n');
    if (start != std::string::npos && start < kMaxLineBytes) {
      tail.erase(0, start + 1);
    } else {
      size_t skip = 0;
      while (skip < 3 && skip < tail.size() && is_continuation(tail[skip])) ++skip;
      tail.erase(0, skip);
    }
    uint64_t left_out = total_ - head.size() - tail.size();
    std::string out = std::move(head);
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += "[... " + std::to_string(left_out) + " bytes left out ...]\n";
    out += tail;
    return out;
  }

 private:
  static bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // The largest cut at or before `end` that does not split a UTF-8 sequence.
  static size_t utf8_boundary_before(const std::string& s, size_t end) {
    size_t lead = end;
    for (int back = 0; back < 3 && lead > 0 && is_continuation(s[lead - 1]); ++back) --lead;
    if (lead == 0) return end;
    unsigned char c = static_cast<unsigned char>(s[lead - 1]);
    if (c < 0xC0) return end;  // ends in ASCII, or in bytes that are invalid anyway
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return end - (lead - 1) >= need ? end : lead - 1;
  }

  void push_tail(std::string_view bytes) {
    if (bytes.size() >= kTailBytes) {
      bytes = bytes.substr(bytes.size() - kTailBytes);
    }
    for (char c : bytes) {
      tail_[tail_pos_] = c;
      tail_pos_ = (tail_pos_ + 1) % kTailBytes;
    }
    tail_filled_ = std::min(kTailBytes, tail_filled_ + bytes.size());
  }

  std::string ordered_tail() const {
    if (tail_filled_ < kTailBytes) return tail_.substr(0, tail_filled_);
    return tail_.substr(tail_pos_) + tail_.substr(0, tail_pos_);
  }

  const size_t whole_;
  std::string head_;
  std::string tail_;  // ring of the last kTailBytes bytes once overflowed
  size_t tail_pos_ = 0;
  size_t tail_filled_ = 0;
  uint64_t total_ = 0;
  bool overflowed_ = false;
};

// What the runner shares with its reader threads. Kept alive by the readers too, so that
// readers left running after a failed poll never touch freed memory.
struct RunShared {
  RunShared(bool lines, bool pages) : want_lines(lines), want_pages(pages) {}
  RunShared(const RunShared&) = delete;
  RunShared& operator=(const RunShared&) = delete;

  const bool want_lines;
  const bool want_pages;
  std::mutex lines_mutex;
  std::vector<std::string> lines;  // finished lines not yet handed to on_lines
  std::atomic<uint32_t> pages{0};  // written only by the standard-output reader
  std::mutex done_mutex;
  std::condition_variable done_cv;
  int readers_done = 0;
  Fd stop;  // eventfd; once written, readers stop reading
};

// One output stream of the child and what its reader made of it.
struct ReaderState {
  ReaderState(int f, bool counts, size_t whole = 0)
      : fd(f), counts_pages(counts), whole_bytes(whole) {}
  Fd fd;
  const bool counts_pages;
  const size_t whole_bytes;  // StreamCapture's `whole`
  std::string captured;  // set when the reader returns
};

// The TeX page-mark counter; state carries over chunk boundaries.
struct PageScan {
  unsigned char previous = 0;
  bool pending = false;
  bool blocked = false;
  uint32_t count = 0;

  void feed(std::string_view chunk) {
    for (char ch : chunk) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (pending && c >= '0' && c <= '9' && !blocked) {
        ++count;
        pending = false;
      } else if (previous == '[' && c == ']') {
        // An empty bracket pair starts the box contents of an over- or underfull box report.
        blocked = true;
        pending = false;
      } else if (c == '\n') {
        blocked = false;
        pending = false;
      } else if (c == '[' && (previous == 0 || previous == '\n' || previous == ' ' ||
                              previous == ')' || previous == '>' || previous == '}' ||
                              previous == ']')) {
        pending = true;
      } else {
        pending = false;
      }
      previous = c;
    }
  }
};

// Splits a stream into lines at CR or LF; empty lines are dropped and a line keeps its
// first 4096 bytes.
struct LineSplit {
  std::string current;
  bool started = false;  // the current line has at least one byte, kept or not

  template <class Send>
  void feed(std::string_view chunk, const Send& send) {
    for (char c : chunk) {
      if (c == '\r' || c == '\n') {
        finish(send);
      } else {
        started = true;
        if (current.size() < kMaxLineBytes) current += c;
      }
    }
  }

  template <class Send>
  void finish(const Send& send) {
    if (started) send(decode_utf8_lossy(current));
    current.clear();
    started = false;
  }
};

void pump_output(std::shared_ptr<RunShared> shared, std::shared_ptr<ReaderState> reader) {
  StreamCapture capture(reader->whole_bytes);
  PageScan pages;
  LineSplit split;
  auto send = [&](std::string line) {
    std::lock_guard lock(shared->lines_mutex);
    shared->lines.push_back(std::move(line));
  };
  char buffer[kChunkBytes];
  while (true) {
    pollfd fds[2] = {{reader->fd.fd, POLLIN, 0}, {shared->stop.fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(reader->fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error counts as the end of the stream
    std::string_view chunk(buffer, static_cast<size_t>(n));
    if (reader->counts_pages && shared->want_pages) {
      pages.feed(chunk);
      shared->pages.store(pages.count);
    }
    if (shared->want_lines) split.feed(chunk, send);
    capture.append(chunk);
    // Past its bound a stream kept whole is not read on: its writer meets a closed pipe.
    if (capture.past_whole()) break;
  }
  if (shared->want_lines) split.finish(send);
  reader->captured = capture.finish();
  reader->fd.reset();
  std::lock_guard lock(shared->done_mutex);
  ++shared->readers_done;
  shared->done_cv.notify_all();
}

// Hands every waiting line to on_lines in one call; nothing when none waits.
void deliver_lines(RunShared& shared, const std::function<void(const std::string&)>& on_lines) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(shared.lines_mutex);
    batch.swap(shared.lines);
  }
  if (batch.empty()) return;
  std::string joined;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += batch[i];
  }
  on_lines(joined);
}

// The executable a bare name stands for, searched like the system's own search but in the
// PATH the child will see and without ever treating an empty entry as the working folder.
std::variant<std::string, std::error_code> resolve_program(const Command& command) {
  if (command.program.empty()) return std::error_code(ENOENT, std::generic_category());
  if (command.program.find('/') != std::string::npos) {
    // Named from this process's working folder, which the child leaves before it execs.
    if (command.program.front() == '/') return command.program;
    std::error_code ignored;
    return std::filesystem::absolute(command.program, ignored).string();
  }
  std::optional<std::string> path;
  for (const auto& [name, value] : command.env) {
    if (name == "PATH") path = value;
  }
  if (!path) {
    const char* inherited = std::getenv("PATH");
    path = inherited != nullptr ? inherited : "/bin:/usr/bin";
  }
  bool denied = false;
  std::string_view list = *path;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) colon = list.size();
    std::string_view entry = list.substr(start, colon - start);
    start = colon + 1;
    if (entry.empty()) continue;
    std::string candidate(entry);
    if (candidate.back() != '/') candidate += '/';
    candidate += command.program;
    // The child changes folder before it starts the program, so a candidate found through a
    // relative entry is made absolute here; otherwise a file of the same name in the child's
    // working folder would run instead.
    if (candidate.front() != '/') {
      std::error_code ignored;
      candidate = std::filesystem::absolute(candidate, ignored).string();
    }
    struct stat info;
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    denied = true;
  }
  return std::error_code(denied ? EACCES : ENOENT, std::generic_category());
}

// The child's environment: the process environment now, with the command's pairs set over it.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::string line = prefix + value;
    bool replaced = false;
    for (auto it = env.begin(); it != env.end();) {
      if (it->compare(0, prefix.size(), prefix) == 0) {
        if (replaced) {
          it = env.erase(it);
          continue;
        }
        *it = line;
        replaced = true;
      }
      ++it;
    }
    if (!replaced) env.push_back(std::move(line));
  }
  return env;
}

struct Child {
  pid_t pid = -1;      // the keeper: leader of the run's process group, ends as the program did
  pid_t program = -1;  // the program itself, a child of the keeper
  int out_fd = -1;     // owned by the caller once returned
  int err_fd = -1;
};

// What the keeper and the program tell the parent through the report pipe.
struct Report {
  int kind;  // kReportPid or kReportError
  int value;
};
constexpr int kReportPid = 1;
constexpr int kReportError = 2;
// The program's Landlock ruleset was applied but its probe was not refused: the value is the
// probe's errno (0 when it made its file).
constexpr int kReportLandlockProbe = 3;

// The read end of a pipe whose write end only this process holds (close-on-exec, never closed):
// it reads end of file once the process is gone, however it ended. Every keeper watches it.
int death_watch_fd() {
  static int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    return fds[0];  // the write end stays open for the life of the process
  }();
  return read_end;
}

// In a child between fork and exec: only async-signal-safe calls from here on.
void write_report(int report, int kind, int value) {
  Report message{kind, value};
  ssize_t ignored = ::write(report, &message, sizeof message);
  (void)ignored;
}

// Hands errno to the parent through the report pipe and ends the calling child.
[[noreturn]] void report_and_exit(int report) {
  write_report(report, kReportError, errno);
  ::_exit(127);
}

// Closes every descriptor from 3 up except the (at most four) in `keep`; -1 keeps nothing.
void close_all_but(int a, int b, int c, int d, int e) {
  constexpr int kKept = 5;
  int keep[kKept] = {a, b, c, d, e};
  for (int i = 0; i < kKept; ++i) {
    for (int j = i + 1; j < kKept; ++j) {
      if (keep[j] < keep[i]) {
        int t = keep[i];
        keep[i] = keep[j];
        keep[j] = t;
      }
    }
  }
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

// Ends the keeper the way the program ended, so that the parent sees the program's status.
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

// The kernel's caps of the program, prepared before fork.
struct KernelCaps {
  rlimit file_size{};
  std::optional<rlimit> cpu;
  std::optional<rlimit> address_space;
};

KernelCaps kernel_caps(const RunLimits& limits) {
  KernelCaps caps;
  caps.file_size.rlim_cur = caps.file_size.rlim_max = limits.file_size_bytes;
  if (limits.cpu_seconds > 0) {
    // The hard limit ends a program that ignores the soft limit's SIGXCPU.
    caps.cpu = rlimit{limits.cpu_seconds, limits.cpu_seconds + 1};
  }
  if (limits.address_space_bytes > 0) {
    caps.address_space = rlimit{limits.address_space_bytes, limits.address_space_bytes};
  }
  return caps;
}

// Puts the caps in force for the calling process; false with errno set when one is refused.
bool apply_kernel_caps(const KernelCaps& caps) {
  if (::setrlimit(RLIMIT_FSIZE, &caps.file_size) != 0) return false;
  if (caps.cpu) {
    // SIGXCPU would write a core of the whole address space.
    rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_CPU, &*caps.cpu) != 0) {
      return false;
    }
  }
  if (caps.address_space && ::setrlimit(RLIMIT_AS, &*caps.address_space) != 0) return false;
  return true;
}

// Lowers the calling process to idle priority: the idle I/O class and nice 19; each one the
// kernel refuses stays as it was. System calls only. Not the idle scheduling policy: behind any
// other lowered work (a nice'd build, a background job) that policy gets next to nothing, and
// the work would wait without end.
void lower_to_idle_priority() {
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
  ::setpriority(PRIO_PROCESS, 0, 19);
}

// Writes `length` bytes of `text` to the file `path` of /proc/self; false with errno set when it
// fails. Async-signal-safe.
bool write_own_proc_file(const char* path, const char* text, size_t length) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t written = ::write(fd, text, length);
  int error = errno;
  ::close(fd);
  errno = error;
  return written == static_cast<ssize_t>(length);
}

// "0 <id> 1\n" into `out` (at least 32 bytes); its length. Async-signal-safe.
size_t id_map_line(unsigned id, char* out) {
  char digits[16];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  size_t at = 0;
  out[at++] = '0';
  out[at++] = ' ';
  while (count > 0) out[at++] = digits[--count];
  out[at++] = ' ';
  out[at++] = '1';
  out[at++] = '\n';
  return at;
}

// Moves the calling process (single-threaded, with a memory of its own) into a new user
// namespace where its effective user and group are root and no other id is mapped; false with
// errno set when a step fails. Async-signal-safe.
bool enter_own_user_namespace() {
  const unsigned uid = ::geteuid();
  const unsigned gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return false;
  char line[32];
  size_t length = id_map_line(uid, line);
  if (!write_own_proc_file("/proc/self/uid_map", line, length)) return false;
  // A group map written without the right to set groups is refused; no group is set in there.
  if (!write_own_proc_file("/proc/self/setgroups", "deny", 4) && errno != ENOENT) return false;
  length = id_map_line(gid, line);
  return write_own_proc_file("/proc/self/gid_map", line, length);
}

// The program's part, in the keeper's child: dies with the keeper, then the caps, the priority,
// the folder (the inherited one kept open across exec), the confinement and the program.
[[noreturn]] void exec_program(const char* program, char* const* argv, char* const* envp,
                               const char* cwd, int folder_fd, int report, pid_t keeper,
                               const KernelCaps* caps, const LandlockRuleset* ruleset,
                               bool idle_priority) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report);
  // The keeper may have gone before the signal was armed.
  if (::getppid() != keeper) ::_exit(127);
  if (caps != nullptr && !apply_kernel_caps(*caps)) report_and_exit(report);
  if (idle_priority) lower_to_idle_priority();
  if (cwd != nullptr && ::chdir(cwd) != 0) report_and_exit(report);
  if (cwd == nullptr && folder_fd >= 0 && ::fchdir(folder_fd) != 0) report_and_exit(report);
  // vfork gave this child a table of descriptors of its own: the keeper's copy stays close-on-exec.
  if (folder_fd >= 0 && ::fcntl(folder_fd, F_SETFD, 0) != 0) report_and_exit(report);
  if (ruleset != nullptr) {
    const LandlockInForce applied = ruleset->restrict_self();
    if (applied.error != 0) {
      errno = applied.error;
      report_and_exit(report);
    }
    if (!applied.proven()) {
      write_report(report, kReportLandlockProbe, applied.probe_error);
      ::_exit(127);
    }
  }
  ::execve(program, argv, envp);
  report_and_exit(report);
}

// The child of the service process, between fork and its end: the keeper. It leads a new session
// (and with it a new process group), starts the program in it and waits for the program; when
// the service process ends first (the death watch reads end of file, also after kill -9) it kills
// the whole group, itself included, so that no program of a run outlives the service. It never
// execs; it runs only async-signal-safe calls and holds no descriptor but the ones it needs.
[[noreturn]] void keep_child(const char* program, char* const* argv, char* const* envp,
                             const char* cwd, int folder_fd, int work_fd, int null_fd, int out_fd,
                             int err_fd,
                             int report, int death, const KernelCaps* caps,
                             const LandlockRuleset* ruleset, bool idle_priority,
                             bool own_user_namespace) {
  // A new session is a new process group too, without a controlling terminal: a read of /dev/tty
  // fails at once, and no stop for a terminal (SIGTTIN, SIGTTOU, the terminal's SIGTSTP) can
  // reach the program. The keeper leads the session and never opens a terminal, and the program,
  // which does not lead it, cannot take one.
  if (::setsid() < 0) report_and_exit(report);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction fallback;
  std::memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &fallback, nullptr);
  }
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) report_and_exit(report);
  // The run's own working folder, which the program inherits (it closes with the others below).
  if (work_fd >= 0 && ::fchdir(work_fd) != 0) report_and_exit(report);
  // Only the report pipe, the death watch, the ruleset with its probe's folder and the program's
  // folder stay: the service's other descriptors (listening socket, other runs' pipes, the death
  // watch's write end) must not live on here.
  close_all_but(report, death, ruleset != nullptr ? ruleset->fd() : -1,
                ruleset != nullptr ? ruleset->probe_folder() : -1, folder_fd);
  // Made here, since the program's part shares the keeper's memory until it execs, and a process
  // that shares its memory cannot leave its user namespace. The keeper, in there too, still kills
  // its group: the same user.
  if (own_user_namespace && !enter_own_user_namespace()) report_and_exit(report);
  const pid_t keeper = static_cast<pid_t>(::syscall(SYS_getpid));
  // The keeper is single-threaded: vfork spares a second copy of the service's page tables, and
  // the program's part only makes system calls until it execs or exits.
  pid_t pid = ::vfork();
  if (pid < 0) report_and_exit(report);
  if (pid == 0) {
    exec_program(program, argv, envp, cwd, folder_fd, report, keeper, caps, ruleset,
                 idle_priority);
  }
  write_report(report, kReportPid, pid);
  ::close(report);
  if (ruleset != nullptr) {
    ::close(ruleset->fd());
    ::close(ruleset->probe_folder());
  }

  int program_ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  while (true) {
    pollfd fds[2] = {{death, POLLIN, 0}, {program_ended, POLLIN, 0}};
    int ready = ::poll(fds, program_ended >= 0 ? 2 : 1, program_ended >= 0 ? -1 : 50);
    if (ready < 0 && errno != EINTR) ::kill(0, SIGKILL);  // cannot watch: end rather than linger
    if (ready > 0 && fds[0].revents != 0) ::kill(0, SIGKILL);  // the service is gone
    int status = 0;
    pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) end_like(status);
    if (waited < 0 && errno != EINTR) ::_exit(127);
  }
}

// Kills the child with its process group and reaps it; errors are ignored.
void stop_child(pid_t pid) {
  if (pid >= 2) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A child ended by the run's own check (its limit, a cancel) before its keeper reported.
struct EndedUnreported {};

// A started child, or why none started: the system's error, what a wall that is not in force
// lacks (wall_missing_text), or the run's `ended` check that answered true while the keeper had
// not yet reported.
std::variant<Child, std::error_code, std::string, EndedUnreported> start_child(
    const Command& command, const std::optional<RunLimits>& limits,
    const LandlockRuleset* ruleset, int work_fd, const std::function<bool()>& ended) {
  auto resolved = resolve_program(command);
  if (auto* error = std::get_if<std::error_code>(&resolved)) return *error;
  const std::string& program = std::get<std::string>(resolved);

  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& line : env) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args;
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string cwd = command.cwd.native();
  std::optional<KernelCaps> caps;
  if (limits) caps = kernel_caps(*limits);
  const int death = death_watch_fd();
  if (death < 0) return std::error_code(EMFILE, std::generic_category());

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) return last_error();
  int out_pipe[2], err_pipe[2], report_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return last_error();
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return last_error();
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return last_error();
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return last_error();
  if (pid == 0) {
    keep_child(program.c_str(), argv.data(), envp.data(), cwd.empty() ? nullptr : cwd.c_str(),
               command.folder_fd, work_fd, null_fd.fd, out_write.fd,
               command.discard_stderr ? null_fd.fd : err_write.fd, report_write.fd, death,
               caps ? &*caps : nullptr, ruleset, command.idle_priority, command.own_user_namespace);
  }
  report_write.reset();
  out_write.reset();
  err_write.reset();
  // The report pipe closes once the keeper has sent the program's id and the program has
  // exec'd; an error from either comes first. A keeper stopped before it closes the pipe (by
  // anyone) never sends its end, so the run's own check is asked between looks.
  pid_t program_pid = -1;
  int child_error = 0;
  std::optional<int> probe_error;
  while (true) {
    pollfd readable = {report_read.fd, POLLIN, 0};
    int ready = ::poll(&readable, 1, static_cast<int>(kRunPollInterval.count()));
    if (ready < 0 && errno != EINTR) {
      child_error = errno;
      break;
    }
    if (ready <= 0) {
      if (ended && ended()) {
        stop_child(pid);
        return EndedUnreported{};
      }
      continue;
    }
    Report message{};
    ssize_t got = ::read(report_read.fd, &message, sizeof message);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == kReportPid) program_pid = message.value;
    if (message.kind == kReportError) {
      child_error = message.value;
      break;
    }
    if (message.kind == kReportLandlockProbe) {
      probe_error = message.value;
      break;
    }
  }
  if (child_error == 0 && !probe_error && program_pid < 0) {
    child_error = ECHILD;  // the keeper died early
  }
  if (child_error != 0 || probe_error) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (probe_error) {
      return wall_missing_text(Wall::kLandlock,
                               landlock_not_in_force({.error = 0, .probe_error = *probe_error}));
    }
    return std::error_code(child_error, std::generic_category());
  }
  Child child;
  child.pid = pid;
  child.program = program_pid;
  child.out_fd = out_read.fd;
  child.err_fd = err_read.fd;
  out_read.fd = -1;
  err_read.fd = -1;
  return child;
}

// Resident size of a running process in bytes, from /proc/<pid>/statm.
std::optional<uint64_t> resident_bytes(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return std::nullopt;
  char buffer[128];
  ssize_t n = ::read(fd.fd, buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  buffer[n] = '\0';
  unsigned long long size = 0, resident = 0;
  if (std::sscanf(buffer, "%llu %llu", &size, &resident) != 2) return std::nullopt;
  static const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page > 0 ? page : 4096);
}

Fail run_fail(std::string_view code, const std::error_code& error) {
  return add_detail(new_fail(code, "无法启动程序: " + error.message()), error);
}

Fail wait_fail(const std::error_code& error) {
  return add_detail(new_fail("run.pollFailed", "等待程序结束失败: " + error.message()), error);
}

// How many times this process was continued (SIGCONT) since times_continued first ran, when the
// last continue came (CLOCK_MONOTONIC, the steady clock's, in nanoseconds), and what SIGCONT did
// before: that still runs.
std::atomic<uint64_t> g_continued{0};
std::atomic<int64_t> g_continued_at_ns{0};
struct sigaction g_continue_before {};

void on_continue(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  g_continued_at_ns.store(static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec,
                          std::memory_order_relaxed);
  g_continued.fetch_add(1, std::memory_order_release);
  errno = saved_errno;
  if (g_continue_before.sa_flags & SA_SIGINFO) {
    if (g_continue_before.sa_sigaction) g_continue_before.sa_sigaction(sig, info, context);
  } else if (g_continue_before.sa_handler != SIG_DFL && g_continue_before.sa_handler != SIG_IGN) {
    g_continue_before.sa_handler(sig);
  }
}

// The count of continues so far; the first call starts counting.
uint64_t times_continued() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    ::sigaction(SIGCONT, nullptr, &g_continue_before);
    struct sigaction action {};
    action.sa_sigaction = on_continue;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigaction(SIGCONT, &action, nullptr);
  });
  return g_continued.load(std::memory_order_acquire);
}

// When the last continue counted by times_continued came.
Clock::time_point last_continued_at() {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(g_continued_at_ns.load(std::memory_order_relaxed))));
}

// A look that finds at least this much time since the last one and no continue (yet) may have
// followed a stop of this process whose continue another thread is still counting: its handler
// runs on whichever thread the kernel picks, as the looking thread wakes.
constexpr auto kUnexplainedGap = std::chrono::milliseconds(500);
// How long a look that would find the limit passed after such a gap waits for that count.
constexpr auto kHandlerWait = std::chrono::milliseconds(250);
// A continue counted this soon after a look that found such a gap was that gap's.
constexpr auto kLateContinue = std::chrono::seconds(1);

Clock::time_point later_by(Clock::time_point at, Clock::duration by) {
  if (at == Clock::time_point::max() || by >= Clock::time_point::max() - at) {
    return Clock::time_point::max();
  }
  return at + by;
}

}  // namespace

struct TimeLimit::State {
  std::mutex mutex;
  Clock::time_point end;
  Clock::time_point last_look;
  uint64_t continues = 0;
  Clock::duration paused{0};
  // The last gap between two looks that no continue explained: compile time unless a continue
  // comes soon after it.
  std::optional<std::pair<Clock::time_point, Clock::time_point>> gap;

  // Counts the pauses from the last look to now, and gives the time it looked at. The count of
  // continues is read first: a stop between the two reads then shows in the time, as a gap or
  // with its continue counted, never as a continue whose stop is left out.
  Clock::time_point look() {
    uint64_t count = times_continued();
    Clock::time_point now = Clock::now();
    if (count == continues && now - last_look >= kUnexplainedGap && end != Clock::time_point::max() &&
        now >= end) {
      const Clock::time_point give_up = now + kHandlerWait;
      while ((count = times_continued()) == continues && Clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      now = Clock::now();
    }
    const Clock::duration since = now - last_look;
    Clock::duration pause = Clock::duration::zero();
    if (count != continues) {
      // The stop came after the last look and ended with the continue.
      const Clock::time_point at = std::min(last_continued_at(), now);
      if (at > last_look) pause = at - last_look;
      // A continue counted in a gap that a look found and did not explain (its count read just
      // before the stop), or just after that look: that gap.
      if (gap && at > gap->first && at - gap->second <= kLateContinue) {
        pause += gap->second - gap->first;
      }
      continues = count;
      gap.reset();
    } else if (since >= kUnexplainedGap) {
      gap.emplace(last_look, now);
    } else if (gap && now - gap->second > kLateContinue) {
      gap.reset();
    }
    if (pause > Clock::duration::zero()) {
      paused += pause;
      end = later_by(end, pause);
    }
    last_look = now;
    return now;
  }
};

TimeLimit::TimeLimit(Clock::time_point end) : state_(std::make_shared<State>()) {
  state_->end = end;
  state_->continues = times_continued();
  state_->last_look = Clock::now();
}

TimeLimit TimeLimit::after(Clock::duration limit) {
  return TimeLimit(later_by(Clock::now(), std::max(limit, Clock::duration::zero())));
}

TimeLimit::Clock::time_point TimeLimit::end() const {
  std::lock_guard lock(state_->mutex);
  state_->look();
  return state_->end;
}

bool TimeLimit::passed() const {
  std::lock_guard lock(state_->mutex);
  // The time of the look, not a later one: a stop after the look is counted at the next.
  return state_->look() >= state_->end;
}

void TimeLimit::set_aside(Clock::duration spent) const {
  std::lock_guard lock(state_->mutex);
  state_->continues = times_continued();
  state_->gap.reset();
  state_->last_look = Clock::now();
  state_->end = later_by(state_->end, std::max(spent, Clock::duration::zero()));
}

TimeLimit::Clock::duration TimeLimit::paused() const {
  std::lock_guard lock(state_->mutex);
  state_->look();
  return state_->paused;
}

std::filesystem::path inherited_folder_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

bool own_user_namespace_available() {
  static const bool available = [] {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Only system calls here: this process may have threads.
      ::_exit(enter_own_user_namespace() && ::chroot("/") == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

namespace {

// run_limited until the fixed `deadline`, or, when `limit` is given, until that limit's end.
Result<RunOutput> run_until(const Command& command, Clock::time_point deadline,
                            const TimeLimit* limit, const std::optional<RunLimits>& limits,
                            const std::function<void(uint32_t)>& on_page,
                            const std::function<void(const std::string&)>& on_lines,
                            bool cancellable, const std::function<bool()>& give_way) {
  auto shared = std::make_shared<RunShared>(static_cast<bool>(on_lines), static_cast<bool>(on_page));
  shared->stop.fd = ::eventfd(0, EFD_CLOEXEC);
  if (shared->stop.fd < 0) return run_fail("run.startFailed", last_error());

  // The ruleset is built here, before fork; the child only puts it in force.
  std::optional<LandlockRuleset> ruleset;
  if (command.confine && landlock_abi() > 0) {
    auto built = build_landlock_ruleset(*command.confine);
    if (!built) return built.fail();
    ruleset.emplace(std::move(*built));
  }
  // A program given no folder of its own works in one made for this run alone.
  RunFolder work;
  if (command.cwd.empty() && command.folder_fd < 0) {
    std::filesystem::path place;
    if (std::error_code error = RunFolder::make(work, &place)) {
      // The folder it was to be made in, for a message that names it.
      return add_param(add_number_param(run_fail("run.startFailed", error), "errno",
                                        static_cast<uint64_t>(error.value())),
                       "folder", lossy_utf8(place.string()));
    }
  }
  RunOutput result;
  // The run's ends that need no look at the program: its limit, a cancel, another's turn. A
  // program (or its keeper) that stands stopped while this process runs on is at work as far as
  // the limit goes: whoever stopped it, the limit ends it.
  auto ended = [&] {
    const bool late = limit != nullptr ? limit->passed() : Clock::now() >= deadline;
    if (late) {
      result.timed_out = true;
    } else if (cancellable && install_cancel_requested()) {
      result.cancelled = true;
    } else if (give_way && give_way()) {
      result.gave_way = true;
    }
    return result.timed_out || result.cancelled || result.gave_way;
  };
  auto started = start_child(command, limits, ruleset ? &*ruleset : nullptr, work.fd(), ended);
  if (auto* error = std::get_if<std::error_code>(&started)) {
    return run_fail("run.startFailed", *error);
  }
  if (auto* missing = std::get_if<std::string>(&started)) {
    return add_detail(new_fail("run.startFailed", "无法启动程序: " + *missing), *missing);
  }
  if (std::holds_alternative<EndedUnreported>(started)) return result;
  const Child child = std::get<Child>(started);
  auto out_reader = std::make_shared<ReaderState>(child.out_fd, true, command.whole_output_bytes);
  auto err_reader = std::make_shared<ReaderState>(child.err_fd, false);

  auto stop_readers = [&shared]() {
    uint64_t one = 1;
    ssize_t ignored = ::write(shared->stop.fd, &one, sizeof one);
    (void)ignored;
  };
  std::thread out_thread, err_thread;
  try {
    out_thread = std::thread(pump_output, shared, out_reader);
    err_thread = std::thread(pump_output, shared, err_reader);
  } catch (...) {
    stop_child(child.pid);
    stop_readers();
    if (out_thread.joinable()) out_thread.join();
    throw;
  }

  // Wakes the check loop the moment the child ends instead of at the next interval; without
  // pidfd support the loop just sleeps for the interval.
  Fd child_ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));

  uint32_t reported_pages = 0;
  int polls = 0;
  int status = 0;
  bool stopped = false;
  // A callback that throws ends the run as a cap would; its exception is rethrown once the child
  // and the readers are gone, so no thread is left running behind it.
  std::exception_ptr callback_error;
  auto report = [&] {
    try {
      if (on_lines) deliver_lines(*shared, on_lines);
      if (on_page) {
        uint32_t pages = shared->pages.load();
        if (pages != reported_pages) {
          reported_pages = pages;
          on_page(pages);
        }
      }
    } catch (...) {
      if (!callback_error) callback_error = std::current_exception();
    }
  };
  while (true) {
    report();
    if (callback_error) {
      stop_child(child.pid);
      stopped = true;
      break;
    }
    // The exit is seen without reaping: while the child is a zombie its id cannot be taken by a
    // new process, so the group kill can never reach another run's processes.
    siginfo_t info{};
    int waited = ::waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited == 0 && info.si_pid == child.pid) {
      // A grandchild left in the group may still hold the pipes; it goes too.
      if (child.pid >= 2) ::kill(-child.pid, SIGKILL);
      while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (waited < 0 && errno != EINTR) {
      std::error_code error = last_error();
      out_thread.detach();
      err_thread.detach();
      return wait_fail(error);
    }
    if (!ended() && limits && limits->memory_bytes > 0 && ++polls % kMemoryPollEvery == 0) {
      auto resident = resident_bytes(child.program);
      if (resident && *resident > limits->memory_bytes) result.limit = LimitKind::Memory;
    }
    if (result.timed_out || result.cancelled || result.gave_way || result.limit) {
      stop_child(child.pid);
      stopped = true;
      break;
    }
    if (child_ended.fd >= 0) {
      pollfd ended_fd = {child_ended.fd, POLLIN, 0};
      ::poll(&ended_fd, 1, static_cast<int>(kRunPollInterval.count()));
    } else {
      std::this_thread::sleep_for(kRunPollInterval);
    }
  }

  // The readers get a bounded grace to drain what is left before they are told to stop.
  {
    std::unique_lock lock(shared->done_mutex);
    bool done = shared->done_cv.wait_for(lock, kReaderGrace,
                                         [&] { return shared->readers_done == 2; });
    if (!done) stop_readers();
  }
  out_thread.join();
  err_thread.join();

  // A stream kept whole is kept as its bytes, without a copy.
  result.output = (command.whole_output_bytes > 0 ? std::move(out_reader->captured)
                                                  : decode_utf8_lossy(out_reader->captured)) +
                  decode_utf8_lossy(err_reader->captured);
  if (!callback_error) report();
  if (callback_error) std::rethrow_exception(callback_error);
  if (!stopped) {
    result.success = status == 0;
    if (limits && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) {
      result.limit = LimitKind::FileSize;
    }
    if (limits && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) result.limit = LimitKind::Cpu;
  }
  return result;
}

}  // namespace

Result<RunOutput> run_limited(const Command& command, Clock::time_point deadline,
                              std::optional<RunLimits> limits,
                              const std::function<void(uint32_t)>& on_page,
                              const std::function<void(const std::string&)>& on_lines,
                              bool cancellable, const std::function<bool()>& give_way) {
  return run_until(command, deadline, nullptr, limits, on_page, on_lines, cancellable, give_way);
}

Result<RunOutput> run_limited(const Command& command, const TimeLimit& deadline,
                              std::optional<RunLimits> limits,
                              const std::function<void(uint32_t)>& on_page,
                              const std::function<void(const std::string&)>& on_lines,
                              bool cancellable, const std::function<bool()>& give_way) {
  return run_until(command, Clock::time_point::max(), &deadline, limits, on_page, on_lines,
                   cancellable, give_way);
}

Result<RunOutput> run_limited_unstopped(const Command& command, std::chrono::milliseconds limit) {
  return run_limited(command, TimeLimit::after(limit));
}

}  // namespace quor
