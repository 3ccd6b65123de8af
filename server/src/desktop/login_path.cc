#include "desktop/login_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "core/paths.h"
#include "core/workfolder.h"
#include "tex/detect.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kLoginShellDeadline = std::chrono::seconds(3);
constexpr auto kLoginShellPoll = std::chrono::milliseconds(20);
// The most of the output that is kept: the text from the first marker on. Everything else is
// read and dropped, so a login file that prints a long greeting never blocks on a full pipe,
// and one that prints without end runs into the deadline, not into memory.
constexpr size_t kLoginOutputCap = 1048576;
// The most read at once before the clock is looked at again.
constexpr size_t kLoginReadSlice = 1048576;

std::vector<std::string> split_colon(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

// Whether the path is absolute, and its components without empty and "." ones.
std::pair<bool, std::vector<std::string_view>> folder_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return {path.starts_with('/'), parts};
}

bool is_folder(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}


// The parent of `pid` from /proc/<pid>/stat, read relative to the open /proc folder; -1 when
// it cannot be read. Uses only system calls: it runs in a forked child.
pid_t parent_of(int proc_fd, const char* pid) {
  char path[64];
  size_t length = 0;
  for (const char* p = pid; *p != '\0' && length < sizeof path - 6; ++p) path[length++] = *p;
  for (const char* p = "/stat"; *p != '\0'; ++p) path[length++] = *p;
  path[length] = '\0';
  int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  // "pid (name) state ppid ...": the name may hold spaces and brackets, so start after the
  // last ")".
  ssize_t close_paren = -1;
  for (ssize_t i = 0; i < n; ++i) {
    if (text[i] == ')') close_paren = i;
  }
  if (close_paren < 0) return -1;
  ssize_t i = close_paren + 1;
  int fields = 0;
  while (i < n && fields < 2) {
    while (i < n && text[i] == ' ') ++i;
    if (fields == 1) break;
    while (i < n && text[i] != ' ') ++i;
    ++fields;
  }
  pid_t parent = 0;
  bool digits = false;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    parent = parent * 10 + (text[i] - '0');
    digits = true;
  }
  return digits ? parent : -1;
}

// Sends SIGKILL to every child of this process; false when /proc cannot be listed.
bool kill_children(pid_t self) {
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return false;
  alignas(8) char buffer[8192];
  while (true) {
    long n = ::syscall(SYS_getdents64, proc_fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      auto* entry = reinterpret_cast<dirent64*>(buffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9') continue;
      pid_t pid = 0;
      bool numeric = true;
      for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*p - '0');
      }
      if (numeric && parent_of(proc_fd, name) == self) ::kill(pid, SIGKILL);
    }
  }
  ::close(proc_fd);
  return true;
}

// The keeper of one probe: a forked child that never execs and is a child subreaper, so that
// whatever the login shell starts (an ssh-agent or any other daemon that leaves its session
// and its parent) stays below it. It runs the shell in a session of its own (no controlling
// terminal: a login file that reads the terminal fails at once) and waits until the shell ends
// or `stop_fd` reports that the caller gave up or is gone; then it kills every descendant,
// reaping each, and ends. Only system calls: the caller may hold locks of other threads.
[[noreturn]] void run_probe_keeper(char* const argv[], int null_fd, int out_fd, int stop_fd,
                                   int work_fd) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t self = ::getpid();
  pid_t shell = ::fork();
  if (shell == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self) ::_exit(127);
    ::setsid();
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
    if (::fchdir(work_fd) != 0) ::_exit(127);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  ::close(out_fd);
  if (shell > 0) {
    while (true) {
      pollfd stop{stop_fd, POLLIN, 0};
      if (::poll(&stop, 1, static_cast<int>(kLoginShellPoll.count())) > 0) break;
      int status = 0;
      pid_t waited = ::waitpid(shell, &status, WNOHANG);
      if (waited == shell || (waited < 0 && errno != EINTR)) break;
    }
  }
  // A killed child's own children become this process's children before it can be reaped, so
  // repeating until no child is left ends the whole tree, however deep.
  while (true) {
    if (!kill_children(self)) ::_exit(0);
    int status = 0;
    pid_t waited = ::waitpid(-1, &status, __WALL);
    if (waited < 0 && errno != EINTR) ::_exit(0);
  }
}

// The login shell's output as it arrives, holding only what can matter: the text from the
// first marker to the second (at most kLoginOutputCap bytes), and whether all of the output so
// far is UTF-8, which is checked a piece at a time (only an unfinished character is carried).
class LoginOutput {
 public:
  void add(std::string_view piece) {
    check_utf8(piece);
    if (closed_ || too_long_) return;
    const size_t marker = kLoginPathMarker.size();
    // A marker may have begun in the last bytes kept.
    size_t from = kept_.size() >= marker - 1 ? kept_.size() - (marker - 1) : 0;
    kept_.append(piece);
    if (!opened_) {
      size_t at = kept_.find(kLoginPathMarker, from);
      if (at == std::string::npos) {
        kept_.erase(0, kept_.size() - std::min(kept_.size(), marker - 1));
        return;
      }
      kept_.erase(0, at);
      opened_ = true;
      from = 0;
    }
    size_t at = kept_.find(kLoginPathMarker, std::max(from, marker));
    if (at != std::string::npos) {
      kept_.resize(at + marker);
      closed_ = true;
    } else if (kept_.size() > kLoginOutputCap) {
      too_long_ = true;
      kept_.clear();
    }
  }

  std::vector<std::string> entries() const {
    if (!valid_ || !unfinished_.empty() || too_long_) return {};
    return login_path_entries(kept_);
  }

 private:
  void check_utf8(std::string_view piece) {
    if (!valid_) return;
    unfinished_.append(piece);
    // The last character may be cut off: its lead byte is among the last four bytes.
    size_t lead = unfinished_.size();
    while (lead > 0 && unfinished_.size() - lead < 4 &&
           (static_cast<unsigned char>(unfinished_[lead - 1]) & 0xC0) == 0x80) {
      --lead;
    }
    size_t cut = unfinished_.size();
    if (lead > 0) {
      auto byte = static_cast<unsigned char>(unfinished_[lead - 1]);
      size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (unfinished_.size() - (lead - 1) < length) cut = lead - 1;
    }
    valid_ = is_valid_utf8(std::string_view(unfinished_).substr(0, cut));
    unfinished_.erase(0, cut);
  }

  std::string kept_;
  std::string unfinished_;
  bool opened_ = false;    // the first marker has come; kept_ starts with it
  bool closed_ = false;    // the second marker has come; kept_ ends with it
  bool too_long_ = false;  // more than kLoginOutputCap bytes after the first marker
  bool valid_ = true;
};

}  // namespace

std::vector<std::string> login_path_entries(std::string_view output) {
  if (!is_valid_utf8(output)) return {};
  size_t first = output.find(kLoginPathMarker);
  if (first == std::string_view::npos) return {};
  std::string_view rest = output.substr(first + kLoginPathMarker.size());
  size_t second = rest.find(kLoginPathMarker);
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return split_colon(rest);
}

std::vector<std::string> probe_login_path() {
  const char* shell = std::getenv("SHELL");
  std::string program = shell ? shell : "/bin/sh";
  if (program.empty()) return {};
  std::string script = "printf '\\n__QUOR__%s__QUOR__' \"$PATH\"";
  std::string login = "-l", command = "-c";
  char* const argv[] = {program.data(), login.data(), command.data(), script.data(), nullptr};
  // Not the folder this process was started from: a folder of the probe's own.
  RunFolder work;
  if (RunFolder::make(work)) return {};

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return {};
  int out[2], stop[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(null_fd);
    return {};
  }
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    for (int fd : {null_fd, out[0], out[1]}) ::close(fd);
    return {};
  }
  pid_t keeper = ::fork();
  if (keeper == 0) {
    ::close(out[0]);
    ::close(stop[1]);
    run_probe_keeper(argv, null_fd, out[1], stop[0], work.fd());
  }
  for (int fd : {null_fd, out[1], stop[0]}) ::close(fd);
  if (keeper < 0) {
    ::close(out[0]);
    ::close(stop[1]);
    return {};
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

  LoginOutput output;
  bool readable = true;
  // Takes what the pipe holds now, up to `most` bytes, so that a shell that prints without end
  // still lets the caller look at the clock.
  auto drain = [&](size_t most) {
    char buffer[8192];
    for (size_t taken = 0; readable && taken < most;) {
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        output.add(std::string_view(buffer, static_cast<size_t>(n)));
        taken += static_cast<size_t>(n);
      } else if (n == 0) {
        readable = false;
      } else if (errno != EINTR) {
        break;
      }
    }
  };

  // The keeper ends once the shell has ended and everything it left behind is gone.
  auto deadline = std::chrono::steady_clock::now() + kLoginShellDeadline;
  bool ended = false;
  while (true) {
    int status = 0;
    pid_t waited = ::waitpid(keeper, &status, WNOHANG);
    if (waited == keeper) {
      ended = true;
      break;
    }
    if (waited < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (readable) {
      pollfd ready{out[0], POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(kLoginShellPoll.count()));
      drain(kLoginReadSlice);
    } else {
      std::this_thread::sleep_for(kLoginShellPoll);
    }
  }
  if (!ended) {
    // Closing the keeper's line tells it to end the shell and everything it started.
    ::close(stop[1]);
    int status = 0;
    while (::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(out[0]);
    return {};
  }
  ::close(stop[1]);
  // Every writer is gone: what is left is what the pipe buffered.
  drain(std::numeric_limits<size_t>::max());
  ::close(out[0]);
  return output.entries();
}

bool same_path_folder(std::string_view a, std::string_view b) {
  return folder_components(a) == folder_components(b);
}

std::string augmented_path(const std::optional<std::string>& process_path,
                           const std::vector<std::string>& login,
                           const std::vector<std::string>& well_known) {
  std::vector<std::string> list;
  if (process_path) list = split_colon(*process_path);
  auto add = [&list](const std::string& entry) {
    if (!is_folder(entry)) return;
    for (const std::string& present : list) {
      if (same_path_folder(present, entry)) return;
    }
    list.push_back(entry);
  };
  for (const std::string& entry : login) add(entry);
  for (const std::string& entry : well_known) add(entry);
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined += ':';
    joined += list[i];
  }
  return joined;
}

std::vector<std::string> well_known_path_folders(const fs::path& texlive_base) {
  std::vector<std::string> folders;
  std::optional<std::pair<unsigned, fs::path>> newest;
  std::error_code ec;
  for (fs::directory_iterator it(texlive_base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != 4 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    fs::path bin = it->path() / "bin" / std::string(tex_platform());
    std::error_code dir_ec;
    if (!fs::is_directory(bin, dir_ec)) continue;
    unsigned year = static_cast<unsigned>(std::stoul(name));
    if (!newest || year > newest->first) newest.emplace(year, bin);
  }
  if (newest) folders.push_back(newest->second.string());
  folders.push_back("/usr/local/bin");
  return folders;
}

void augment_path() {
  const char* path = std::getenv("PATH");
  std::optional<std::string> process_path;
  if (path) process_path = path;
  std::string repaired =
      augmented_path(process_path, probe_login_path(), well_known_path_folders());
  ::setenv("PATH", repaired.c_str(), 1);
}

}  // namespace quor
