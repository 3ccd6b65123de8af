// GET /api/projects over HTTP with 1,000 library projects, each with a main.tex and a saved
// engine preference: the time per request (median of 21), beside `ls -l` of the same library
// for scale. The list reads each project's top level and its preferences file, never deeper.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "projects_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds the fixture under base/data, the folder BenchServer hands the service as QUOR_HOME, and
// only then starts the service on it. One client then alternates a timed request with a timed ls,
// so both medians come from the same stretch of time. The first failure sets status, which ends
// the loop, suppresses the figures and becomes the exit code.
int main() {
  fs::path base = make_bench_folder("quor-bench-projects-");
  if (base.empty()) return 1;
  fs::path library = base / "data" / "quires";
  fs::path prefs = base / "data" / "projects";
  fs::create_directories(prefs);
  for (int p = 0; p < 1000; ++p) {
    std::string id = "project-" + std::to_string(p);
    fs::create_directories(library / id / "figures");
    std::ofstream(library / id / "main.tex") << "\\documentclass{article}\n";
    std::ofstream(library / id / "chapter.tex") << "\\input{x}\n";
    std::ofstream(prefs / (id + ".json")) << "{\n  \"engine\": \"xelatex\"\n}";
  }

  int status = 0;
  {
    // Lives in its own block so that its destructor kills and reaps the service before remove_all
    // deletes the folder it works in.
    BenchServer server(base);
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      status = 1;
    } else {
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(60, 0);
      constexpr int kRounds = 21;
      std::vector<double> list_ms, ls_ms;
      size_t rows = 0;
      for (int i = 0; i < kRounds && status == 0; ++i) {
        auto start = Clock::now();
        auto res = client.Get("/api/projects");
        // Stored before the answer is checked; a failed round's sample does no harm, since nothing
        // is printed then.
        list_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        bool listed = run_quiet({"ls", "-l", "--", library.string()});
        ls_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200 || !listed) {
          std::fprintf(stderr, "list or ls failed\n");
          status = 1;
        } else {
          // Counts opening braces instead of parsing, outside both timed spans: three flat objects
          // give 3, and a nested or enclosing object would add one.
          rows = static_cast<size_t>(std::count(res->body.begin(), res->body.end(), '{'));
        }
      }
      if (status == 0) {
        std::printf("GET /api/projects: %zu rows, median %.3f ms per request\n", rows,
                    median_ms(list_ms));
        std::printf("ls -l of the library: median %.3f ms\n", median_ms(ls_ms));
        // Below 1 the request was the faster: 2 ms against 4 ms prints 0.500.
        std::printf("ratio list/ls: %.3f\n", median_ms(list_ms) / median_ms(ls_ms));
      }
    }
  }
  fs::remove_all(base);
  return status;
}
