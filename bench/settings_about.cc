// The settings and about pages against a real quor-server with Debian's TeX Live on its PATH:
//  - GET /api/settings and GET /api/about, each on a fresh service: the first request, then the
//    median and slowest of 20 later ones;
//  - the first of each after POST /api/tex/refresh (which makes the service read TeX Live's
//    facts again), then the median of 20 later ones;
//  - GET /api/tex, which starts no TeX Live tool, the same way, for comparison;
//  - two settings requests and an about request sent at once to a fresh service: the time until
//    all three were answered.
// Give it another quor-server (an older build) to see the figures before.
//
//   bench/settings_about [quor-server to time]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "projects_server.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kLater = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One request's answer time in ms, or -1 when it got no 200.
double timed(httplib::Client& client, const char* method, const std::string& path) {
  auto start = Clock::now();
  httplib::Result res = std::string(method) == "GET" ? client.Get(path) : client.Post(path);
  double ms = ms_since(start);
  return res && res->status == 200 ? ms : -1;
}

// A new client with timeouts long enough for a slow tlmgr.
httplib::Client client_of(const BenchServer& server) {
  httplib::Client client("127.0.0.1", server.port);
  client.set_read_timeout(600, 0);
  return client;
}

// The first request and the median and slowest of the later ones, each line printed.
void first_and_later(httplib::Client& client, const std::string& path, const char* when) {
  double first = timed(client, "GET", path);
  std::vector<double> later;
  for (int i = 0; i < kLater; ++i) later.push_back(timed(client, "GET", path));
  double slowest = *std::max_element(later.begin(), later.end());
  std::printf("%-14s %-22s first %9.1f ms   later: median %8.2f ms, slowest %8.2f ms\n",
              path.c_str(), when, first, median_ms(later), slowest);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : QUOR_SERVER_BIN;
  fs::path base = make_bench_folder("quor-bench-settings-");
  if (base.empty()) return 1;
  std::printf("quor-server: %s\nPATH=/usr/bin:/bin (Debian's TeX Live), %d later requests each\n\n",
              program.c_str(), kLater);
  int round = 0;
  for (const std::string path : {"/api/settings", "/api/about", "/api/tex"}) {
    BenchServer server(base / ("s" + std::to_string(round++)), "/usr/bin:/bin", program);
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      return 1;
    }
    httplib::Client client = client_of(server);
    first_and_later(client, path, "fresh service");
    if (timed(client, "POST", "/api/tex/refresh") < 0) std::fprintf(stderr, "refresh failed\n");
    first_and_later(client, path, "after a refresh");
  }

  BenchServer server(base / "together", "/usr/bin:/bin", program);
  if (server.port == 0) return 1;
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (const char* path : {"/api/settings", "/api/settings", "/api/about"}) {
    clients.emplace_back([&server, path] {
      httplib::Client client = client_of(server);
      timed(client, "GET", path);
    });
  }
  for (std::thread& t : clients) t.join();
  std::printf("\n2 x /api/settings + /api/about at once on a fresh service: all answered in %.1f ms\n",
              ms_since(start));
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
