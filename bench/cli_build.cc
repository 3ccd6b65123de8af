// Times `quor build` (build/bin/quor, a process per build as a user runs it) against
// `latexmk -pdf` on the 30-page article of the build benchmark: a fresh build (new data folder,
// empty latexmk output folder) and a build after a one-word edit. Prints the ratio
// quor / latexmk, then the mean of ten `quor help` runs (the fixed start every command pays,
// the login-shell probe of SHELL included); never fails on the numbers.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_document.h"
#include "core/runner.h"
#include "core/toolenv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Timed {
  double seconds = 0;
  bool ok = false;
};

Timed run(quor::Command command) {
  auto start = Clock::now();
  auto out = quor::run_limited(command, Clock::now() + std::chrono::minutes(10));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!out.ok()) return Timed{seconds, false};
  if (!out->success) std::fprintf(stderr, "%s failed:\n%s\n", command.program.c_str(), out->output.c_str());
  return Timed{seconds, out->success};
}

Timed quor_build(const fs::path& root) {
  quor::Command command;
  command.program = QUOR_BINARY_DIR "/bin/quor";
  command.args = {"build", (root / "quor").string(), "--engine", "pdflatex", "--json"};
  command.env = {{"QUOR_HOME", (root / "data").string()}};
  return run(command);
}

Timed latexmk_build(const fs::path& root) {
  quor::Command command = quor::tool_command("latexmk");
  command.cwd = root / "latexmk";
  command.args = {"-pdf", "-interaction=nonstopmode", "-halt-on-error", "main.tex"};
  return run(command);
}

void row(const char* label, const Timed& quor, const Timed& latexmk, double goal) {
  double ratio = latexmk.seconds > 0 ? quor.seconds / latexmk.seconds : 0.0;
  std::printf("%-7s  %7.2f s%s   %7.2f s%s   %5.2f  (goal <= %.1f)\n", label, quor.seconds,
              quor.ok ? "" : " (failed)", latexmk.seconds, latexmk.ok ? "" : " (failed)", ratio,
              goal);
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quor-bench-cli-XXXXXX";
  if (!mkdtemp(pattern)) return 0;
  fs::path root = pattern;
  for (const char* name : {"quor", "latexmk"}) {
    fs::create_directories(root / name);
    write_document(root / name);
  }
  Timed quor_fresh = quor_build(root);
  Timed latexmk_fresh = latexmk_build(root);
  edit_one_word(root / "quor");
  edit_one_word(root / "latexmk");
  Timed quor_edited = quor_build(root);
  Timed latexmk_edited = latexmk_build(root);
  std::printf("quor build: 30 pages, natbib + bibtex, pdflatex (ratio = quor / latexmk -pdf)\n");
  std::printf("%-7s  %-11s   %-11s   %5s\n", "", "quor", "latexmk", "ratio");
  row("fresh", quor_fresh, latexmk_fresh, 1.0);
  row("edited", quor_edited, latexmk_edited, 0.8);
  quor::Command help;
  help.program = QUOR_BINARY_DIR "/bin/quor";
  help.args = {"help"};
  help.env = {{"QUOR_HOME", (root / "data").string()}};
  constexpr int kHelpRuns = 10;
  double help_seconds = 0;
  for (int i = 0; i < kHelpRuns; ++i) help_seconds += run(help).seconds;
  std::printf("quor help: %.3f s (mean of %d)\n", help_seconds / kHelpRuns, kHelpRuns);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
