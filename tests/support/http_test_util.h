// Helpers of the router and event tests: a router over a test's own route table served on
// 127.0.0.1 port 0, and raw loopback sockets for what an HTTP client library hides (exact bytes,
// chunked bodies, hand-written Host headers, a client that leaves).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/app_state.h"
#include "core/http_server.h"
#include "test_support.h"

namespace quor_test {

// The router over `routes` serving on its own thread until the object is destroyed. Clients of
// held connections (streams) must be closed before that.
struct TestServer {
  std::shared_ptr<quor::AppState> state = std::make_shared<quor::AppState>();
  quor::Listener listener;
  std::thread thread;
  bool web_ui_attached = false;

  explicit TestServer(std::vector<quor::Route> routes,
                      const std::optional<std::filesystem::path>& web_ui_dir = std::nullopt) {
    quor::Result<quor::Listener> bound = quor::bind_loopback_listener();
    EXPECT_TRUE(bound.ok());
    listener = std::move(*bound);
    web_ui_attached = quor::attach_router(listener, std::move(routes), state, web_ui_dir);
    thread = std::thread([this] { listener.server->listen_after_bind(); });
    while (!listener.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TestServer() {
    listener.server->stop();
    thread.join();
  }
  int port() const { return listener.port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(listener.port); }
};

// A client with generous timeouts: the machine is shared and slow at times.
inline httplib::Client client_for(const TestServer& server) {
  httplib::Client client("127.0.0.1", server.port());
  client.set_read_timeout(300, 0);
  client.set_write_timeout(300, 0);
  return client;
}

// A connected loopback socket, closed with the object.
struct RawSocket {
  int fd = -1;
  explicit RawSocket(int port, int receive_buffer = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // A socket connected elsewhere (by another process, say), closed with the object.
  struct Adopted {
    int fd;
  };
  explicit RawSocket(Adopted adopted) : fd(adopted.fd) {}
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  // Bytes that arrive within `wait`; empty when none did.
  std::string read_some(std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

  // Reads until `marker` has arrived (or a minute passed, or the peer closed); keeps the excess.
  std::string read_until(const std::string& marker) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pending.find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t at = pending.find(marker);
    if (at == std::string::npos) return std::exchange(pending, std::string());
    std::string head = pending.substr(0, at + marker.size());
    pending.erase(0, at + marker.size());
    return head;
  }

  // Everything until the peer closes (bounded by a minute).
  std::string read_to_end() {
    std::string out = std::exchange(pending, std::string());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  std::string pending;  // received but not yet handed out
};

// A reply read to the end of its connection.
struct RawReply {
  int status = 0;  // 0 when no reply head came
  std::string body;
};

// `method` `target` (with a JSON `body` when one is given) sent to the service at `port` by a
// client that runs as `uid` (connect_as), asking for the connection to close after the reply,
// which is read to its end. For replies with a length, not chunked ones.
inline RawReply exchange_as(uid_t uid, int port, const std::string& method,
                            const std::string& target, const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  RawSocket client(RawSocket::Adopted{connect_as(uid, port, request + "\r\n" + body)});
  RawReply reply;
  if (client.fd < 0) return reply;
  std::string all = client.read_to_end();
  size_t head_end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) return reply;
  reply.status = std::stoi(all.substr(9, 3));
  reply.body = all.substr(head_end + 4);
  return reply;
}

}  // namespace quor_test
