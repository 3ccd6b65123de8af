// A 5,000-chunk chat stream through POST /api/ai/complete beside curl reading the fake model
// service directly: time to the first text and to the end, as medians of a few runs, and their
// ratios. Goal: first delta within 20 ms of curl's, total at most 1.5 times curl's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts a program with its standard output on a pipe; returns the pid and the read end.
pid_t start_piped(std::vector<std::string> args, const std::vector<std::string>& env, int& out) {
  // The descriptor in `out` belongs to the caller. When the pipe cannot be made, the result is -1
  // and `out` keeps its old value.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // exec wants null-terminated arrays of mutable char pointers, so these point into `args`,
    // taken by value, and into a copy of `env`; both stay alive until exec replaces the process.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    // An empty `env` means inherit this process's environment and search PATH; otherwise the child
    // gets exactly the given variables, and args[0] must be a path because execve does not search.
    if (env.empty()) execvp(argv[0], argv.data());
    else execve(argv[0], argv.data(), envp.data());
    // Reached only when exec failed; _exit skips the exit handlers and stdio buffers inherited
    // from the parent.
    _exit(127);
  }
  // While the parent held this write end open, reading `out` would never reach end of file.
  close(fds[1]);
  out = fds[0];
  return pid;
}

std::string read_line(int fd) {
  std::string line;
  // Reading one byte at a time leaves whatever follows the newline in the pipe. The newline is
  // dropped, and end of file returns what came so far.
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// One HTTP request on a raw connection; the times of the first byte matching `marker` in the
// body and of the end of the reply, in ms.
std::pair<double, double> timed_request(int port, const std::string& request, const std::string& marker) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The clock starts before connect, so both times include setting up the connection.
  auto start = Clock::now();
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {-1, -1};
  if (write(fd, request.data(), request.size()) < 0) return {-1, -1};
  std::string got;
  double first = -1;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    got.append(buffer, static_cast<size_t>(n));
    // The search runs over everything received, headers included, so a marker split between two
    // reads is still found. An empty marker matches at the first read; one that never appears
    // leaves `first` at -1.
    if (first < 0 && got.find(marker) != std::string::npos)
      first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A chunked reply ends with a zero-length chunk, so the total need not wait for the server to
    // close the connection.
    if (got.ends_with("0\r\n\r\n")) break;
  }
  close(fd);
  return {first, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
}

std::string post(int port, const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

int main() {
  fs::path dir = make_bench_folder("quor-bench-ai-");
  fs::create_directories(dir / "data");
  int fake_out = -1;
  pid_t fake = start_piped({"python3", std::string(QUOR_SOURCE_DIR) + "/tests/ai-fake/serve",
                            (dir / "requests.jsonl").string()}, {}, fake_out);
  // The port follows the first five characters of the line. Waiting for that line also holds the
  // run until the fake service has printed it.
  int fake_port = std::stoi(read_line(fake_out).substr(5));
  int server_out = -1;
  pid_t server = start_piped({QUOR_SERVER_BIN},
                             {"QUOR_HOME=" + (dir / "data").string(), "HOME=" + dir.string(),
                              "PATH=/usr/bin:/bin"},
                             server_out);
  std::string banner = read_line(server_out);
  // The port is whatever follows the last colon, so earlier colons in the banner do no harm.
  int server_port = std::stoi(banner.substr(banner.rfind(':') + 1));
  std::string config = "{\"services\":[{\"id\":\"f\",\"name\":\"F\",\"baseUrl\":\"http://127.0.0.1:" +
                       std::to_string(fake_port) + "/v1\"}],\"models\":[{\"id\":\"b\",\"service\":\"f\","
                       "\"name\":\"B\",\"model\":\"bench-5000\"}],\"verify\":true}";
  std::string put = "PUT /api/ai HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(config.size()) + "\r\nConnection: close\r\n\r\n" + config;
  // Waits for the reply before any timing begins, since the completions below depend on this
  // configuration; the times are dropped.
  timed_request(server_port, put, "");
  std::vector<double> quor_first, quor_total, curl_first, curl_total;
  for (int run = 0; run < 5; ++run) {
    auto q = timed_request(server_port,
                           post(server_port, "/api/ai/complete",
                                "{\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}]}"),
                           "\"delta\"");
    quor_first.push_back(q.first);
    quor_total.push_back(q.second);
    // Started before the fork, so curl's times include launching its process.
    auto start = Clock::now();
    int curl_out = -1;
    // -q ignores any curlrc, and -N turns off output buffering, which would otherwise delay the
    // first text.
    pid_t curl = start_piped({"curl", "-q", "-sS", "-N", "-H", "Content-Type: application/json",
                              "--data-binary", "{\"model\":\"bench-5000\",\"stream\":true}",
                              "http://127.0.0.1:" + std::to_string(fake_port) + "/v1/chat/completions"},
                             {}, curl_out);
    std::string got;
    double first = -1;
    char buffer[65536];
    ssize_t n;
    while ((n = read(curl_out, buffer, sizeof buffer)) > 0) {
      got.append(buffer, static_cast<size_t>(n));
      if (first < 0 && got.find("data:") != std::string::npos)
        first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    close(curl_out);
    // Reaps curl before the total is taken, so that total also covers its exit.
    waitpid(curl, nullptr, 0);
    curl_first.push_back(first);
    curl_total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // With five runs the median is the third smallest sample, so one slow run does not move it.
  double qf = median_ms(quor_first), qt = median_ms(quor_total);
  double cf = median_ms(curl_first), ct = median_ms(curl_total);
  std::printf("5000-chunk stream   quor: first %.1f ms, total %.1f ms   curl: first %.1f ms, total %.1f ms\n",
              qf, qt, cf, ct);
  // For example, firsts of 30 and 25 ms print +5.0, and totals of 120 and 100 ms print 1.20.
  std::printf("first delta: %+.1f ms against curl (goal within 20 ms); total ratio %.2f (goal <= 1.5)\n",
              qf - cf, ct > 0 ? qt / ct : 0.0);
  // Both children are killed and reaped before their folder is removed, so neither can still write
  // into it.
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  kill(fake, SIGKILL);
  waitpid(fake, nullptr, 0);
  fs::remove_all(dir);
  return 0;
}
