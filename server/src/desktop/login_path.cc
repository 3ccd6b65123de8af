#include "desktop/login_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/paths.h"
#include "tex/detect.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kLoginShellDeadline = std::chrono::seconds(3);
constexpr auto kLoginShellPoll = std::chrono::milliseconds(20);
// Read while the shell runs; beyond this the shell blocks on its full pipe, so a login file
// that prints without end runs into the deadline instead of into memory.
constexpr size_t kLoginOutputCap = 1048576;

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
[[noreturn]] void run_probe_keeper(char* const argv[], int null_fd, int out_fd, int stop_fd) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  pid_t self = ::getpid();
  pid_t shell = ::fork();
  if (shell == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != self) ::_exit(127);
    ::setsid();
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) ::_exit(127);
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
    run_probe_keeper(argv, null_fd, out[1], stop[0]);
  }
  for (int fd : {null_fd, out[1], stop[0]}) ::close(fd);
  if (keeper < 0) {
    ::close(out[0]);
    ::close(stop[1]);
    return {};
  }
  ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);

  std::string output;
  bool readable = true;
  // Takes what the pipe holds now, up to `limit` bytes in all.
  auto drain = [&](size_t limit) {
    char buffer[8192];
    while (readable && output.size() < limit) {
      ssize_t n = ::read(out[0], buffer, std::min(sizeof buffer, limit - output.size()));
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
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
    if (readable && output.size() < kLoginOutputCap) {
      pollfd ready{out[0], POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(kLoginShellPoll.count()));
      drain(kLoginOutputCap);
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
  drain(std::string::npos);
  ::close(out[0]);
  return login_path_entries(output);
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
