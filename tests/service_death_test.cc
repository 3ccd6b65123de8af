// The programs a service starts die with it: quor-server with the built-in TeX is killed with
// SIGKILL while a silent engine loop, a looping bibliography style and a tlmgr install waiting
// on a stalled download run; afterwards none of the processes it had started is left.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

// A file of /proc read with system calls: empty when the process is gone, even mid-read.
std::string read_proc(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : text;
}

// The parent process id and command name of a process; none when it is gone or a zombie.
struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
};

std::optional<ProcInfo> proc_info(pid_t pid) {
  std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) {
    return std::nullopt;
  }
  if (stat[close + 2] == 'Z') return std::nullopt;
  ProcInfo info;
  info.comm = stat.substr(open + 1, close - open - 1);
  info.ppid = std::stoi(stat.substr(close + 4));
  return info;
}

// Every living process below `root`, by walking the parent links of all processes.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, ppid
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      if (auto info = proc_info(pid)) all.emplace_back(pid, info->ppid);
    }
    closedir(dir);
  }
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const auto& [pid, ppid] : all) {
      if (ppid == found[i]) found.push_back(pid);
    }
  }
  found.erase(found.begin());
  return found;
}

std::string cmdline(pid_t pid) {
  std::string text = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

const char* kLoopDocument =
    "\\documentclass{article}\n\\begin{document}\nx\\loop\\iftrue\\repeat\n\\end{document}\n";
const char* kBibDocument =
    "\\documentclass{article}\n\\begin{document}\nSee \\cite{a}.\n"
    "\\bibliographystyle{loop}\n\\bibliography{refs}\n\\end{document}\n";
const char* kRefs = "@misc{a, title={A}}\n";
// A bibliography style that never ends.
const char* kLoopStyle =
    "ENTRY {} {} {}\nFUNCTION {forever} { { #1 } { } while$ }\nREAD\nEXECUTE {forever}\n";

// The application with the built-in TeX, a library with the projects "loop" and "bib", and a
// download source whose containers never arrive.
struct DyingService {
  TempDir dir{"quor-death-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  RepoServer stalling{QUOR_SOURCE_DIR, repository / "tlnet", "/archive/"};
  fs::path data = dir.path / "data";
  fs::path program = install_with_builtin_tex(dir.path / "app");
  std::unique_ptr<ServerProcess> server;

  DyingService() {
    fs::create_directories(dir.path / "home");
    fs::create_directories(dir.path / "tmp");
    link_system_tools(dir.path / "bin");
    // The assembled built-in TeX lacks bibtex (the system's is an alternatives link).
    fs::create_symlink("/usr/bin/bibtex.original", dir.path / "bin" / "bibtex");
    write_text(data / "quires" / "loop" / "main.tex", kLoopDocument);
    write_text(data / "quires" / "bib" / "main.tex", kBibDocument);
    write_text(data / "quires" / "bib" / "refs.bib", kRefs);
    write_text(data / "quires" / "bib" / "loop.bst", kLoopStyle);
    // An install takes only packages the queue names.
    write_text(data / "case" / "queue.json",
               json{{"packages", {{"ytableau", {"bib"}}}}, {"files", json::object()}, {"updated", 1}}
                   .dump());
    // The compile limit leaves the loops running until the service is killed, however loaded
    // the machine.
    write_text(data / "settings.json", json{{"mirror", "custom"},
                                            {"customMirror", stalling.url() + "/tlnet"},
                                            {"timeoutSecs", 1800}}
                                           .dump());
  }

  void start() {
    server = std::make_unique<ServerProcess>(
        dir.path,
        std::map<std::string, std::string>{{"QUOR_HOME", data.string()},
                                           {"HOME", (dir.path / "home").string()},
                                           {"PATH", (dir.path / "bin").string()},
                                           {"TMPDIR", (dir.path / "tmp").string()}},
        program);
    ASSERT_TRUE(server->serving()) << server->stderr_text();
  }

  // Waits (bounded) until a process below the service runs a command line holding `marker`.
  bool wait_for_child(const std::string& marker) const {
    return eventually([&] {
      for (pid_t pid : descendants(server->pid())) {
        if (cmdline(pid).find(marker) != std::string::npos) return true;
      }
      return false;
    });
  }
};

TEST(ServiceDeath, EveryChildDiesWithAKilledService) {
  DyingService s;
  struct Case {
    std::string name;
    std::function<void(const ServerProcess&)> start;
    std::string marker;  // in the command line of the child that must be running
  };
  const std::vector<Case> cases = {
      {"engine loop",
       [](const ServerProcess& server) {
         auto res = server.client().Post("/api/p/loop/build");
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 202) << res->body;
       },
       "main.tex"},
      {"looping bibliography style",
       [](const ServerProcess& server) {
         auto res = server.client().Post("/api/p/bib/build");
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 202) << res->body;
       },
       "bibtex"},
      {"tlmgr install",
       [](const ServerProcess& server) {
         // The request only ends with the service; it is left to its own thread.
         std::thread([port = server.port()] {
           httplib::Client client("127.0.0.1", port);
           client.set_read_timeout(120, 0);
           client.Post("/api/case/install", json{{"packages", {"ytableau"}}}.dump(),
                       "application/json");
         }).detach();
       },
       "install ytableau"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    s.start();
    tc.start(*s.server);
    ASSERT_TRUE(s.wait_for_child(tc.marker)) << s.server->stderr_text();
    // Let the child settle into its loop or its download.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<pid_t> children = descendants(s.server->pid());
    ASSERT_FALSE(children.empty());
    s.server->kill_now();
    std::vector<std::string> left;
    eventually([&] {
      left.clear();
      for (pid_t pid : children) {
        if (proc_info(pid)) left.push_back(std::to_string(pid) + " " + cmdline(pid));
      }
      return left.empty();
    });
    EXPECT_TRUE(left.empty()) << "still running: " << testing::PrintToString(left);
    // A process left behind must not outlive the test either.
    for (pid_t pid : children) {
      if (proc_info(pid)) kill(pid, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace quor_test
