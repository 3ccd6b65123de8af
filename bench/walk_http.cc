// The project walk over HTTP beside `find`: GET /api/p/:id/stat (whose tree fingerprint walks the
// whole project) on a project of 500 files next to a node_modules folder of 100,000 files, against
// a find that prunes the same names. node_modules must cost nothing, so the ratio should stay at
// most 1.0 even with the HTTP round trip. Prints the median of each and their ratio.
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "projects_server.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void touch(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd >= 0) ::close(fd);
}

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Runs argv (no shell) with standard output into /dev/null; true when it exited with status 0.
bool run_quiet(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "quor-bench-walk-http-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path base = fs::canonical(tmpl);
  fs::path root = base / "data" / "quires" / "project";
  for (int d = 0; d < 10; ++d) {
    fs::path dir = root / ("chapter" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < 50; ++f) touch(dir / ("part" + std::to_string(f) + ".tex"));
  }
  for (int p = 0; p < 1000; ++p) {
    fs::path dir = root / "node_modules" / ("pkg" + std::to_string(p));
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) touch(dir / ("file" + std::to_string(f) + ".js"));
  }

  std::vector<std::string> find = {"find", root.string(), "-mindepth", "1", "-maxdepth", "7", "("};
  for (const char* name :
       {".git", ".quor", "press", "target", ".DS_Store", "node_modules", ".quor-archived"}) {
    if (find.back() != "(") find.push_back("-o");
    find.insert(find.end(), {"-name", name});
  }
  find.insert(find.end(), {")", "-prune", "-o", "-print"});

  int status = 0;
  {
    BenchServer server(base);
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      status = 1;
    } else {
      httplib::Client client("127.0.0.1", server.port);
      client.set_read_timeout(60, 0);
      constexpr int kRounds = 21;
      std::vector<double> http_ms, find_ms;
      for (int i = 0; i < kRounds && status == 0; ++i) {
        auto start = Clock::now();
        auto res = client.Get("/api/p/project/stat");
        http_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        start = Clock::now();
        bool found = run_quiet(find);
        find_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!res || res->status != 200 || !found) {
          std::fprintf(stderr, "stat or find failed\n");
          status = 1;
        }
      }
      if (status == 0) {
        double http = median_ms(http_ms), other = median_ms(find_ms);
        std::printf("GET stat: median %.3f ms\n", http);
        std::printf("find:     median %.3f ms\n", other);
        std::printf("ratio stat/find: %.3f (goal <= 1.0)\n", http / other);
      }
    }
  }
  fs::remove_all(base);
  return status;
}
