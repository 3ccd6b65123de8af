// Three packages installed through POST /api/case/install beside `tlmgr --usermode install` of
// the same three into a fresh user tree, both from the local package repository served on
// 127.0.0.1 (tests/texlive-repo). The route adds the follow-up scan, the queue settling and its
// bookkeeping around the same tlmgr run, so the ratio should stay at most 1.2. Each side gets a
// fresh, initialised user tree per round; prints the median of each and their ratio.
#include <httplib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/texlive_repo.h"
#include "bench_util.h"
#include "bench_service.h"
#include "core/toolenv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<std::string> kPackages = {"bussproofs", "eurosym", "ytableau"};

bool tlmgr_install(const quor_test::ManagedTexLayout& tex, const std::string& repository) {
  std::vector<std::string> argv = {"env", "TEXMFHOME=" + tex.home.string(),
                                   "TEXMFCONFIG=" + tex.config.string(),
                                   "TEXMFVAR=" + tex.var.string(), "tlmgr", "--usermode",
                                   "--repository", repository, "install"};
  argv.insert(argv.end(), kPackages.begin(), kPackages.end());
  std::vector<std::string> quiet = argv;
  return run_to_file(quiet, "/dev/null");
}

}  // namespace

int main() {
  fs::path base = make_bench_folder("quor-bench-install-");
  if (base.empty()) return 1;
  fs::path repo = quor_test::build_local_repository(QUOR_SOURCE_DIR,
                                                    fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  quor_test::RepoServer server(QUOR_SOURCE_DIR, repo / "tlnet");

  fs::path data = base / "data";
  quor_test::write_repository_data_folder(
      data, server.url(),
      R"({"bussproofs.sty":"bussproofs","eurosym.sty":"eurosym","ytableau.sty":"ytableau"})");
  setenv("QUOR_HOME", data.c_str(), 1);
  setenv("HOME", base.c_str(), 1);
  quor_test::ManagedTexLayout first(base / "round0", repo);
  quor::set_tool_env(first.tool_env(true));
  ServiceHere service = start_service_here();
  if (!service.client) return 1;
  httplib::Client& client = *service.client;

  constexpr int kRounds = 3;
  std::vector<double> route_ms, tlmgr_ms;
  int status = 0;
  std::string body = R"({"packages":["bussproofs","eurosym","ytableau"]})";
  for (int i = 0; i < kRounds && status == 0; ++i) {
    quor_test::ManagedTexLayout ours(base / ("route" + std::to_string(i)), repo);
    quor_test::ManagedTexLayout peer(base / ("peer" + std::to_string(i)), repo);
    ours.init_user_tree();
    peer.init_user_tree();
    quor::set_tool_env(ours.tool_env(true));
    auto start = Clock::now();
    auto res = client.Post("/api/case/install", body, "application/json");
    route_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    start = Clock::now();
    bool peer_ok = tlmgr_install(peer, server.url());
    tlmgr_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!res || res->status != 200 || res->body.find("\"ok\":true") == std::string::npos ||
        !peer_ok || !fs::exists(ours.home / "tex/latex/eurosym/eurosym.sty") ||
        !fs::exists(peer.home / "tex/latex/eurosym/eurosym.sty")) {
      std::fprintf(stderr, "install failed: %s\n", res ? res->body.c_str() : "no reply");
      status = 1;
    }
  }
  if (status == 0) {
    double route = median_ms(route_ms), peer = median_ms(tlmgr_ms);
    std::printf("POST /api/case/install: median %.0f ms\n", route);
    std::printf("tlmgr --usermode install: median %.0f ms\n", peer);
    std::printf("ratio route/tlmgr: %.3f (goal <= 1.2)\n", route / peer);
  }
  fs::remove_all(base);
  std::fflush(stdout);
  _exit(status);  // the service thread runs until the process ends
}
