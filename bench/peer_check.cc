// What it costs to ask who runs the other end of each connection. Two parts:
//  - the lookup alone, from the socket diagnostics and from /proc/net/tcp, on a loopback
//    connection, beside `extra` idle connections that fill the kernel's table (the table is read
//    whole; the diagnostics find one socket), and a run of `ss` asking the same;
//  - GET /api/health from quor-server over a new connection per request and over kept-alive
//    connections: the difference is what a connection costs (handshake, thread, the lookup).
// Give it a quor-server built without the lookup to see what a connection cost before.
// Prints medians of rounds; never fails on them: the machines are shared and noisy.
//
//   bench/peer_check [extra idle connections, default 1000] [quor-server to time]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/fail.h"
#include "core/peer.h"
#include "projects_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

// Closes a connection with a reset, so that no socket lingers after it: thousands of lingering
// ones would hold the local ports and slow the connections of the next rounds.
void close_now(int fd) {
  linger off{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
  ::close(fd);
}

// A listener on 127.0.0.1 with `count` accepted connections held open, and one more to ask about.
struct Connections {
  int listener = -1;
  std::vector<int> fds;
  int asked = -1;  // the accepted end of the last connection

  explicit Connections(int count) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    int port = ntohs(addr.sin_port);
    for (int i = 0; i <= count; ++i) {
      int client = connect_to(port);
      int served = client < 0 ? -1 : ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (served < 0) return;
      fds.push_back(client);
      fds.push_back(served);
      asked = served;
    }
  }
  ~Connections() {
    for (int fd : fds) close_now(fd);
    if (listener >= 0) ::close(listener);
  }
};

// The number of sockets /proc/net/tcp lists (lingering ones of earlier connections included).
size_t table_lines() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  size_t lines = 0;
  while (std::getline(table, line)) ++lines;
  return lines > 0 ? lines - 1 : 0;
}

// Microseconds per call of `lookup`, the median of rounds; negative when a call failed.
double lookup_us(const std::function<quor::Result<uid_t>(int)>& lookup, int fd, int calls) {
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      quor::Result<uid_t> owner = lookup(fd);
      if (!owner) {
        std::fprintf(stderr, "lookup failed: %s\n", owner.fail().message.c_str());
        return -1;
      }
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                     calls);
  }
  return median_ms(rounds);
}

// Milliseconds per run of `ss` asking for the same socket (the other end of `fd`) with its owner,
// the peer tool, median of runs; negative when a run failed.
double ss_ms(int fd) {
  sockaddr_in local{}, remote{};
  socklen_t len = sizeof(local);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  len = sizeof(remote);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &len);
  std::vector<std::string> args = {"ss", "-tnHe", "src",
                                   "127.0.0.1:" + std::to_string(ntohs(remote.sin_port)), "dst",
                                   "127.0.0.1:" + std::to_string(ntohs(local.sin_port))};
  std::vector<double> runs;
  for (int i = 0; i < 21; ++i) {
    auto start = Clock::now();
    if (!run_quiet(args)) return -1;
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return median_ms(runs);
}

// Sends one GET /api/health on `fd` and reads its reply; false when none came whole. `closing`
// tells whether the service ends the connection after it (it serves a few requests on each).
bool health(int fd, int port, bool& closing) {
  std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return false;
  }
  std::string reply;
  char buffer[8192];
  while (true) {
    size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t at = reply.find("Content-Length: ");
      if (at == std::string::npos || at > head_end) return false;
      size_t length = std::strtoul(reply.c_str() + at + 16, nullptr, 10);
      if (reply.size() >= head_end + 4 + length) {
        closing = reply.find("Connection: close") < head_end;
        return reply.rfind("HTTP/1.1 200", 0) == 0;
      }
    }
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<size_t>(n));
  }
}

struct Timing {
  double us_per_request = -1;  // negative when a request failed
  double requests_per_connection = 0;
};

// Requests on a connection of their own each, or as many on one connection as the service keeps
// it for; the median of rounds.
Timing time_requests(int port, bool new_connections, int requests) {
  std::vector<double> rounds;
  Timing timing;
  for (int round = 0; round < 7; ++round) {
    int fd = -1;
    int connections = 0;
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i) {
      if (fd < 0) {
        fd = connect_to(port);
        ++connections;
      }
      bool closing = false;
      bool ok = fd >= 0 && health(fd, port, closing);
      if (!ok) {
        if (fd >= 0) close_now(fd);
        return timing;
      }
      if (new_connections || closing) {
        close_now(fd);
        fd = -1;
      }
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                     requests);
    if (fd >= 0) close_now(fd);
    timing.requests_per_connection = static_cast<double>(requests) / connections;
  }
  timing.us_per_request = median_ms(rounds);
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 1000;
  int status = 0;
  for (int idle : {0, extra}) {
    Connections connections(idle);
    if (connections.asked < 0) {
      std::fprintf(stderr, "could not open %d connections\n", idle + 1);
      return 1;
    }
    double diag = lookup_us(quor::peer_owner_by_sock_diag, connections.asked, 2000);
    double proc = lookup_us(quor::peer_owner_by_proc_net, connections.asked, 200);
    double ss = ss_ms(connections.asked);
    size_t sockets = table_lines();
    if (diag < 0 || proc < 0 || ss < 0) status = 1;
    std::printf("lookup beside %5d idle connections (%zu sockets in /proc/net/tcp): socket "
                "diagnostics %8.1f us, /proc/net/tcp %8.1f us, `ss -tnHe` run %6.2f ms\n",
                idle, sockets, diag, proc, ss);
  }

  fs::path base = make_bench_folder("quor-bench-peer-");
  if (base.empty()) return 1;
  {
    BenchServer server(base, "", argc > 2 ? argv[2] : QUOR_SERVER_BIN);
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      status = 1;
    } else {
      constexpr int kRequests = 2000;
      Timing fresh = time_requests(server.port, true, kRequests);
      Timing kept = time_requests(server.port, false, kRequests);
      if (fresh.us_per_request < 0 || kept.us_per_request < 0) {
        std::fprintf(stderr, "a request failed\n");
        status = 1;
      } else {
        // Per request, kept-alive connections cost 1/k of a connection (k requests each).
        double share = 1.0 - 1.0 / kept.requests_per_connection;
        std::printf("GET /api/health, a new connection each:  %8.1f us per request\n",
                    fresh.us_per_request);
        std::printf("GET /api/health, kept alive (%.0f each):   %8.1f us per request\n",
                    kept.requests_per_connection, kept.us_per_request);
        std::printf("cost of a connection:                    %8.1f us\n",
                    (fresh.us_per_request - kept.us_per_request) / share);
      }
    }
  }
  fs::remove_all(base);
  return status;
}
