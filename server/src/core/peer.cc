#include "core/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace quor {
namespace {

std::atomic<uint64_t> g_lookups{0};

Fail unknown(std::string why) { return new_fail("peer.unknown", std::move(why)); }

Fail unreadable(const char* what, int error) {
  return unknown(std::string(what) + "：" + std::generic_category().message(error));
}

Fail not_found() { return unknown("内核里找不到连接另一端的套接字"); }

// A socket as the kernel lists it: its owner, and whether any process still holds it. One that
// none holds (closed, or lingering after the close) is listed with inode 0 and, once it lingers,
// with uid 0, which must not be taken for root.
struct Listed {
  uid_t uid = 0;
  bool held = false;
};

Result<uid_t> owner_of(const Listed& listed) {
  if (!listed.held) return unknown("连接另一端的套接字已经关闭");
  return listed.uid;
}

// The addresses of a connected socket as it sees them.
struct Ends {
  sockaddr_in local{};
  sockaddr_in remote{};
};

Result<Ends> ends_of(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_len = sizeof(local);
  socklen_t remote_len = sizeof(remote);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) != 0) {
    return unreadable("读不到连接的地址", errno);
  }
  if (local.ss_family != AF_INET || remote.ss_family != AF_INET) {
    return unknown("连接不是 IPv4 的 TCP 连接");
  }
  Ends ends;
  std::memcpy(&ends.local, &local, sizeof(ends.local));
  std::memcpy(&ends.remote, &remote, sizeof(ends.remote));
  return ends;
}

// A descriptor closed with the object.
struct OwnedFd {
  int fd;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the socket diagnostics say of the socket whose own address is `ends.remote` and whose
// peer is `ends.local`: the other end of our connection.
Result<Listed> ask_sock_diag(const Ends& ends) {
  OwnedFd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (nl.fd < 0) return unreadable("打不开内核的套接字诊断", errno);

  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof(ask);
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = ends.remote.sin_port;
  ask.req.id.idiag_dport = ends.local.sin_port;
  ask.req.id.idiag_src[0] = ends.remote.sin_addr.s_addr;
  ask.req.id.idiag_dst[0] = ends.local.sin_addr.s_addr;
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.fd, &ask, sizeof(ask), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof(ask))) {
    return unreadable("问不了内核的套接字诊断", sent < 0 ? errno : EIO);
  }

  // The kernel answers while it handles the request, so the answer is there already; the wait
  // only keeps a kernel that never answers from holding the connection.
  pollfd p{nl.fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return unreadable("内核的套接字诊断没有回答", ready < 0 ? errno : ETIMEDOUT);
  alignas(nlmsghdr) char answer[8192];
  ssize_t got;
  do {
    got = ::recv(nl.fd, answer, sizeof(answer), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return unreadable("读不到内核的套接字诊断", errno);

  int left = static_cast<int>(got);
  for (auto* msg = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(msg, left);
       msg = NLMSG_NEXT(msg, left)) {
    if (msg->nlmsg_type == NLMSG_ERROR) {
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(msg))->error;
      if (error == ENOENT) return not_found();
      return unreadable("内核的套接字诊断回答了错误", error);
    }
    if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
    // The lookup also finds listening sockets; only the very socket asked for counts.
    if (found->idiag_family != AF_INET || found->id.idiag_sport != ends.remote.sin_port ||
        found->id.idiag_dport != ends.local.sin_port ||
        found->id.idiag_src[0] != ends.remote.sin_addr.s_addr ||
        found->id.idiag_dst[0] != ends.local.sin_addr.s_addr) {
      return not_found();
    }
    return Listed{static_cast<uid_t>(found->idiag_uid), found->idiag_inode != 0};
  }
  return unknown("内核的套接字诊断回答得不完整");
}

// The same, read from the table of /proc/net/tcp, whose lines read
//   sl local_address rem_address st tx_queue:rx_queue tr:when retrnsmt uid timeout inode ...
// with each address as the 32 bits in memory order in hex and each port as a number in hex.
Result<Listed> read_proc_net(const Ends& ends) {
  OwnedFd table{::open("/proc/net/tcp", O_RDONLY | O_CLOEXEC)};
  if (table.fd < 0) return unreadable("读不到 /proc/net/tcp", errno);
  std::string text;
  char chunk[65536];
  while (true) {
    ssize_t n = ::read(table.fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable("读不到 /proc/net/tcp", errno);
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  const uint32_t want_local = ends.remote.sin_addr.s_addr;
  const unsigned want_local_port = ntohs(ends.remote.sin_port);
  const uint32_t want_remote = ends.local.sin_addr.s_addr;
  const unsigned want_remote_port = ntohs(ends.local.sin_port);
  size_t start = text.find('\n');  // past the header
  while (start != std::string::npos && start + 1 < text.size()) {
    size_t end = text.find('\n', start + 1);
    std::string line = text.substr(start + 1, end == std::string::npos ? std::string::npos
                                                                       : end - start - 1);
    start = end;
    unsigned local = 0, local_port = 0, remote = 0, remote_port = 0, uid = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(), " %*u: %8X:%4X %8X:%4X %*x %*x:%*x %*x:%*x %*x %u %*d %lu",
                    &local, &local_port, &remote, &remote_port, &uid, &inode) != 6) {
      continue;
    }
    if (local != want_local || local_port != want_local_port || remote != want_remote ||
        remote_port != want_remote_port) {
      continue;
    }
    return Listed{static_cast<uid_t>(uid), inode != 0};
  }
  return not_found();
}

}  // namespace

Result<uid_t> peer_owner_by_sock_diag(int fd) {
  Result<Ends> ends = ends_of(fd);
  if (!ends) return ends.fail();
  Result<Listed> listed = ask_sock_diag(*ends);
  if (!listed) return listed.fail();
  return owner_of(*listed);
}

Result<uid_t> peer_owner_by_proc_net(int fd) {
  Result<Ends> ends = ends_of(fd);
  if (!ends) return ends.fail();
  Result<Listed> listed = read_proc_net(*ends);
  if (!listed) return listed.fail();
  return owner_of(*listed);
}

Result<uid_t> peer_owner(int fd) {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  Result<Ends> ends = ends_of(fd);
  if (!ends) return ends.fail();
  Result<Listed> asked = ask_sock_diag(*ends);
  if (asked) return owner_of(*asked);
  // Kernels without the TCP part of the socket diagnostics still have the table. It is read only
  // when the diagnostics found nothing: reading it costs milliseconds beside many sockets.
  Result<Listed> read = read_proc_net(*ends);
  if (read) return owner_of(*read);
  return asked.fail();
}

uint64_t peer_owner_lookups() { return g_lookups.load(std::memory_order_relaxed); }

}  // namespace quor
