// Times the start of a compile's program: 300 runs of /bin/true through run_limited under a
// compile's confinement (writes beneath a project folder given by its descriptor, an output
// folder, a TeX variables folder and the devices a compile writes to; the Landlock rule built,
// put in force between fork and exec and proven by its effect) against 300 runs without any,
// taken in turns so that both see the same machine. Prints the cost per run of each and what the
// confinement adds. Without Landlock on this kernel both columns are unconfined.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/landlock.h"
#include "core/runner.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 300;

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                        "/quor-bench-compile-start-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  const fs::path project = root / "project";
  const fs::path out = root / "data" / "out";
  const fs::path var = root / "data" / "texmf-var";
  fs::create_directories(project);
  fs::create_directories(out);
  fs::create_directories(var);
  const int project_fd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  quor::Confinement confinement;
  confinement.write_beneath = {out, var, "/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                               "/dev/urandom"};
  confinement.write_beneath_fd = project_fd;

  quor::Command plain{.program = "/bin/true"};
  plain.folder_fd = project_fd;
  quor::Command confined = plain;
  confined.confine = confinement;

  std::vector<double> confined_ms, plain_ms;
  int failures = 0;
  for (int i = 0; i < kRuns; ++i) {
    for (const quor::Command* command : {&confined, &plain}) {
      const auto start = Clock::now();
      auto run = quor::run_limited(*command, Clock::now() + std::chrono::seconds(10));
      const double ms = millis_since(start);
      if (!run.ok() || !run->success) {
        if (failures++ == 0 && !run.ok()) {
          std::printf("a run failed: %s %s\n", run.fail().message.c_str(),
                      run.fail().params.dump().c_str());
        }
      }
      (command == &confined ? confined_ms : plain_ms).push_back(ms);
    }
  }
  ::close(project_fd);
  std::error_code ec;
  fs::remove_all(root, ec);

  const double with = median(confined_ms);
  const double without = median(plain_ms);
  std::printf("runs:               %d of /bin/true each, in turns\n", kRuns);
  std::printf("landlock abi:       %d\n", quor::landlock_abi());
  std::printf("confined (median):  %.3f ms per run\n", with);
  std::printf("plain (median):     %.3f ms per run\n", without);
  std::printf("confinement adds:   %.3f ms per start\n", with - without);
  if (failures > 0) std::printf("failed runs:        %d\n", failures);
  return failures > 0 ? 1 : 0;
}
