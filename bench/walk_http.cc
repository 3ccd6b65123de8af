// The project walk over HTTP beside `find`: GET /api/p/:id/stat (whose tree fingerprint walks the
// whole project) on a project of 500 files next to a node_modules folder of 100,000 files, against
// a find that prunes the same names. node_modules must cost nothing, so the ratio should stay at
// most 1.0 even with the HTTP round trip. Prints the median of each and their ratio.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.h"
#include "projects_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  fs::path base = make_bench_folder("quor-bench-walk-http-");
  if (base.empty()) return 1;
  fs::path root = base / "data" / "quires" / "project";
  make_walk_project(root);

  std::vector<std::string> find = pruning_find(root);

  int status = 0;
  {
    BenchServer server(base);
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      status = 1;
    } else {
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(60, 0);
      constexpr int kRounds = 21;
      std::vector<double> http_ms, find_ms;
      for (int i = 0; i < kRounds && status == 0; ++i) {
        auto start = Clock::now();
        auto res = client.Get("/api/p/project/stat");
        http_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        bool found = run_quiet(find);
        find_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200 || !found) {
          std::fprintf(stderr, "stat or find failed\n");
          status = 1;
        }
      }
      if (status == 0) {
        double http = median_ms(http_ms), other = median_ms(find_ms);
        std::printf("GET stat: median %.3f ms\n", http);
        std::printf("find:     median %.3f ms\n", other);
        std::printf("ratio stat/find: %.3f (goal <= 1.0)\n", http / other);
      }
    }
  }
  fs::remove_all(base);
  return status;
}
