// Project import over HTTP beside `unzip`: POST /api/projects/import of a zip holding 9,000 small
// .tex files (made by tests/fixtures/make-archives) against `unzip -q` of the same zip into a
// fresh folder. The import also uploads the bytes, cleans the result, looks for a .tex file and
// moves the folder into place; the goal is a ratio of at most 1.5. Prints the median of each and
// their ratio.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_util.h"
#include "projects_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main() {
  fs::path base = make_bench_folder("quor-bench-import-");
  if (base.empty()) return 1;
  fs::path archives = base / "archives";
  std::string make = "python3 '" QUOR_SOURCE_DIR "/tests/fixtures/make-archives' '" +
                     archives.string() + "' --many 9000";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "make-archives failed\n");
    return 1;
  }
  std::ifstream in(archives / "many.zip", std::ios::binary);
  std::string zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  int status = 0;
  {
    BenchServer server(base);
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      status = 1;
    } else {
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(120, 0);
      constexpr int kRounds = 9;
      std::vector<double> http_ms, unzip_ms;
      for (int i = 0; i < kRounds && status == 0; ++i) {
        auto start = Clock::now();
        auto res = client.Post("/api/projects/import?name=bench", zip, "application/zip");
        http_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        fs::path out = base / ("unzipped-" + std::to_string(i));
        start = Clock::now();
        bool unzipped =
            run_quiet({"unzip", "-q", (archives / "many.zip").string(), "-d", out.string()});
        unzip_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 201 || !unzipped) {
          std::fprintf(stderr, "import or unzip failed: %s\n",
                       res ? res->body.c_str() : "no reply");
          status = 1;
        }
      }
      if (status == 0) {
        double http = median_ms(http_ms), other = median_ms(unzip_ms);
        std::printf("POST import: median %.1f ms\n", http);
        std::printf("unzip -q:    median %.1f ms\n", other);
        std::printf("ratio import/unzip: %.3f (goal <= 1.5)\n", http / other);
      }
    }
  }
  fs::remove_all(base);
  return status;
}
