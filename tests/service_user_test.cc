// Only the user who runs the service is served. Any local user can reach its loopback port; a
// connection from another user is answered 403 before any route (API, event stream, web UI),
// while the owner's own clients, kept-alive connections included, are served as before.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fail.h"
#include "core/peer.h"
#include "http_test_util.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

constexpr uid_t kOtherUser = 65534;

// The status line's code of a reply head, or 0.
int status_of(const std::string& head) {
  if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return 0;
  return std::stoi(head.substr(9, 3));
}

std::string request(const std::string& method, const std::string& target, int port,
                    const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\n";
  if (!body.empty()) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n";
  }
  return out + "\r\n" + body;
}

TEST(ServiceUser, AnotherUserIsRefusedBeforeEveryRouteTheOwnerIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  ServiceHome home;
  fs::path dist = home.dir.path / "dist";
  write_text(dist / "index.html", "<p>quor</p>");
  // A folder only the owner may read, which another user must not reach through the service.
  fs::path secret = home.dir.path / "secret";
  write_text(secret / "notes.tex", "secret text");
  fs::permissions(secret, fs::perms::owner_all);
  auto env = home.env();
  env["QUOR_DIST"] = dist.string();
  ServerProcess server(home.dir.path, env);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  const int port = server.port();

  struct Case {
    const char* what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"an API route", request("GET", "/api/projects", port)},
      {"the event stream", request("GET", "/api/events", port)},
      {"a page of the web UI", request("GET", "/some/page", port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawSocket other(RawSocket::Adopted{connect_as(kOtherUser, port, c.request)});
    ASSERT_GE(other.fd, 0);
    std::string head = other.read_until("\r\n\r\n");
    EXPECT_EQ(status_of(head), 403) << head;
    if (status_of(head) == 403) {
      std::string body = other.read_to_end();
      nlohmann::json refusal = nlohmann::json::parse(body, nullptr, false);
      EXPECT_EQ(refusal["code"], "request.otherUser") << body;
      EXPECT_EQ(refusal["message"], "只接受运行本服务的用户的连接，这个连接来自另一个用户");
      EXPECT_EQ(refusal["params"], (nlohmann::json{{"uid", kOtherUser}}));
    }

    RawSocket own(port);
    own.send(c.request);
    head = own.read_until("\r\n\r\n");
    EXPECT_EQ(status_of(head), 200) << head;
  }

  // A write of another user changes nothing: the folder is not added to the owner's library.
  nlohmann::json add = {{"path", secret.string()}};
  RawSocket other(RawSocket::Adopted{
      connect_as(kOtherUser, port, request("POST", "/api/folders", port, add.dump()))});
  ASSERT_GE(other.fd, 0);
  std::string reply = other.read_to_end();
  EXPECT_EQ(status_of(reply), 403) << reply;
  nlohmann::json projects = server.get_json("/api/projects");
  EXPECT_EQ(projects.dump().find("secret"), std::string::npos) << projects.dump();
}

// The owner's kept-alive connection is served request after request, and who is at its other
// end is asked once, when it opens.
TEST(ServiceUser, TheOwnersKeptAliveConnectionIsAskedForOnce) {
  auto ping = [](quor::AppState&, quor::Request&) { return quor::json_reply(200, "{}"); };
  TestServer server({{"GET", "/api/ping", ping}});
  const uint64_t before = quor::peer_owner_lookups();
  RawSocket own(server.port());
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    own.send(request("GET", "/api/ping", server.port()));
    std::string head = own.read_until("\r\n\r\n");
    ASSERT_EQ(status_of(head), 200) << head;
    EXPECT_EQ(own.read_until("{}"), "{}");
  }
  EXPECT_EQ(quor::peer_owner_lookups(), before + 1);
}

}  // namespace
}  // namespace quor_test
