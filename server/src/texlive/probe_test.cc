#include "texlive/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"

namespace quor {
namespace {

using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

// A loopback download source on its own thread: "fast" answers at once, "slow" holds every
// request until it is stopped (at most ten minutes), "wrong" answers 404.
struct LoopbackSource {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> stopping{false};
  int port = 0;
  explicit LoopbackSource(const std::string& kind) {
    server.Get(R"(/tlnet/tlpkg/(.*))", [this, kind](const httplib::Request&, httplib::Response& res) {
      if (kind == "slow") {
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!stopping && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      if (kind == "wrong") {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      }
      res.set_content(std::string(600 * 1024, 'x'), "application/octet-stream");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LoopbackSource() {
    stopping = true;
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/tlnet/"; }
};

// A port on which nothing listens: bound to find a free one, then closed, so a connection to it
// is refused at once. (A server that was bound and never run still listens, and a connection
// to it waits for an answer until the probe's limit.)
std::string refusing_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  EXPECT_NE(port, 0) << "no free loopback port";
  return "http://127.0.0.1:" + std::to_string(port) + "/tlnet";
}

TEST(TexliveProbe, SourcesOnLoopback) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  LoopbackSource fast("fast"), slow("slow"), wrong("wrong");
  TempDir dir;
  write_text(dir.path / "tlnet" / "tlpkg" / "texlive.tlpdb", "name x\n");

  // Each probe alone gets a limit that a slow, busy machine stays within: only the answers count.
  EXPECT_TRUE(probe_mirror(fast.url(), 120));
  EXPECT_EQ(probe_mirror(wrong.url(), 120), std::nullopt);
  // A refused connection is an answer: the probe ends at once, not at its limit.
  auto refused_at = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_mirror(refusing_url(), 120), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - refused_at, std::chrono::seconds(60));
  EXPECT_EQ(probe_mirror((dir.path / "tlnet").string(), 120), 0u);
  EXPECT_EQ(probe_mirror(dir.path.string(), 120), std::nullopt);

  // All at once: the hanging source is cut at its own deadline (6 s for curl, 8 s at most) and
  // the answer never waits for it longer. The source would hold for ten minutes, so the upper
  // bound below tells a cut from a wait even on a slow, busy machine.
  auto start = std::chrono::steady_clock::now();
  auto results = probe_candidates({{"fast", fast.url()},
                                   {"slow", slow.url()},
                                   {"wrong", wrong.url()},
                                   {"refusing", refusing_url()},
                                   {"local", (dir.path / "tlnet").string()}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::minutes(3));
  EXPECT_GE(took, std::chrono::seconds(5));
  ASSERT_EQ(results.size(), 5u);
  EXPECT_TRUE(results["fast"]);
  EXPECT_EQ(results["slow"], std::nullopt);
  EXPECT_EQ(results["wrong"], std::nullopt);
  EXPECT_EQ(results["refusing"], std::nullopt);
  EXPECT_EQ(results["local"], 0u);

  ProbeResult speed = measure_mirror_speed({"fast", fast.url()});
  EXPECT_TRUE(speed.ms);
  EXPECT_EQ(speed.url, fast.url());
  ProbeResult missing = measure_mirror_speed({"wrong", wrong.url()});
  EXPECT_EQ(missing.ms, std::nullopt);  // curl printed its line, but the code was 404
  // Without curl on the tool path only local folders answer.
  ScopedEnv no_curl("PATH", dir.path.string());
  EXPECT_EQ(probe_mirror(fast.url(), 120), std::nullopt);
}

TEST(TexliveProbe, WriteoutRankingAndLines) {
  struct Case {
    const char* output;
    std::optional<uint64_t> ms, kbps;
  };
  const Case cases[] = {
      {"curl noise\r\nQUOR 206 524288 0.12 0.5\n", 120, 1347},
      {"QUOR 200 1000 0.25 0.25\n", 250, std::nullopt},
      {"QUOR 404 9 0.1 0.2\n", std::nullopt, std::nullopt},
      {"QUOR 200 0 0.1 0.2\n", std::nullopt, std::nullopt},
      {"QUOR 200 10 0.1\n", std::nullopt, std::nullopt},
      {"QUOR +200 2048 0.5 1.5 extra\n", 500, 2},
      {"QUOR 200 abc 0.5 1.5\nQUOR 200 2048 0.5 1.5\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ProbeResult r;
    read_speed_writeout(c.output, r);
    EXPECT_EQ(r.ms, c.ms) << c.output;
    EXPECT_EQ(r.kbps, c.kbps) << c.output;
  }

  std::vector<ProbeResult> results = {
      {std::nullopt, std::nullopt, "down", "https://down"},
      {80, std::nullopt, "ttfb", "https://ttfb"},
      {50, 100, "slowrate", "https://a"},
      {50, 900, "fastrate", "https://b"},
      {50, 100, "samerate", "https://c"},
      {0, std::nullopt, "custom", "/srv/tlnet"},
  };
  sort_probe_results(results);
  std::string order;
  for (const ProbeResult& r : results) order += r.id + " ";
  EXPECT_EQ(order, "custom fastrate slowrate samerate ttfb down ");

  EXPECT_EQ(format_probe_line("ctan", "", results[0]), "custom：本机目录，可用，/srv/tlnet");
  EXPECT_EQ(format_probe_line("x", "https://b/", results[1]), "fastrate（当前）：900 KB/s，首字节 50 ms，https://b");
  EXPECT_EQ(format_probe_line("ttfb", "", results[4]), "ttfb（当前）：首字节 80 ms，速度没测出来，https://ttfb");
  EXPECT_EQ(format_probe_line("", "", results[5]), "down：不通，https://down");
  EXPECT_EQ(probe_result_value(results[0]), "/srv/tlnet");
  EXPECT_EQ(probe_result_value(results[1]), "fastrate");
}

}  // namespace
}  // namespace quor
