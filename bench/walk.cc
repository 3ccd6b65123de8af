// Project walk beside `find`: a project of 500 files next to a node_modules folder of 100,000
// files. The walk must never enter node_modules, so it should cost no more than a find that prunes
// the same names. Prints the median time of each and their ratio (goal: at most 1.0).
//
// find is started with posix_spawn and waited for directly: the process runner polls its child
// every 50 ms, which would swamp a run of a few milliseconds. The argv is fixed; no shell is used.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "library/walk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  fs::path base = make_bench_folder("quor-bench-walk-");
  if (base.empty()) return 1;
  fs::path root = base / "project";

  make_walk_project(root);

  std::vector<std::string> find = pruning_find(root);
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
