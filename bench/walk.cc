// Project walk beside `find`: a project of 500 files next to a node_modules folder of 100,000
// files. The walk must never enter node_modules, so it should cost no more than a find that prunes
// the same names. Prints the median time of each and their ratio (goal: at most 1.0).
//
// find is started with posix_spawn and waited for directly: the process runner polls its child
// every 50 ms, which would swamp a run of a few milliseconds. The argv is fixed; no shell is used.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "walk.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void touch(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Runs argv with standard output into `out`; true when it exited with status 0.
bool run_to_file(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "quor-bench-walk-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path base = fs::canonical(tmpl);
  fs::path root = base / "project";

  for (int d = 0; d < 10; ++d) {
    fs::path dir = root / ("chapter" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) touch(dir / ("part" + std::to_string(f) + ".tex"));
  }
  for (int p = 0; p < 1000; ++p) {
    fs::path dir = root / "node_modules" / ("pkg" + std::to_string(p));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) touch(dir / ("file" + std::to_string(f) + ".js"));
  }

  std::vector<std::string> find = {"find", root.string(), "-mindepth", "1", "-maxdepth", "7", "("};
  for (const char* name :
       {".git", ".quor", "press", "target", ".DS_Store", "node_modules", ".quor-archived"}) {
    if (find.back() != "(") find.push_back("-o");
    find.insert(find.end(), {"-name", name});
  }
  find.insert(find.end(), {")", "-prune", "-o", "-print"});
  fs::path listing = base / "find.out";

  constexpr int kRounds = 21;
  std::vector<double> walk_ms, find_ms;
  size_t walked = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    std::vector<quor::TreeEntry> entries;
    quor::walk_project_files(root, root, entries, 0);
    quor::sort_tree_entries(entries);
    walk_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    walked = entries.size();

    start = Clock::now();
    bool ok = run_to_file(find, listing);
    find_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!ok) {
      std::fprintf(stderr, "find failed\n");
      fs::remove_all(base);
      return 1;
    }
  }
  std::ifstream in(listing);
  size_t found = 0;
  for (std::string line; std::getline(in, line);) ++found;
  fs::remove_all(base);

  double walk = median_ms(walk_ms), other = median_ms(find_ms);
  std::printf("walk: %zu items, median %.3f ms\n", walked, walk);
  std::printf("find: %zu items, median %.3f ms\n", found, other);
  std::printf("ratio walk/find: %.3f (goal <= 1.0)\n", walk / other);
  return 0;
}
