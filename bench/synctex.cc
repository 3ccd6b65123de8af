// Times the SyncTeX lookups against the `synctex` command-line tool on the same generated book of
// about 1,000 pages compiled by pdflatex: edit (PDF point to source line) and view (source line
// to PDF box) at the same positions. "first" reads and parses the .synctex file for every lookup
// (an empty cache each time, as for the first lookup after a compile); "repeated" answers from
// the per-project cache after one warm-up lookup. Prints the median times and the ratios
// quor / synctex. Never fails on the numbers.
//
// Usage: synctex [positions]   (default 9 of each direction)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/fixtures/synctex_book.h"
#include "bench_util.h"
#include "compile/compile.h"
#include "compile/synctex.h"
#include "core/runner.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Row {
  double tool = 0;
  double first = 0;
  double repeated = 0;
};

void print_row(const char* label, const Row& row) {
  std::printf("%-5s  %9.1f ms  %9.1f ms  %9.3f ms   %6.3f   %7.4f\n", label, row.tool, row.first,
              row.repeated, row.first / row.tool, row.repeated / row.tool);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  fs::path root = make_bench_folder("quor-bench-synctex-");
  if (root.empty()) return 1;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  fs::create_directories(root / "project");
  synctex_book::write(root / "project", 170);
  quor::CompileResult result = quor::compile_run(
      "pdflatex", root / "project", "main.tex", root / "out", std::chrono::minutes(20),
      quor::RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}, {});
  if (!result.ok || !result.pdf) {
    std::fprintf(stderr, "the book did not compile:\n%s\n", result.log.c_str());
    return 1;
  }
  const fs::path pdf = *result.pdf;
  const fs::path synctex = quor::synctex_path_for(pdf);
  const fs::path project = root / "project";

  // Positions spread over the book: a point in the text block of a page, and a line of a
  // chapter file.
  struct Point {
    uint32_t page;
    double x, y;
  };
  struct Target {
    std::string file;
    uint32_t line;
  };
  std::vector<Point> points;
  std::vector<Target> targets;
  for (int i = 0; i < count; ++i) {
    points.push_back({static_cast<uint32_t>(20 + i * 997 / count), 150.0 + 30 * (i % 9),
                      150.0 + 50 * (i % 10)});
    char file[32];
    std::snprintf(file, sizeof file, "chapters/ch%02d.tex", i * 169 / count);
    targets.push_back({file, static_cast<uint32_t>(5 + (i * 37) % 140)});
  }
  auto edit_args = [&](const Point& p) {
    char spec[96];
    std::snprintf(spec, sizeof spec, "%u:%.2f:%.2f:", p.page, p.x, p.y);
    return std::vector<std::string>{"synctex", "edit", "-o", spec + pdf.native()};
  };
  auto view_args = [&](const Target& t) {
    return std::vector<std::string>{"synctex", "view", "-i",
                                    std::to_string(t.line) + ":0:" + (project / t.file).native(),
                                    "-o", pdf.native()};
  };

  // Warm the page cache for both sides.
  run_quiet(edit_args(points[0]));

  Row edit;
  Row view;
  std::vector<double> samples;
  auto median_of = [&samples](auto work, size_t n) {
    samples.clear();
    for (size_t i = 0; i < n; ++i) {
      auto start = Clock::now();
      work(i);
      samples.push_back(ms_since(start));
    }
    return median_ms(samples);
  };
  size_t answered = 0;
  auto lookup_edit = [&](quor::SyncTexCache& cache, const Point& p) {
    auto loaded = cache.load("book", project, synctex, "pdflatex");
    if (loaded.index() != 0) return;
    answered += quor::synctex_edit(*std::get<0>(loaded), p.page, p.x, p.y).has_value();
  };
  auto lookup_view = [&](quor::SyncTexCache& cache, const Target& t) {
    auto loaded = cache.load("book", project, synctex, "pdflatex");
    if (loaded.index() != 0) return;
    answered += quor::synctex_view(*std::get<0>(loaded), t.file, t.line).has_value();
  };

  edit.tool = median_of([&](size_t i) { run_quiet(edit_args(points[i])); }, points.size());
  view.tool = median_of([&](size_t i) { run_quiet(view_args(targets[i])); }, targets.size());
  edit.first = median_of(
      [&](size_t i) {
        quor::SyncTexCache fresh;
        lookup_edit(fresh, points[i]);
      },
      points.size());
  view.first = median_of(
      [&](size_t i) {
        quor::SyncTexCache fresh;
        lookup_view(fresh, targets[i]);
      },
      targets.size());
  quor::SyncTexCache warm;
  lookup_edit(warm, points[0]);
  edit.repeated = median_of([&](size_t i) { lookup_edit(warm, points[i]); }, points.size());
  view.repeated = median_of([&](size_t i) { lookup_view(warm, targets[i]); }, targets.size());

  std::printf("synctex lookups: %s, %.1f MB .synctex, %zu positions per direction, %zu of %zu "
              "answered; library calls with the cache, no HTTP\n",
              pdf.filename().c_str(), fs::file_size(synctex) / 1e6, points.size(), answered,
              4 * points.size() + 1);
  std::printf("(ratio = quor / synctex tool, medians; goal first <= 0.5, repeated <= 0.05)\n");
  std::printf("%-5s  %12s  %12s  %12s   %6s   %7s\n", "", "synctex", "quor first", "quor again",
              "first", "again");
  print_row("edit", edit);
  print_row("view", view);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
