// What asking "is this the user's, and can anyone else write it?" of the data folder's and the
// library's items costs, in this process with the real file system:
//  - a start (make_data_folder) of a private data folder holding 10,000 files of the user's: the
//    median of 10 starts;
//  - a start of a data folder once open to all: a folder of the user's, 0777, holding 10,000
//    files of the user's left 0666 and 10,000 folders of uid 65534 (run as root), all set aside;
//    then the next start;
//  - a listing of a library of 1,000 projects (list_library_projects): the median of 20;
//  - `quor build` of a small article with the system's TeX, once to warm up, then the median of 5.
// Build it against an older tree to see the figures before.
//
//   bench/own_alone
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/datadir.h"
#include "library/library.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// One start of the data folder named by QUOR_HOME, in ms; -1 when it was refused.
double timed_start(const fs::path& data) {
  ::setenv("QUOR_HOME", data.c_str(), 1);
  auto start = Clock::now();
  bool refused = quor::make_data_folder().has_value();
  double ms = ms_since(start);
  return refused ? -1 : ms;
}

}  // namespace

int main() {
  const fs::path top = make_bench_folder("quor-bench-own-");
  if (top.empty()) return 1;
  ::chmod(top.c_str(), 0755);
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr);  // one line per item set aside
  (void)quiet;

  // A private data folder of 10,000 files.
  const fs::path healthy = top / "healthy";
  fs::create_directories(healthy);
  for (int i = 0; i < 10000; ++i) write_file(healthy / ("f" + std::to_string(i)), "x", 0600);
  std::vector<double> starts;
  for (int i = 0; i < 10; ++i) starts.push_back(timed_start(healthy));
  std::printf("start, 10,000 own files (0600):            median %8.1f ms\n", median_ms(starts));

  // A data folder once open to all.
  const fs::path open = top / "open";
  fs::create_directories(open / "cli");
  ::chmod(open.c_str(), 0777);
  ::chmod((open / "cli").c_str(), 0777);
  for (int i = 0; i < 10000; ++i) write_file(open / "cli" / ("f" + std::to_string(i)), "x", 0666);
  const bool root = ::geteuid() == 0;
  if (root) {
    for (int i = 0; i < 10000; ++i) {
      const fs::path theirs = open / "cli" / ("d" + std::to_string(i));
      ::mkdir(theirs.c_str(), 0777);
      if (::chown(theirs.c_str(), 65534, 65534) != 0) return 1;
    }
  }
  std::printf("start, once-open cli/ with 10,000 0666 files%s: first %8.1f ms\n",
              root ? " and 10,000 folders of uid 65534" : "", timed_start(open));
  std::printf("                                           next  %8.1f ms\n", timed_start(open));

  // A library of 1,000 projects.
  const fs::path library = top / "library";
  fs::create_directories(library);
  for (int i = 0; i < 1000; ++i) {
    const fs::path project = library / ("p" + std::to_string(i));
    fs::create_directories(project);
    write_file(project / "main.tex", "\\documentclass{article}\n", 0644);
  }
  std::vector<double> listings;
  size_t listed = 0;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    listed = quor::list_library_projects(library).size();
    listings.push_back(ms_since(start));
  }
  std::printf("listing 1,000 projects (%zu listed):         median %8.2f ms\n", listed,
              median_ms(listings));

  // `quor build` of a small article.
  const fs::path data = top / "build-data";
  const fs::path project = top / "article";
  fs::create_directories(project);
  write_file(project / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nHello.\n\\end{document}\n", 0644);
  ::setenv("QUOR_HOME", data.c_str(), 1);
  ::setenv("HOME", top.c_str(), 1);
  const std::string quor = std::string(QUOR_BINARY_DIR) + "/bin/quor";
  std::vector<double> builds;
  for (int i = 0; i < 6; ++i) {
    auto start = Clock::now();
    bool ok = run_quiet({quor, "build", project.string(), "--json"});
    double ms = ms_since(start);
    if (!ok) std::printf("a build failed\n");
    if (i > 0) builds.push_back(ms);
  }
  std::printf("quor build of an article:                  median %8.1f ms\n", median_ms(builds));

  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
