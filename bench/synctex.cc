// Times the SyncTeX lookups against the `synctex` command-line tool on the same generated book of
// about 1,000 pages: edit (PDF point to source line) and view (source line to PDF box) at the
// same positions. The book is built by quor-server (POST build?wait=1) and looked up over HTTP
// through GET /api/p/book/synctex/latest/{edit,view}; the tool reads the same job's files.
// "first" makes the service read and parse the .synctex file for every lookup (the file's time
// is changed before each one, as after a new compile); "repeated" answers from the service's
// cache. The same is timed on the library calls without HTTP. Prints the median times and the
// ratios quor / synctex. Never fails on the numbers.
//
// Then the memory of a read: a longer book (about 2,000 pages, compiled once by pdflatex and
// kept in the build folder, bench/synctex-cache) is read through a fresh SyncTexCache in a child
// process per measurement, once alone and by four lookups at the same moment; the growth of the
// child's peak resident memory (VmHWM) is printed beside the file's size (goal: at most twice).
//
// Usage: synctex [positions]   (default 9 of each direction)
#include <stdlib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "../tests/fixtures/synctex_book.h"
#include <httplib.h>

#include "bench_util.h"
#include "projects_server.h"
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
  std::printf("%-10s  %9.1f ms  %9.1f ms  %9.3f ms   %6.3f   %7.4f\n", label, row.tool, row.first,
              row.repeated, row.first / row.tool, row.repeated / row.tool);
}

// The growth of the peak resident memory of a child process that reads `synctex` through a
// fresh cache with `lookups` lookups at once; 0 when it fails.
uint64_t read_memory(const fs::path& root, const fs::path& synctex, int lookups) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  pid_t child = ::fork();
  if (child == 0) {
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    uint64_t before = peak_memory_of();
    quor::SyncTexCache cache;
    std::latch start(lookups);
    std::vector<std::thread> threads;
    for (int i = 0; i < lookups; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        cache.load("book", root, synctex, "pdflatex");
      });
    }
    for (auto& t : threads) t.join();
    uint64_t grown = peak_memory_of() - before;
    ssize_t ignored = ::write(fds[1], &grown, sizeof grown);
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  uint64_t grown = 0;
  if (::read(fds[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = 0;
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return grown;
}

// The peak resident memory of the synctex tool answering one edit lookup in `folder`; 0 when it
// cannot be run.
uint64_t tool_memory(const fs::path& folder) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("synctex", "synctex", "edit", "-o", "100:200:300:main.pdf", nullptr);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return 0;
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

// The memory of reading a long book's .synctex, made once into the build folder.
void print_memory() {
  const fs::path cache = fs::path(QUOR_BINARY_DIR) / "bench" / "synctex-cache";
  const fs::path synctex = cache / "out" / "main.synctex";
  if (!fs::exists(synctex)) {
    std::printf("compiling the 2,000-page book into %s (once) ...\n", cache.c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(cache, ec);
    fs::create_directories(cache);
    synctex_book::write(cache, 340);
    quor::CompileResult result = quor::compile_run(
        "pdflatex", cache, "main.tex", cache / "out", std::chrono::minutes(20),
        quor::RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 4ULL << 30}, {});
    if (!result.ok || !fs::exists(synctex)) {
      std::printf("the book did not compile; no memory figures\n");
      return;
    }
  }
  const double size = static_cast<double>(fs::file_size(synctex));
  std::printf("\nmemory of one read of a %.1f MB .synctex (peak resident growth of a child; goal "
              "<= 2 x the file)\n", size / 1e6);
  for (int lookups : {1, 4}) {
    uint64_t grown = read_memory(cache, synctex, lookups);
    std::printf("  quor, %d lookup%s at once: %8.1f MB  = %.2f x the file\n", lookups,
                lookups == 1 ? " " : "s", grown / 1e6, grown / size);
  }
  uint64_t tool = tool_memory(cache / "out");
  std::printf("  synctex tool, one edit:    %8.1f MB  = %.2f x the file (its whole process)\n",
              tool / 1e6, tool / size);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  fs::path root = make_bench_folder("quor-bench-synctex-");
  if (root.empty()) return 1;
  // The service's library, with the TeX programs of /usr/bin on its PATH.
  fs::path base = root / "service";
  fs::create_directories(base / "bin");
  for (const auto& item : fs::directory_iterator("/usr/bin"))
    fs::create_symlink(item.path(), base / "bin" / item.path().filename());
  const fs::path project = base / "data/quires/book";
  fs::create_directories(project);
  synctex_book::write(project, 170);
  BenchServer server(base);
  if (server.port == 0) {
    std::fprintf(stderr, "quor-server did not start\n");
    return 1;
  }
  ::setenv("HOME", (base / "home").c_str(), 1);
  httplib::Client client("127.0.0.1", server.port);
  client.set_read_timeout(1200, 0);
  auto built = client.Post("/api/p/book/build?wait=1", "", "application/json");
  if (!built || built->status != 200 || built->body.find("\"ok\":true") == std::string::npos) {
    std::fprintf(stderr, "the book did not build: %s\n", built ? built->body.c_str() : "no reply");
    return 1;
  }
  fs::path found;
  for (const auto& item : fs::recursive_directory_iterator(base / "data"))
    if (item.path().extension() == ".synctex") found = item.path();
  if (found.empty()) {
    std::fprintf(stderr, "the build wrote no .synctex file\n");
    return 1;
  }
  const fs::path pdf = fs::path(found).replace_extension("pdf");

  const fs::path synctex = found;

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
    char position[96];
    std::snprintf(position, sizeof position, "%u:%.2f:%.2f:", p.page, p.x, p.y);
    return std::vector<std::string>{"synctex", "edit", "-o", position + pdf.native()};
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

  Row edit_http;
  Row view_http;
  long stamp = 1000000;
  auto changed = [&] {  // a new modification time: the service must read the file again
    struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
    ++stamp;
    ::utimensat(AT_FDCWD, synctex.c_str(), times, 0);
  };
  auto http_edit = [&](const Point& p) {
    char query[128];
    std::snprintf(query, sizeof query, "?page=%u&x=%.2f&y=%.2f", p.page, p.x, p.y);
    auto res = client.Get(std::string("/api/p/book/synctex/latest/edit") + query);
    answered += res && res->status == 200;
  };
  auto http_view = [&](const Target& t) {
    auto res = client.Get("/api/p/book/synctex/latest/view?file=" + t.file +
                          "&line=" + std::to_string(t.line));
    answered += res && res->status == 200;
  };
  // Only the lookup is timed; the change of the file's time comes before the clock starts.
  auto median_after_change = [&](auto work, size_t n) {
    samples.clear();
    for (size_t i = 0; i < n; ++i) {
      changed();
      auto start = Clock::now();
      work(i);
      samples.push_back(ms_since(start));
    }
    return median_ms(samples);
  };
  edit_http.first = median_after_change([&](size_t i) { http_edit(points[i]); }, points.size());
  view_http.first = median_after_change([&](size_t i) { http_view(targets[i]); }, targets.size());
  http_edit(points[0]);
  edit_http.repeated = median_of([&](size_t i) { http_edit(points[i]); }, points.size());
  view_http.repeated = median_of([&](size_t i) { http_view(targets[i]); }, targets.size());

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

  edit_http.tool = edit.tool;
  view_http.tool = view.tool;
  std::printf("synctex lookups: %s, %.1f MB .synctex, %zu positions per direction, %zu of %zu "
              "answered\n",
              pdf.filename().c_str(), fs::file_size(synctex) / 1e6, points.size(), answered,
              8 * points.size() + 2);
  std::printf("(ratio = quor / synctex tool, medians; goal first <= 0.5, repeated <= 0.05)\n");
  std::printf("%-10s  %12s  %12s  %12s   %6s   %7s\n", "", "synctex", "quor first", "quor again",
              "first", "again");
  print_row("edit  HTTP", edit_http);
  print_row("view  HTTP", view_http);
  print_row("edit  lib", edit);
  print_row("view  lib", view);

  std::error_code ec;
  fs::remove_all(root, ec);
  print_memory();
  return 0;
}
