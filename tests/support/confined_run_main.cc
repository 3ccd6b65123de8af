// Runs a program as the process runner runs a compile's programs, under a Landlock rule that
// lets it write only beneath the folders given, and prints what came of it: for the tests of the
// rule's proof in a process of another user, or with a library preloaded (a test program cannot
// preload one into itself).
//
// Usage: quor-test-confined-run <writable folder>... -- <program> [<argument>...]
// Prints one JSON line, {"started": true, "success": <bool>, "output": "<output>"} when the
// program ran, else {"started": false, "code": "<code>", "detail": "<detail>"} (run_limited's
// Fail), and exits 0; exits 2 when it is used otherwise.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runner.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t split = 0;
  while (split < args.size() && args[split] != "--") ++split;
  if (split + 1 >= args.size()) {
    std::fprintf(stderr, "usage: quor-test-confined-run <folder>... -- <program> [<arg>...]\n");
    return 2;
  }
  quor::Confinement confinement;
  for (size_t i = 0; i < split; ++i) confinement.write_beneath.emplace_back(args[i]);
  quor::Command command{.program = args[split + 1],
                        .args = std::vector<std::string>(args.begin() + split + 2, args.end())};
  command.confine = confinement;
  auto run = quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(5));
  nlohmann::json said;
  if (run.ok()) {
    said = {{"started", true}, {"success", run->success}, {"output", run->output}};
  } else {
    said = {{"started", false},
            {"code", run.fail().code},
            {"detail", run.fail().params.value("detail", "")}};
  }
  std::printf("%s\n", said.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return 0;
}
