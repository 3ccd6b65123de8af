#include "cli/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "compile/confine.h"
#include "core/jsonfile.h"
#include "core/workfolder.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

int g_signal_pipe[2] = {-1, -1};
// Set by the handler when a signal came.
std::atomic<int> g_signalled{0};
static_assert(std::atomic<int>::is_always_lock_free);
// Set once a signal is ending the run, before any child is killed.
std::atomic<bool> g_ending{false};
// Whether the command's outcome is being reported (claim_outcome_or_await_interrupt): a signal
// then ends nothing. Decided under g_outcome_mutex, with g_ending.
std::mutex g_outcome_mutex;
bool g_outcome_claimed = false;
std::mutex g_cleanup_mutex;
std::optional<fs::path> g_cleanup;

void on_signal(int sig) {
  int saved = errno;
  g_signalled.store(sig);
  unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// The fields of /proc/<pid>/stat that tell whose child a process is and where it runs.
struct ProcStat {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Reads them: the state, parent pid and process group after the command's closing ")".
std::optional<ProcStat> stat_of(const std::string& pid) {
  // A process may end while its file is read: the read then fails, and it is no child any more.
  std::optional<std::string> read = read_file_bytes("/proc/" + pid + "/stat", 4096);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  long parent = 0;
  long group = 0;
  if (!(fields >> state >> parent >> group) || state.empty()) return std::nullopt;
  return ProcStat{state[0], static_cast<pid_t>(parent), static_cast<pid_t>(group)};
}

// Calls `each` with the pid (as named in /proc) and the fields of every process but init.
template <class Each>
void for_each_process(Each each) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t pid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err != std::errc() || ptr != name.data() + name.size() || pid < 2) continue;
    if (std::optional<ProcStat> stat = stat_of(name)) each(pid, *stat);
  }
}

// Waits, at most kGroupsEndWait, until no process of `groups` runs any more (a killed process
// writes on until the kernel has ended it; one that has ended and is not yet reaped writes
// nothing), so that what is removed next is not written again behind the removal.
constexpr auto kGroupsEndWait = std::chrono::seconds(10);
void wait_for_groups_to_end(const std::vector<pid_t>& groups) {
  const auto give_up = std::chrono::steady_clock::now() + kGroupsEndWait;
  while (std::chrono::steady_clock::now() < give_up) {
    bool running = false;
    for_each_process([&](pid_t, const ProcStat& stat) {
      if (stat.state != 'Z' && stat.state != 'X' &&
          std::find(groups.begin(), groups.end(), stat.group) != groups.end()) {
        running = true;
      }
    });
    if (!running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// At exit: while a signal ends the run, the run's own end (a pass that failed because its
// engine was just killed, say) waits for end_run, so the exit status is always 128 + the signal.
void hold_for_end_run() {
  while (g_ending.load()) ::pause();
}

// Ends the run for `sig`, unless its outcome is already being reported.
void end_run(int sig) {
  {
    std::lock_guard<std::mutex> lock(g_outcome_mutex);
    if (g_outcome_claimed) return;
    g_ending.store(true);
  }
  // Three sweeps: a pass may start its next child while the first sweep runs.
  std::vector<pid_t> groups;
  for (int sweep = 0; sweep < 3; ++sweep) {
    for (pid_t group : kill_child_groups()) {
      if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    }
  }
  // What they were writing is removed only once they have ended.
  wait_for_groups_to_end(groups);
  std::optional<fs::path> folder;
  {
    std::lock_guard<std::mutex> lock(g_cleanup_mutex);
    folder = g_cleanup;
  }
  if (folder) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
  }
  // A tree made for this run's compile alone goes with it, and so do the folders made for one
  // operation: a map built for one compile, a staging folder of the shared map, run folders.
  discard_own_trees();
  remove_folders_at_end();
  ::_exit(128 + sig);
}

}  // namespace

std::vector<pid_t> kill_child_groups() {
  const pid_t self = ::getpid();
  std::vector<pid_t> groups;
  for_each_process([&](pid_t pid, const ProcStat& stat) {
    if (stat.parent != self) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    groups.push_back(pid);
  });
  return groups;
}

void watch_interrupts() {
  if (g_signal_pipe[0] >= 0) return;
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  std::atexit(hold_for_end_run);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  std::thread([] {
    unsigned char byte = 0;
    while (true) {
      ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
      if (n == 1) end_run(byte);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }).detach();
}

void claim_outcome_or_await_interrupt() {
  {
    std::lock_guard<std::mutex> lock(g_outcome_mutex);
    if (g_signalled.load() == 0 && !g_ending.load()) {
      g_outcome_claimed = true;
      return;
    }
  }
  // The watching thread ends the process.
  while (true) ::pause();
}

void set_interrupt_cleanup(std::optional<fs::path> folder) {
  std::lock_guard<std::mutex> lock(g_cleanup_mutex);
  g_cleanup = std::move(folder);
}

}  // namespace quor
