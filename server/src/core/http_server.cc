#include "core/http_server.h"

#include "core/body.h"
#include "core/datadir.h"
#include "core/paths.h"
#include "core/peer.h"
#include "core/refused_write.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include <httplib.h>

namespace quor {
namespace fs = std::filesystem;
namespace {

// How often a waiting connection looks whether its peer left or the server stopped.
constexpr int kLookMs = 250;

// Bounds of a request head. The server library caps the request line and each header line but
// not their number, so a client sending header lines without end would grow memory until the
// process dies; the head is therefore read here, within these bounds, before the library parses
// it. The request line keeps the library's own cap.
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxHeadBytes = 65536;
constexpr size_t kMaxHeadLines = 100;

// How long a head and then a body may take to arrive in full. A client that trickles them would
// otherwise hold a thread and a descriptor for ever. Streams and waiting builds are not bounded
// by these: their requests are complete long before they end.
std::atomic<int64_t> g_head_deadline_ms{30'000};
std::atomic<int64_t> g_body_deadline_ms{120'000};

// What the request handlers of one connection tell its keep-alive loop.
struct Connection {
  int fd = -1;
  // The server's listening socket; INVALID_SOCKET once the server stops, which ends streams.
  const std::atomic<socket_t>* listening = nullptr;
  // A request body was left unread (an early rejection), so the bytes that follow on the socket
  // are not a request: the connection ends after this reply.
  bool close_after_reply = false;
  // The last request reached the router. When it did not, the library refused it while reading
  // its head, and what follows on the socket cannot be trusted to start a request.
  bool request_routed = false;
  // The target of the current request line as sent, so that a head the library refuses can
  // still be answered in the error form under /api/.
  std::string head_target;
  // A deadline for the head or body passed while they were read.
  bool timed_out = false;
};

// Set while a connection is served on the accepting thread because no thread could be made.
thread_local bool t_no_thread = false;

// The reason phrases of the replies written without the server library.
const char* reason_phrase(int status) {
  switch (status) {
    case 403:
      return "Forbidden";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// A refusal of the request layer for a request whose target is `target`, as sent: in the error
// form under /api/, with an empty body elsewhere.
Reply rejection_for(std::string_view target, int status, std::string text);

// Why a connection is not served, or nothing when it is. Every local user can reach a loopback
// port, but only the user who runs the service may use it: the kernel tells who owns the socket
// at the other end, and a connection whose owner it cannot tell is not served either.
std::optional<Fail> refusal_of_peer(int fd) {
  Result<uid_t> owner = peer_owner(fd);
  if (!owner) {
    const std::string& why = owner.fail().message;
    return add_detail(new_fail("request.peerUnknown", "无法确认连接另一端是哪个用户（" + why +
                                                          "），只接受运行本服务的用户的连接"),
                      why);
  }
  if (*owner == ::geteuid()) return std::nullopt;
  return add_number_param(
      new_fail("request.otherUser", "只接受运行本服务的用户的连接，这个连接来自另一个用户"),
      "uid", *owner);
}

// Every connection runs on a thread of its own, so handlers find their connection here.
thread_local Connection* t_connection = nullptr;

// True when the peer has closed its side or the socket failed.
bool peer_gone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  int n = ::poll(&p, 1, 0);
  if (n < 0) return errno != EINTR;
  if (n == 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  char byte;
  return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The server library's stream over a connected socket: buffered reads with the server's read
// timeout, and within an overall deadline while one is set; writes that wait as long as the peer
// stays connected and the server runs, so a slow reader of a stream is never dropped for being
// slow.
class SocketStream : public httplib::Stream {
 public:
  SocketStream(Connection& connection, int read_timeout_ms)
      : connection_(connection), fd_(connection.fd), read_timeout_ms_(read_timeout_ms),
        listening_(connection.listening) {}

  bool is_readable() const override { return has_buffered() || wait_readable(); }

  bool is_writable() const override {
    while (true) {
      pollfd p{fd_, POLLOUT, 0};
      int n = ::poll(&p, 1, kLookMs);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return false;
      if (n > 0) return true;
      if (*listening_ == INVALID_SOCKET) return false;
    }
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered()) {
      if (!wait_readable()) return -1;
      if (size >= kChunk) return recv_some(ptr, size);
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    size_t n = std::min(size, buffer_.size() - off_);
    std::memcpy(ptr, buffer_.data() + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    while (true) {
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      name_of(addr, len, ip, port);
    }
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      name_of(addr, len, ip, port);
    }
  }

  socket_t socket() const override { return fd_; }

  bool has_buffered() const { return off_ < buffer_.size(); }

  // Reads from now on must be done within `ms` milliseconds.
  void set_deadline_in(int64_t ms) {
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }

  enum class Head { complete, closed, timed_out, line_too_long, too_large };

  // Reads until the buffer holds a whole request head, ended as the server library ends it: by
  // a line that is exactly CR LF after the request line. The head stays buffered for the
  // library, and the request line's target goes to the connection.
  Head read_head() {
    buffer_.erase(0, off_);
    off_ = 0;
    connection_.head_target.clear();
    size_t line_start = 0;
    size_t lines = 0;
    bool have_request_line = false;
    while (true) {
      for (size_t nl; (nl = buffer_.find('\n', line_start)) != std::string::npos;
           line_start = nl + 1) {
        std::string_view line(buffer_.data() + line_start, nl + 1 - line_start);
        if (!have_request_line) {
          have_request_line = true;
          connection_.head_target = std::string(target_of(line));
          if (line.size() > kMaxRequestLine) return Head::line_too_long;
        } else if (line == "\r\n") {
          return Head::complete;
        } else if (++lines > kMaxHeadLines) {
          return Head::too_large;
        }
      }
      if (!have_request_line && buffer_.size() > kMaxRequestLine) return Head::line_too_long;
      if (buffer_.size() > kMaxHeadBytes) return Head::too_large;
      if (!wait_readable()) return connection_.timed_out ? Head::timed_out : Head::closed;
      if (fill() <= 0) return Head::closed;
    }
  }

 private:
  static constexpr size_t kChunk = 4096;

  // The second word of a request line, as far as it came.
  static std::string_view target_of(std::string_view line) {
    size_t start = line.find(' ');
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start + 1);
    return line.substr(0, line.find_first_of(" \r\n"));
  }

  static void name_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), serv,
                      sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  // Waits for input within the read timeout and the deadline; a passed deadline is noted on the
  // connection.
  bool wait_readable() const {
    while (true) {
      int timeout_ms = read_timeout_ms_;
      bool deadline_first = false;
      if (deadline_) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *deadline_) {
          connection_.timed_out = true;
          return false;
        }
        // Rounded up, so that a wait for the deadline never ends just before it.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now).count();
        if (left < timeout_ms) {
          timeout_ms = static_cast<int>(left);
          deadline_first = true;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) return true;
      if (n < 0 || !deadline_first) return false;
    }
  }

  // Appends what the socket has (at most one chunk) to the buffer.
  ssize_t fill() {
    if (off_ == buffer_.size()) {
      buffer_.clear();
      off_ = 0;
    }
    char chunk[kChunk];
    ssize_t n = recv_some(chunk, sizeof(chunk));
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n;
  }

  ssize_t recv_some(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  Connection& connection_;
  int fd_;
  int read_timeout_ms_;
  const std::atomic<socket_t>* listening_;  // the server's socket; INVALID_SOCKET once stopped
  std::string buffer_;                      // unread bytes are [off_, size)
  size_t off_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// The task queue of the server library, replaced: one thread per connection, so a connection
// that is held for minutes (event streams, AI streams, builds being waited for) never makes
// another wait. shutdown() waits until every connection has ended.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    try {
      std::thread([this, fn]() mutable {
        fn();
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        ended_.notify_all();  // under the lock: shutdown() may free this object right after
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had. Serving the connection here would stop all accepting for as long
      // as it lasts, so it is only told to come back later and closed.
      t_no_thread = true;
      fn();
      t_no_thread = false;
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
    }
  }

  void shutdown() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  size_t running_ = 0;  // connections whose thread has not finished
};

// The server library with our own connection loop, which knows each connection's socket: a
// stream notices a departed client, and a connection whose request body was left unread is
// closed after its reply instead of reading that body as the next request.
class LoopbackServer : public httplib::Server {
 public:
  // The server library listens with a backlog of 5, which drops connections (and delays their
  // clients by a second) as soon as a few dozen arrive at once; listening again widens it.
  void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_no_thread) {
      send_refusal(sock, 503, internal_fail());
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
    // Heads and bodies go out in separate writes; without this the second waits for the
    // client's delayed acknowledgement (tens of milliseconds per reply).
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    Connection connection{sock, &svr_sock_};
    t_connection = &connection;
    SocketStream stream(connection,
                        static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000));
    // Asked once, as the connection opens: its requests, however many, come from the same socket.
    if (std::optional<Fail> refused = refusal_of_peer(sock)) {
      refuse_connection(stream, std::move(*refused));
      t_connection = nullptr;
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
    bool ok = false;
    size_t left = keep_alive_max_count_;
    while (left > 0 && next_request_arrives(stream)) {
      bool close_connection = left == 1;
      bool connection_closed = false;
      connection.request_routed = false;
      connection.timed_out = false;
      stream.set_deadline_in(g_head_deadline_ms.load());
      SocketStream::Head head = stream.read_head();
      if (head != SocketStream::Head::complete) {
        refuse_head(head, connection);
        break;
      }
      stream.set_deadline_in(g_body_deadline_ms.load());
      ok = process_request(stream, close_connection, connection_closed, nullptr);
      if (!ok || connection_closed || connection.close_after_reply) break;
      if (!connection.request_routed) break;
      --left;
    }
    if (connection.close_after_reply) drain_before_close(sock);
    t_connection = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // Answers the first request of a connection that is not served 403 with `fail`, before any
  // route, and ends the connection. The head is awaited (within its deadline) so that the client
  // reads the refusal as the reply to what it sent.
  static void refuse_connection(SocketStream& stream, Fail fail) {
    stream.set_deadline_in(g_head_deadline_ms.load());
    if (stream.read_head() == SocketStream::Head::closed) return;
    send_refusal(stream.socket(), 403, std::move(fail));
    drain_before_close(stream.socket());
  }

  // Answers a head that could not be read in full, when there is anyone left to answer; the
  // connection then ends, since what follows on it cannot be trusted to start a request.
  static void refuse_head(SocketStream::Head head, Connection& connection) {
    int status = 0;
    std::string text;
    switch (head) {
      case SocketStream::Head::line_too_long:
        status = 414;
        text = "Request line too long";
        break;
      case SocketStream::Head::too_large:
        status = 431;
        text = "Request header fields too large";
        break;
      case SocketStream::Head::timed_out:
        status = 408;
        text = "Request head not received in time";
        break;
      case SocketStream::Head::complete:
      case SocketStream::Head::closed:
        return;
    }
    Reply reply = rejection_for(connection.head_target, status, text);
    send_raw_reply(connection.fd, reply);
    drain_before_close(connection.fd);
  }

  // A reply written straight to the socket without waiting: it is short, and a client that does
  // not read it must not hold the thread that sends it.
  static void send_raw_reply(int fd, const Reply& reply) {
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      reason_phrase(reply.status) + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    out += reply.body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  static void send_refusal(int fd, int status, Fail fail) {
    send_raw_reply(fd, respond_error(std::move(fail), status));
  }

  // Waits for the next request of a kept-alive connection, up to the keep-alive timeout.
  bool next_request_arrives(const SocketStream& stream) {
    if (stream.has_buffered()) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      pollfd p{stream.socket(), POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  // Closing a socket with unread input makes the system reset the connection, and the client
  // may then lose the reply it has not read yet; so the body still coming is read and dropped
  // for a short while first.
  static void drain_before_close(int fd) {
    ::shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char scrap[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, scrap, sizeof(scrap), 0);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }
};

// The body sink of a streamed reply: chunks of the server library's chunked encoding.
class ChunkSink : public BodySink {
 public:
  ChunkSink(httplib::DataSink& sink, const Connection* connection)
      : sink_(sink), connection_(connection) {}
  bool write(std::string_view bytes) override {
    if (bytes.empty()) return !client_gone();
    return sink_.write(bytes.data(), bytes.size());
  }
  bool client_gone() override {
    return connection_ == nullptr || *connection_->listening == INVALID_SOCKET ||
           peer_gone(connection_->fd);
  }

 private:
  httplib::DataSink& sink_;
  const Connection* connection_;
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// `chunked`: whether the client reads the chunked coding (HTTP/1.1); a streamed reply to an older
// client goes out as plain bytes and ends with the connection.
void write_reply(Reply reply, httplib::Response& res, bool chunked = true) {
  res.status = reply.status;
  std::string content_type;
  for (auto& [name, value] : reply.headers) {
    if (iequals(name, "content-type")) {
      content_type = value;
    } else {
      res.set_header(name, value);
    }
  }
  if (reply.stream) {
    if (content_type.empty()) content_type = "application/octet-stream";
    auto provider = [stream = std::move(reply.stream)](size_t, httplib::DataSink& sink) {
      // Runs on the connection's own thread, after the head went out.
      ChunkSink body(sink, t_connection);
      try {
        stream(body);
      } catch (...) {
        // The status is sent already; ending the reply unfinished is all that is left.
        return false;
      }
      sink.done();
      return true;
    };
    if (chunked) {
      res.set_chunked_content_provider(content_type, std::move(provider));
    } else {
      res.set_header("Connection", "close");
      res.set_content_provider(content_type, std::move(provider));
    }
    return;
  }
  if (reply.file) {
    if (content_type.empty()) content_type = "application/octet-stream";
    const size_t size = static_cast<size_t>(reply.file->size);
    // Called until the length (of the whole file or of the range asked for) is written.
    auto provider = [file = std::move(reply.file)](size_t offset, size_t length,
                                                   httplib::DataSink& sink) {
      char buffer[1 << 16];
      size_t want = std::min(length, sizeof buffer);
      ssize_t n;
      do {
        n = ::pread(file->fd, buffer, want, static_cast<off_t>(offset));
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;  // the file ended short or cannot be read: end the reply
      return sink.write(buffer, static_cast<size_t>(n));
    };
    res.set_content_provider(size, content_type, std::move(provider));
    return;
  }
  res.body = std::move(reply.body);
  if (!content_type.empty()) res.set_header("Content-Type", content_type);
}

void close_after_reply(httplib::Response& res) {
  if (t_connection != nullptr) t_connection->close_after_reply = true;
  res.set_header("Connection", "close");
}

// The router with what it serves.
struct Service {
  std::vector<Route> routes;
  std::shared_ptr<AppState> state;
  std::optional<fs::path> web_root;  // canonical web UI folder, when attached
  int port = 0;
};

struct RawTarget {
  std::string_view path;
  std::string_view query;
};

RawTarget split_target(std::string_view target) {
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return {target, {}};
  return {target.substr(0, mark), target.substr(mark + 1)};
}

// "/api" and "/api/" belong to the web UI; everything longer under "/api/" is the API.
bool is_api_path(std::string_view raw_path) {
  return raw_path.size() > 5 && raw_path.substr(0, 5) == "/api/";
}

Reply rejection_for(std::string_view target, int status, std::string text) {
  if (!is_api_path(split_target(target).path)) return Reply{status};
  return jsonify_rejection(plain_rejection(status, std::move(text)));
}

Request to_request(const httplib::Request& req, RawTarget target) {
  Request out;
  out.method = req.method;
  out.path = percent_decode(target.path, false);
  out.query = parse_query(target.query);
  for (const auto& [name, value] : req.headers) {
    // The server library files the connection's addresses among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    out.headers.emplace_back(name, value);
  }
  return out;
}

bool announces_body(const httplib::Request& req) {
  return iequals(req.get_header_value("Transfer-Encoding"), "chunked") ||
         req.get_header_value<uint64_t>("Content-Length") > 0;
}

// Whether the body is read for the handler; other methods leave a body they announce unread.
bool carries_body(const httplib::Request& req) {
  return (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
          req.method == "DELETE") &&
         announces_body(req);
}

// A declared Content-Length, or none.
std::optional<uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  return req.get_header_value<uint64_t>("Content-Length");
}

Reply too_large() {
  return plain_rejection(413, "Failed to buffer the request body: length limit exceeded");
}

// Everything about an API request that can be settled before its body is read.
struct Prepared {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
};

std::variant<Reply, Prepared> prepare_api(const Service& service, const Request& request,
                                          std::string_view raw_path,
                                          const httplib::Request& req) {
  if (!allowed_origin(request.header("host"), request.header("origin"), service.port)) {
    return respond_error(new_fail("request.forbidden", "拒绝了来自其他来源的请求"), 403);
  }
  std::optional<RouteMatch> match = match_route(service.routes, request.method, raw_path);
  if (!match) return Reply{404};
  if (match->route == nullptr) return Reply{405};
  Prepared ready;
  ready.route = match->route;
  // The catch-all ignores the request, so its tail is never decoded.
  if (ready.route->method != "*") {
    if (std::optional<std::string> bad = decode_path_params(match->raw_params, ready.params)) {
      return plain_rejection(400, "Invalid URL: " + *bad);
    }
  }
  if (ready.route->json_body && carries_body(req) &&
      !is_json_media_type(req.get_header_value("Content-Type"))) {
    return content_type_rejection();
  }
  std::optional<uint64_t> length = declared_length(req);
  if (carries_body(req) && length && *length > ready.route->body_limit) return too_large();
  if (ready.route->before_body != nullptr) {
    if (std::optional<Reply> settled = ready.route->before_body()) return std::move(*settled);
  }
  return ready;
}

// Reads the body within `limit`, handing each piece as it comes to `take` (false: it could not
// keep it), after `received` bytes. Returns the rejection when it cannot.
std::optional<Reply> read_body_pieces(const httplib::Request& req,
                                      const httplib::ContentReader& reader, uint64_t limit,
                                      const std::function<bool(const char*, size_t)>& take,
                                      const std::function<uint64_t()>& received) {
  // The body is always handed over as its raw bytes: with a multipart content type the library
  // would parse the parts itself (and fail without part callbacks). The handler has its own copy
  // of the headers, so the library's request may lose the type.
  if (req.is_multipart_form_data()) {
    auto& headers = const_cast<httplib::Request&>(req).headers;
    for (auto it = headers.begin(); it != headers.end();) {
      it = iequals(it->first, "Content-Type") ? headers.erase(it) : std::next(it);
    }
  }
  bool over = false;
  bool kept = true;
  bool complete = reader([&](const char* data, size_t size) {
    if (received() + size > limit) {
      over = true;
      return false;
    }
    kept = take(data, size);
    return kept;
  });
  if (over) return too_large();
  if (!kept) {
    return plain_rejection(500, "Failed to buffer the request body: cannot write it to disk");
  }
  if (!complete && t_connection != nullptr && t_connection->timed_out) {
    return plain_rejection(408, "Failed to buffer the request body: not received in time");
  }
  if (!complete) {
    return plain_rejection(400, "Failed to buffer the request body: error reading a body from connection");
  }
  return std::nullopt;
}

// Reads the body within `limit` into `out`. Returns the rejection when it cannot.
std::optional<Reply> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                               uint64_t limit, std::string& out) {
  std::optional<uint64_t> length = declared_length(req);
  // Reserving the whole size at once keeps a large body from being copied while it grows;
  // without a declared length the limit is reserved, which costs address space, not memory.
  try {
    out.reserve(static_cast<size_t>(length ? std::min(*length, limit) : limit));
  } catch (const std::bad_alloc&) {
    // Without room reserved the body still reads, only with copies as it grows.
  }
  return read_body_pieces(
      req, reader, limit,
      [&](const char* data, size_t size) {
        out.append(data, size);
        return true;
      },
      [&] { return static_cast<uint64_t>(out.size()); });
}

// A new unnamed file in the data folder, open for reading and writing (mode 0600); -1 with errno
// set when none can be made.
int new_body_file() {
  const fs::path folder = data_dir();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string pattern = (folder / ".body-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(pattern.c_str());
  return fd;
}

// The answer to an upload whose body the data folder could not take (new_body_file, or a write
// to it failed with `error`): the data folder and the system's text, with the advice where the
// disk had no room or is read-only. 507 for want of room, else 500.
Reply upload_not_stored(int error) {
  const fs::path folder = data_dir();
  const std::string name = lossy_utf8(folder.string());
  const std::string text = std::error_code(error, std::generic_category()).message();
  const std::string message =
      is_refused_write(error)
          ? "上传的文件存不下：" + refused_write_cause(folder, error) + "。" +
                refused_write_advice(folder, error, "，再导入")
          : "上传的文件存不下：写不进数据文件夹 " + name + "（" + text + "）";
  Fail f = add_param(add_detail(new_fail("upload.notStored", message), text), "folder", name);
  return respond_error(std::move(f), error == ENOSPC || error == EDQUOT ? 507 : 500);
}

// Reads the body within `limit` into a new unnamed file, piece by piece as the connection's
// buffer fills, and sets `out` to it. Returns the rejection when it cannot.
std::optional<Reply> read_body_to_file(const httplib::Request& req,
                                       const httplib::ContentReader& reader, uint64_t limit,
                                       std::shared_ptr<BodyFile>& out) {
  auto file = std::make_shared<BodyFile>();
  file->fd = new_body_file();
  if (file->fd < 0) return upload_not_stored(errno);
  int write_error = 0;
  std::optional<Reply> rejected = read_body_pieces(
      req, reader, limit,
      [&](const char* data, size_t size) {
        while (size > 0) {
          ssize_t written = ::write(file->fd, data, size);
          if (written < 0 && errno == EINTR) continue;
          if (written <= 0) {
            write_error = written < 0 ? errno : ENOSPC;
            return false;
          }
          data += written;
          size -= static_cast<size_t>(written);
          file->size += static_cast<uint64_t>(written);
        }
        return true;
      },
      [&] { return file->size; });
  if (rejected && write_error != 0) return upload_not_stored(write_error);
  if (!rejected) out = std::move(file);
  return rejected;
}

Reply call_handler(const Route& route, AppState& state, Request& request) {
  try {
    return route.handler(state, request);
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
}

void answer_api(const Service& service, const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader) {
  RawTarget target = split_target(req.target);
  Request request = to_request(req, target);
  std::variant<Reply, Prepared> prepared = prepare_api(service, request, target.path, req);
  if (Reply* early = std::get_if<Reply>(&prepared)) {
    if (announces_body(req)) close_after_reply(res);
    write_reply(jsonify_rejection(std::move(*early)), res);
    return;
  }
  Prepared& ready = std::get<Prepared>(prepared);
  request.path_params = std::move(ready.params);
  if (reader == nullptr && announces_body(req)) close_after_reply(res);
  if (reader != nullptr && carries_body(req)) {
    const uint64_t limit = ready.route->body_limit;
    if (std::optional<Reply> rejected =
            ready.route->body_to_file ? read_body_to_file(req, *reader, limit, request.body_file)
                                      : read_body(req, *reader, limit, request.body)) {
      close_after_reply(res);
      write_reply(jsonify_rejection(std::move(*rejected)), res);
      return;
    }
  }
  write_reply(jsonify_rejection(call_handler(*ready.route, *service.state, request)), res,
              req.version != "HTTP/1.0");
}

std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"},
      {".map", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".woff", "font/woff"},       {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
      {".xml", "text/xml"},         {".pdf", "application/pdf"},
  };
  std::string ext = file.extension().string();
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// `path` resolved with links followed, when it lies inside `root` and is a regular file.
std::optional<fs::path> file_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  auto [root_end, real_it] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (root_end != root.end()) return std::nullopt;
  if (fs::is_directory(real, ec)) {
    real /= "index.html";
    if (!fs::is_regular_file(fs::symlink_status(real, ec)) &&
        !fs::is_regular_file(real, ec)) {
      return std::nullopt;
    }
    return file_inside(root, real);
  }
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// The file of the web UI folder that a decoded request path names, if any. A path with a ".."
// segment names none, and a link that leads out of the folder counts as no file.
std::optional<fs::path> named_file(const fs::path& root, std::string_view decoded_path) {
  fs::path relative;
  size_t start = 0;
  while (start <= decoded_path.size()) {
    size_t slash = decoded_path.find('/', start);
    std::string_view segment = decoded_path.substr(start, slash == std::string_view::npos
                                                              ? std::string_view::npos
                                                              : slash - start);
    if (segment == ".." || segment.find('\0') != std::string_view::npos ||
        segment.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (relative.empty()) return std::nullopt;
  return file_inside(root, root / relative);
}

void answer_static(const Service& service, const httplib::Request& req, httplib::Response& res) {
  if (!service.web_root) {
    res.status = 404;
    return;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    return;
  }
  const fs::path& root = *service.web_root;
  std::string decoded = percent_decode(split_target(req.target).path, false);
  std::optional<fs::path> file = named_file(root, decoded);
  std::string type = file ? content_type_for(*file) : "text/html";
  if (!file) file = file_inside(root, root / "index.html");
  std::optional<std::string> data = file ? read_whole(*file) : std::nullopt;
  if (!data) {
    res.status = 404;
    return;
  }
  res.status = 200;
  res.body = std::move(*data);
  res.set_header("Content-Type", type);
}

void answer(const Service& service, const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  if (is_api_path(split_target(req.target).path)) {
    answer_api(service, req, res, reader);
  } else {
    if (announces_body(req)) close_after_reply(res);
    answer_static(service, req, res);
  }
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void set_request_deadlines(std::chrono::milliseconds head, std::chrono::milliseconds body) {
  g_head_deadline_ms = head.count();
  g_body_deadline_ms = body.count();
}

Result<Listener> bind_loopback_listener() {
  raise_descriptor_limit();
  Listener listener;
  auto server = std::make_unique<LoopbackServer>();
  listener.port = server->bind_to_any_port("127.0.0.1");
  if (listener.port <= 0) {
    return new_fail("server.bindFailed", "无法在 127.0.0.1 上监听");
  }
  server->widen_backlog();
  listener.server = std::move(server);
  return listener;
}

bool attach_router(Listener& listener, std::vector<Route> routes, std::shared_ptr<AppState> state,
                   const std::optional<fs::path>& web_ui_dir) {
  auto service = std::make_shared<Service>();
  service->routes = std::move(routes);
  service->state = std::move(state);
  service->port = listener.port;
  if (web_ui_dir) {
    std::error_code ec;
    fs::path root = fs::canonical(*web_ui_dir, ec);
    if (!ec && fs::is_directory(root, ec)) service->web_root = root;
  }

  httplib::Server& server = *listener.server;
  server.new_task_queue = [] { return new ThreadPerConnection(); };
  // Any character at all, so that no decoded path escapes the one handler per method.
  const std::string any = "[\\s\\S]*";
  auto plain = [service](const httplib::Request& req, httplib::Response& res) {
    answer(*service, req, res, nullptr);
  };
  auto with_body = [service](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    answer(*service, req, res, &reader);
  };
  server.Get(any, plain);
  server.Options(any, plain);
  server.Post(any, with_body);
  server.Put(any, with_body);
  server.Patch(any, with_body);
  server.Delete(any, with_body);
  // The library parses TRACE, CONNECT and PRI but routes none of them; under /api/ they still get
  // the origin check and the router's answer ("api.missing" outside the table). Their bodies are
  // never read.
  server.set_pre_routing_handler([service](const httplib::Request& req, httplib::Response& res) {
    if (t_connection != nullptr) t_connection->request_routed = true;
    static constexpr std::string_view kRouted[] = {"GET", "HEAD",  "OPTIONS", "POST",
                                                   "PUT", "PATCH", "DELETE"};
    bool routed =
        std::find(std::begin(kRouted), std::end(kRouted), req.method) != std::end(kRouted);
    if (routed || !is_api_path(split_target(req.target).path)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer_api(*service, req, res, nullptr);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Heads that the library refuses while parsing them (a malformed request line or header line)
  // never reach the router; under /api/ they are answered in the error form all the same.
  using Outcome = httplib::Server::HandlerResponse;
  httplib::Server::HandlerWithResponse refused_head = [](const httplib::Request&,
                                                         httplib::Response& res) {
    if (t_connection == nullptr || t_connection->request_routed) return Outcome::Unhandled;
    if (!res.body.empty() || res.has_header("Content-Type")) return Outcome::Unhandled;
    std::string text = res.status == 414   ? "Request line too long"
                       : res.status == 400 ? "Malformed request head"
                                           : "Request refused";
    Reply reply = rejection_for(t_connection->head_target, res.status, std::move(text));
    if (reply.body.empty()) return Outcome::Unhandled;
    write_reply(std::move(reply), res);
    return Outcome::Handled;
  };
  server.set_error_handler(std::move(refused_head));
  // A client that waits for "100 Continue" learns of a refusal before it sends the body.
  server.set_expect_100_continue_handler(
      [service](const httplib::Request& req, httplib::Response& res) {
        RawTarget target = split_target(req.target);
        if (!is_api_path(target.path)) return 100;
        Request request = to_request(req, target);
        std::variant<Reply, Prepared> prepared = prepare_api(*service, request, target.path, req);
        Reply* early = std::get_if<Reply>(&prepared);
        if (early == nullptr) return 100;
        close_after_reply(res);
        write_reply(jsonify_rejection(std::move(*early)), res);
        return res.status;
      });
  return service->web_root.has_value();
}

Status serve(Listener& listener, std::shared_ptr<AppState> state,
             const std::optional<fs::path>& web_ui_dir, const Banner& banner) {
  if (attach_router(listener, build_routes(), std::move(state), web_ui_dir)) {
    print_line("  前端: " + web_ui_dir->string());
  }
  print_line("Quor / 澄笺 本地服务");
  print_line("  项目库: " + banner.library.string());
  print_line("  引擎: " + banner.compiler + "（超时 " + std::to_string(banner.timeout_secs) + " s）");
  print_line("  地址: http://127.0.0.1:" + std::to_string(listener.port));
  if (!listener.server->listen_after_bind()) {
    return new_fail("server.serveFailed", "本地服务无法继续接受连接");
  }
  return Ok{};
}

}  // namespace quor
