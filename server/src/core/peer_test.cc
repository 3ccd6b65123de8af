#include "core/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

constexpr uid_t kOtherUser = 65534;

// A socket listening on 127.0.0.1, closed with the object.
struct Loopback {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Loopback() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(addr.sin_port);
  }
  ~Loopback() { ::close(listener); }
  int accept_one() const { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A connection of this process's own user, made in the same process.
int connect_here(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  return fd;
}

using Lookup = std::function<Result<uid_t>(int)>;

const std::vector<std::pair<const char*, Lookup>>& lookups() {
  static const std::vector<std::pair<const char*, Lookup>> all = {
      {"socket diagnostics", peer_owner_by_sock_diag},
      {"/proc/net/tcp", peer_owner_by_proc_net},
      {"both", peer_owner},
  };
  return all;
}

TEST(PeerOwner, EachSourceTellsTheUserOfTheOtherEnd) {
  struct Case {
    const char* who;
    uid_t uid;
    std::function<int(int)> connect;
  };
  std::vector<Case> cases = {{"this process", ::geteuid(), connect_here}};
  if (::geteuid() == 0) {
    cases.push_back({"a child of another user", kOtherUser,
                     [](int port) { return quor_test::connect_as(kOtherUser, port); }});
  }
  Loopback loopback;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    int client = c.connect(loopback.port);
    ASSERT_GE(client, 0);
    int served = loopback.accept_one();
    ASSERT_GE(served, 0);
    for (const auto& [source, lookup] : lookups()) {
      SCOPED_TRACE(source);
      Result<uid_t> owner = lookup(served);
      ASSERT_TRUE(owner.ok()) << owner.fail().message;
      EXPECT_EQ(*owner, c.uid);
    }
    ::close(served);
    ::close(client);
  }
}

// A client may send its request and close at once. Its socket then lives on without an owner,
// first while it closes (reported with its own uid on recent kernels, 0 on older ones), then as a
// bare record of the connection that lingers a minute, reported with uid 0: neither may pass for
// root.
TEST(PeerOwner, AClosedOtherEndIsNeverTakenForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  for (bool lingering : {false, true}) {
    SCOPED_TRACE(lingering ? "lingering after the close" : "closing");
    Loopback loopback;
    int client = quor_test::connect_as(kOtherUser, loopback.port, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_GE(client, 0);
    ::close(client);
    int served = loopback.accept_one();
    ASSERT_GE(served, 0);
    // The close has reached this end once the stream ends here.
    char buffer[64];
    while (::recv(served, buffer, sizeof(buffer), 0) > 0) {
    }
    if (lingering) {
      // The acknowledgement of the close goes out now instead of a little later; over the
      // loopback the other end has taken it when the call returns, and lingers from then on.
      int on = 1;
      ASSERT_EQ(::setsockopt(served, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof(on)), 0);
    }
    for (const auto& [source, lookup] : lookups()) {
      SCOPED_TRACE(source);
      Result<uid_t> owner = lookup(served);
      if (owner) {
        EXPECT_EQ(*owner, kOtherUser);
      } else {
        EXPECT_EQ(owner.fail().code, "peer.unknown");
        EXPECT_EQ(owner.fail().message, "连接另一端的套接字已经关闭");
      }
    }
    ::close(served);
  }
}

}  // namespace
}  // namespace quor
