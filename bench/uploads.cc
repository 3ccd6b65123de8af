// What uploads that come in at once cost the service in memory: quor-server started on its own
// (a temporary data folder), then N uploads of M MiB each sent at once to the project import
// (bodies that are no archive, so each ends at once in its child), and the service's peak
// resident memory (VmHWM) before and after, with the answers and the wall time.
//
// Usage: bench/uploads [N] [MiB]   12 uploads of 100 MiB by default
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"

namespace fs = std::filesystem;

namespace {

// A field of /proc/<pid>/status in kB, or 0.
uint64_t status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 12;
  const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 100;
  const fs::path work = make_bench_folder("quor-bench-uploads-");
  fs::create_directories(work / "data");
  fs::create_directories(work / "home");
  int out[2];
  if (::pipe(out) != 0) return 1;
  const pid_t server = ::fork();
  if (server == 0) {
    ::dup2(out[1], 1);
    ::setenv("QUOR_HOME", (work / "data").c_str(), 1);
    ::setenv("HOME", (work / "home").c_str(), 1);
    ::execl(QUOR_SERVER_BIN, QUOR_SERVER_BIN, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string address;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  const int port = std::atoi(address.substr(address.rfind(':') + 1).c_str());
  if (port <= 0) return 1;
  const uint64_t before = status_kb(server, "VmHWM");
  const std::string piece(size_t{1} << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> replies;
  for (size_t i = 0; i < count; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(600, 0);
      auto res = client.Post(
          "/api/projects/import?name=large", mib << 20,
          [&](size_t, size_t length, httplib::DataSink& sink) {
            return sink.write(piece.data(), std::min(length, piece.size()));
          },
          "application/octet-stream");
      if (!res) return std::string("no answer");
      const size_t at = res->body.find("\"code\":\"");
      return std::to_string(res->status) + " " +
             (at == std::string::npos ? "" : res->body.substr(at + 8, res->body.find('"', at + 8) - at - 8));
    }));
  }
  std::map<std::string, int> answers;
  for (auto& reply : replies) ++answers[reply.get()];
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t after = status_kb(server, "VmHWM");
  std::printf("%zu uploads of %zu MiB at once: service VmHWM %llu MiB before, %llu MiB after; "
              "%.1f s wall\n",
              count, mib, static_cast<unsigned long long>(before >> 10),
              static_cast<unsigned long long>(after >> 10), wall);
  for (const auto& [answer, n] : answers) std::printf("  %dx %s\n", n, answer.c_str());
  ::kill(server, SIGTERM);
  int status;
  ::waitpid(server, &status, 0);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
