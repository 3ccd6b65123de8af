// What a build costs where a project makes it read or retry: `quor build --timeout 20` (a process
// per build, as a user runs it) of a document whose BibTeX style prints "The style file: <path>"
// for a small file, 12 GB and 48 GB sparse files, a FIFO and /dev/zero, first build and rebuild,
// with the bytes the driver digested in an in-process compile of the same project; then the
// in-process compile of books with N chapters, each \include'd from a folder of its own that is a
// link (made by retries), and their rebuild into the same output folder. Never fails on the
// numbers.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "compile/driver.h"
#include "core/runner.h"
#include "core/toolenv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// `quor build --timeout 20 --json`: seconds, and whether it succeeded.
std::pair<double, bool> cli_build(const fs::path& root, const fs::path& project) {
  quor::Command command;
  command.program = QUOR_BINARY_DIR "/bin/quor";
  command.args = {"build", project.string(), "--json", "--timeout", "20"};
  command.env = {{"QUOR_HOME", (root / "data").string()}, {"HOME", (root / "home").string()}};
  command.discard_stderr = true;
  auto start = Clock::now();
  auto run = quor::run_limited(command, Clock::now() + std::chrono::minutes(10));
  double took = seconds_since(start);
  return {took, run.ok() && run->success && run->output.find("\"ok\":true") != std::string::npos};
}

quor::CompileResult compile(const fs::path& project, const fs::path& out) {
  return quor::compile_passes(quor::PassesInput{
      .engine = "pdflatex",
      .project = project,
      .entry = "main.tex",
      .out = out,
      .deadline = Clock::now() + std::chrono::minutes(10),
      .limits = {.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
}

void loud_project(const fs::path& project, const std::string& named) {
  write(project / "main.tex",
        "\\documentclass{article}\n\\begin{document}\nSee \\cite{k}.\n"
        "\\bibliographystyle{loud}\n\\bibliography{refs}\n\\end{document}\n");
  write(project / "refs.bib", "@book{k, title={T}, year=2000}\n");
  write(project / "loud.bst",
        "ENTRY { } { } { }\nREAD\nFUNCTION {say} { \"The style file: " + named +
            "\" top$ }\nEXECUTE {say}\n"
            "FUNCTION {bib} { \"\\begin{thebibliography}{1}\" write$ newline$\n"
            "  \"\\bibitem{k} An entry.\" write$ newline$\n"
            "  \"\\end{thebibliography}\" write$ newline$ }\nEXECUTE {bib}\n");
}

}  // namespace

int main() {
  char pattern[] = "/tmp/quor-bench-bounds-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  quor::set_tool_env(quor::ToolEnv{});

  const fs::path big = root / "big12";
  const fs::path bigger = root / "big48";
  const fs::path fifo = root / "fifo";
  write(big, "");
  write(bigger, "");
  if (::truncate(big.c_str(), 12LL << 30) != 0 || ::truncate(bigger.c_str(), 48LL << 30) != 0 ||
      ::mkfifo(fifo.c_str(), 0600) != 0) {
    return 1;
  }
  std::printf("style names                 quor build 1st   rebuild   bytes digested (in-process, 1st + rebuild)\n");
  int n = 0;
  for (const fs::path& named : {fs::path("/etc/hostname"), big, bigger, fifo, fs::path("/dev/zero")}) {
    const fs::path project = root / ("loud" + std::to_string(n++));
    loud_project(project, named.native());
    auto [first, first_ok] = cli_build(root, project);
    auto [again, again_ok] = cli_build(root, project);
    const fs::path out = project.native() + ".out";
    fs::create_directories(out);
    uint64_t before = quor::tool_read_bytes_digested();
    bool ok = compile(project, out).ok && compile(project, out).ok;
    uint64_t digested = quor::tool_read_bytes_digested() - before;
    std::printf("%-26s  %6.2f s%s   %6.2f s%s   %llu%s\n", named.filename().c_str(), first,
                first_ok ? "" : " (failed)", again, again_ok ? "" : " (failed)",
                static_cast<unsigned long long>(digested), ok ? "" : " (failed)");
  }

  std::printf("\nbook, chapters in linked folders   1st compile   rebuild\n");
  for (int chapters : {17, 100}) {
    const fs::path project = root / ("book" + std::to_string(chapters));
    std::string main = "\\documentclass{report}\n\\begin{document}\n";
    for (int i = 1; i <= chapters; ++i) {
      const std::string name = std::to_string(i);
      main += "\\include{d" + name + "/ch" + name + "}\n";
      write(project / "chapters" / ("ch" + name + ".tex"), "\\chapter{C" + name + "}\n");
      fs::create_directory_symlink("chapters", project / ("d" + name));
    }
    write(project / "main.tex", main + "\\end{document}\n");
    const fs::path out = root / ("book-out" + std::to_string(chapters));
    fs::create_directories(out);
    auto start = Clock::now();
    bool first_ok = compile(project, out).ok;
    double first = seconds_since(start);
    start = Clock::now();
    bool again_ok = compile(project, out).ok;
    double again = seconds_since(start);
    std::printf("%4d chapters                       %6.2f s%s    %6.2f s%s\n", chapters, first,
                first_ok ? "" : " (failed)", again, again_ok ? "" : " (failed)");
  }
  fs::remove_all(root);
  return 0;
}
