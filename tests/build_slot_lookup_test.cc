// A failed build's package lookup runs after its compile slot is given back: with one slot and a
// download source that never answers, a second project builds while the first one's tlmgr
// search still waits.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "build_fixture.h"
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

// Whether a process below `root` (walking parent links) runs a command line holding `marker`.
bool child_runs(pid_t root, const std::string& marker) {
  std::vector<std::pair<pid_t, pid_t>> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 4 >= stat.size()) continue;
      all.emplace_back(pid, std::stoi(stat.substr(close + 4)));
    }
    closedir(dir);
  }
  std::vector<pid_t> below{root};
  for (size_t i = 0; i < below.size(); ++i) {
    for (const auto& [pid, ppid] : all) {
      if (ppid != below[i]) continue;
      below.push_back(pid);
      std::string line = read_proc("/proc/" + std::to_string(pid) + "/cmdline");
      for (char& c : line) {
        if (c == '\0') c = ' ';
      }
      if (line.find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(BuildSlots, LookupOfAFailedBuildHoldsNoSlot) {
  TempDir dir{"quor-slot-lookup-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  RepoServer stalled(QUOR_SOURCE_DIR, repository / "tlnet", "/");
  fs::path data = dir.path / "data";
  fs::path program = install_with_builtin_tex(dir.path / "app");
  fs::create_directories(dir.path / "home");
  fs::create_directories(dir.path / "tmp");
  link_system_tools(dir.path / "bin");
  write_text(data / "quires" / "missing" / "main.tex",
             "\\documentclass{article}\n\\usepackage{quornosuchpackage}\n\\begin{document}\nx\n"
             "\\end{document}\n");
  write_text(data / "quires" / "fine" / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nfine\n\\end{document}\n");
  // One compile slot, and room for a compile with a cold cache on a loaded machine.
  write_text(data / "settings.json", json{{"mirror", "custom"},
                                          {"customMirror", stalled.url() + "/tlnet"},
                                          {"parallel", 1},
                                          {"timeoutSecs", 1800}}
                                         .dump());
  ServerProcess server(dir.path,
                       {{"QUOR_HOME", data.string()},
                        {"HOME", (dir.path / "home").string()},
                        {"PATH", (dir.path / "bin").string()},
                        {"TMPDIR", (dir.path / "tmp").string()}},
                       program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();

  EventLog events(server);
  auto started = server.client().Post("/api/p/missing/build");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 202) << started->body;
  ASSERT_TRUE(eventually([&] { return child_runs(server.pid(), "search"); }))
      << "the failed build never looked its file up";

  auto client = server.client();
  client.set_read_timeout(600, 0);
  auto fine = client.Post("/api/p/fine/build?wait=1");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200) << fine->body;
  EXPECT_EQ(json::parse(fine->body)["ok"], true) << fine->body;
  // The second build got the one slot while the failed build was still in its lookup: its job
  // started before the failed build's job ended (which comes only after the lookup).
  std::vector<json> seen;
  auto at = [&](const std::string& project, const std::string& type) {
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i]["projectId"] == project && seen[i]["type"] == type) return i;
    }
    return seen.size();
  };
  // The event stream's copies may arrive a moment after the reply.
  ASSERT_TRUE(eventually([&] {
    seen = events.snapshot();
    return at("fine", "job.end") < seen.size();
  }));
  EXPECT_LT(at("fine", "job.started"), at("missing", "job.end"));
}

}  // namespace
}  // namespace quor_test
