// Times builds against latexmk on the same generated document (30 pages with cross-references
// and a bibtex bibliography), engine by engine, in two ways:
// 1. the compile driver into one reused output folder: fresh, repeated with nothing changed, and
//    after a one-word edit;
// 2. quor-server's build route over HTTP (POST /api/p/:id/build?wait=1), where every build gets
//    a new output folder seeded from the last success: fresh, unchanged, after a one-word edit,
//    and after a citation is added;
// each against latexmk in the same state. The driver also builds a second, new project folder
// for the first time ("new project"): a compile writes only its project's own TeX variable tree,
// so this row shows what a project pays before its tree holds anything, against latexmk's fresh
// build of a copy. Prints the passes and the wall-time ratio quor / latexmk. Never fails on the
// numbers.
//
// Usage: build [pdflatex|xelatex|lualatex]   (all three without an argument)
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <httplib.h>

#include "bench_document.h"
#include "compile/compile.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "projects_server.h"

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

// One build of the project "paper" through the build route, waiting for its report; the
// passes are counted in the job's log.
Timed route_build(httplib::Client& client, const std::string& engine) {
  auto start = Clock::now();
  auto res = client.Post("/api/p/paper/build?wait=1", "", "application/json");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!res || res->status != 200) {
    std::fprintf(stderr, "build route failed\n");
    return Timed{seconds, 0, false};
  }
  bool ok = res->body.find("\"ok\":true") != std::string::npos;
  size_t at = res->body.find("\"jobId\":\"");
  std::string job = at == std::string::npos ? "latest" : res->body.substr(at + 9, res->body.find('"', at + 9) - at - 9);
  auto log = client.Get(("/api/p/paper/log/" + job).c_str());
  size_t passes = log && log->status == 200 ? count(log->body, "== " + engine + " 第 ") : 0;
  return Timed{seconds, passes, ok};
}

void print_row(const char* label, const Timed& quor, const Timed& latexmk) {
  std::printf("%-9s  %7.2f s  %2zu passes%s   %7.2f s  %2zu runs%s   %5.2f\n", label, quor.seconds,
              quor.passes, quor.ok ? "" : " (failed)", latexmk.seconds, latexmk.passes,
              latexmk.ok ? "" : " (failed)",
              latexmk.seconds > 0 ? quor.seconds / latexmk.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> engines = {"pdflatex", "xelatex", "lualatex"};
  if (argc > 1) engines = {argv[1]};
  char pattern[] = "/tmp/quor-bench-build-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  fs::path root = pattern;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);

  for (const std::string& engine : engines) {
    fs::path work = root / engine;
    fs::create_directories(work / "project");
    write_document(work / "project");
    // Warm the file caches once so that neither side pays for the first read of TeX Live.
    quor_build(engine, work / "project", work / "warm");

    Timed quor_fresh = quor_build(engine, work / "project", work / "quor");
    Timed latexmk_fresh = latexmk_build(engine, work / "project", work / "latexmk");
    Timed quor_again = quor_build(engine, work / "project", work / "quor");
    Timed latexmk_again = latexmk_build(engine, work / "project", work / "latexmk");
    fs::create_directories(work / "other");
    fs::create_directories(work / "other-peer");
    write_document(work / "other");
    write_document(work / "other-peer");
    Timed quor_new = quor_build(engine, work / "other", work / "other" / "out");
    Timed latexmk_new = latexmk_build(engine, work / "other-peer", work / "other-peer" / "out");
    edit_one_word(work / "project");
    Timed quor_edited = quor_build(engine, work / "project", work / "quor");
    Timed latexmk_edited = latexmk_build(engine, work / "project", work / "latexmk");

    std::printf("build: %s, 30 pages, natbib + bibtex (ratio = quor / latexmk)\n", engine.c_str());
    std::printf("driver, one reused folder (goal <= 1.05 fresh, <= 1.0 repeated and edited)\n");
    std::printf("%-9s  %-20s   %-17s   %5s\n", "", "quor", "latexmk", "ratio");
    print_row("fresh", quor_fresh, latexmk_fresh);
    print_row("repeated", quor_again, latexmk_again);
    print_row("edited", quor_edited, latexmk_edited);
    print_row("new proj", quor_new, latexmk_new);

    // The build route: the service's library holds the project; latexmk works on a copy of it
    // in the same state.
    BenchServer server(work / "service", "/usr/bin:/bin");
    if (server.port == 0) {
      std::fprintf(stderr, "quor-server did not start\n");
      continue;
    }
    fs::path served = work / "service" / "data" / "quires" / "paper";
    fs::path peer = work / "peer";
    fs::create_directories(served);
    fs::create_directories(peer);
    write_document(served);
    write_document(peer);
    std::string pin = "%!TEX program = " + engine + "\n";
    for (const fs::path& folder : {served, peer}) {
      std::ifstream in(folder / "main.tex");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      std::ofstream(folder / "main.tex") << pin << text;
    }
    httplib::Client client("127.0.0.1", server.port);
    client.set_read_timeout(600, 0);
    Timed route_fresh = route_build(client, engine);
    Timed peer_fresh = latexmk_build(engine, peer, peer / "out");
    Timed route_same = route_build(client, engine);
    Timed peer_same = latexmk_build(engine, peer, peer / "out");
    edit_one_word(served);
    edit_one_word(peer);
    Timed route_edit = route_build(client, engine);
    Timed peer_edit = latexmk_build(engine, peer, peer / "out");
    add_citation(served);
    add_citation(peer);
    Timed route_cite = route_build(client, engine);
    Timed peer_cite = latexmk_build(engine, peer, peer / "out");
    std::printf("build route over HTTP (goal <= 1.0 fresh, <= 0.8 edited, <= 1.0 cited)\n");
    print_row("fresh", route_fresh, peer_fresh);
    print_row("unchanged", route_same, peer_same);
    print_row("edited", route_edit, peer_edit);
    print_row("cited", route_cite, peer_cite);
    std::printf("\n");
  }

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
