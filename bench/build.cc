// Times the compile driver against latexmk on the same generated document (30 pages with
// cross-references and a bibtex bibliography) and engine: one fresh build into an empty output
// folder, one repeated build into the same folder with nothing changed, and one build into the
// same folder after a one-word edit of the text. Prints the passes and the wall-time ratio
// quor / latexmk. Never fails on the numbers.
//
// Usage: build [pdflatex|xelatex|lualatex]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench_document.h"
#include "compile/compile.h"
#include "core/runner.h"
#include "core/toolenv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Timed {
  double seconds = 0;
  size_t passes = 0;
  bool ok = false;
};

Timed quor_build(const std::string& engine, const fs::path& project, const fs::path& out) {
  auto start = Clock::now();
  quor::CompileResult result = quor::compile_run(
      engine, project, "main.tex", out, std::chrono::minutes(10),
      quor::RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}, {});
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.ok) std::fprintf(stderr, "quor build failed:\n%s\n", result.log.c_str());
  return Timed{seconds, count(result.log, "== " + engine + " 第 "), result.ok};
}

Timed latexmk_build(const std::string& engine, const fs::path& project, const fs::path& out) {
  quor::Command command = quor::tool_command("latexmk");
  command.cwd = project;
  std::string mode = engine == "pdflatex" ? "-pdf" : engine == "xelatex" ? "-xelatex" : "-lualatex";
  command.args = {mode, "-interaction=nonstopmode", "-halt-on-error", "-file-line-error",
                  "-synctex=-1", "-outdir=" + out.native(), "main.tex"};
  auto start = Clock::now();
  auto run = quor::run_limited(command, Clock::now() + std::chrono::minutes(10));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!run.ok()) {
    std::fprintf(stderr, "latexmk could not start\n");
    return Timed{seconds, 0, false};
  }
  return Timed{seconds, count(run->output, "Run number"), run->success};
}

void print_row(const char* label, const Timed& quor, const Timed& latexmk) {
  std::printf("%-9s  %7.2f s  %2zu passes%s   %7.2f s  %2zu runs%s   %5.2f\n", label, quor.seconds,
              quor.passes, quor.ok ? "" : " (failed)", latexmk.seconds, latexmk.passes,
              latexmk.ok ? "" : " (failed)",
              latexmk.seconds > 0 ? quor.seconds / latexmk.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine = argc > 1 ? argv[1] : "pdflatex";
  char pattern[] = "/tmp/quor-bench-build-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  fs::path root = pattern;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  fs::create_directories(root / "project");
  write_document(root / "project");

  // Warm the file caches once so that neither side pays for the first read of TeX Live.
  quor_build(engine, root / "project", root / "warm");

  Timed quor_fresh = quor_build(engine, root / "project", root / "quor");
  Timed latexmk_fresh = latexmk_build(engine, root / "project", root / "latexmk");
  Timed quor_again = quor_build(engine, root / "project", root / "quor");
  Timed latexmk_again = latexmk_build(engine, root / "project", root / "latexmk");
  edit_one_word(root / "project");
  Timed quor_edited = quor_build(engine, root / "project", root / "quor");
  Timed latexmk_edited = latexmk_build(engine, root / "project", root / "latexmk");

  std::printf("build: %s, 30 pages, natbib + bibtex (ratio = quor / latexmk; goal <= 1.05 fresh, "
              "<= 1.0 repeated and edited)\n",
              engine.c_str());
  std::printf("%-9s  %-20s   %-17s   %5s\n", "", "quor", "latexmk", "ratio");
  print_row("fresh", quor_fresh, latexmk_fresh);
  print_row("repeated", quor_again, latexmk_again);
  print_row("edited", quor_edited, latexmk_edited);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
