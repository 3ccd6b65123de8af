// Times 200 runs of /bin/true through run_limited against 200 plain posix_spawn + waitpid runs
// and prints their ratio. The runner polls the child, so its cost per run is expected near the
// poll interval; this shows how near.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>

#include "core/runner.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 200;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  quor::Command command;
  command.program = "/bin/true";

  auto start = Clock::now();
  int failures = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto run = quor::run_limited(command, Clock::now() + std::chrono::seconds(10));
    if (!run.ok() || !run->success) ++failures;
  }
  double runner = seconds_since(start);

  start = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    pid_t pid;
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      ++failures;
      continue;
    }
    int status;
    waitpid(pid, &status, 0);
  }
  double plain = seconds_since(start);

  std::printf("runs:            %d of /bin/true each\n", kRuns);
  std::printf("run_limited:     %.3f s (%.2f ms per run)\n", runner, runner * 1000 / kRuns);
  std::printf("posix_spawn:     %.3f s (%.2f ms per run)\n", plain, plain * 1000 / kRuns);
  std::printf("ratio:           %.1f\n", plain > 0 ? runner / plain : 0.0);
  std::printf("poll interval:   %lld ms\n",
              static_cast<long long>(quor::kRunPollInterval.count()));
  if (failures > 0) std::printf("failed runs:     %d\n", failures);
  return 0;
}
