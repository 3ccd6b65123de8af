// The service process under the limits of its machine: few descriptors allowed at start, and no
// thread to be had for a connection.
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quor_test {
namespace {

// Sets one resource limit of this process for as long as the object lives; children started
// meanwhile inherit it.
struct LimitFor {
  int resource;
  rlimit saved{};
  bool set = false;
  LimitFor(int which, rlim_t soft) : resource(which) {
    if (::getrlimit(resource, &saved) != 0) return;
    rlimit changed = saved;
    changed.rlim_cur = soft;
    set = ::setrlimit(resource, &changed) == 0;
  }
  ~LimitFor() {
    if (set) ::setrlimit(resource, &saved);
  }
};

// The soft and hard limit of open files of process `pid`, as the system shows them.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(14));
    std::string soft, hard;
    words >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// The children of this process's main thread (ServerProcess forks from it).
std::vector<pid_t> children() {
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  std::vector<pid_t> out;
  for (pid_t pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST(ServiceLimits, DescriptorSoftLimitIsRaisedToTheHardLimit) {
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  ServiceHome h;
  std::unique_ptr<ServerProcess> server;
  {
    LimitFor low(RLIMIT_NOFILE, 256);
    ASSERT_TRUE(low.set);
    server = h.start();
  }
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  std::vector<pid_t> pids = children();
  ASSERT_EQ(pids.size(), 1u);
  auto [soft, hard] = open_files_limits(pids[0]);
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");
}

TEST(ServiceLimits, NoThreadForAConnectionMeans503AndTheServiceGoesOn) {
  // Every thread's stack is reserved at the size of the stack limit at start; at a terabyte
  // none can be had, while the process itself starts and accepts as usual.
  ServiceHome h;
  std::unique_ptr<ServerProcess> server;
  {
    LimitFor huge_stacks(RLIMIT_STACK, rlim_t{1} << 40);
    ASSERT_TRUE(huge_stacks.set);
    server = h.start();
  }
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  for (int i = 0; i < 3; ++i) {
    auto res = server->client().Get("/api/health");
    ASSERT_TRUE(res) << "no answer to connection " << i;
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->get_header_value("Connection"), "close");
    EXPECT_EQ(json::parse(res->body), (json{{"code", "internal"}, {"message", "内部错误"},
                                            {"params", json::object()}}));
  }
}

}  // namespace
}  // namespace quor_test
