// What a build costs where a project makes it read or retry: `quor build --timeout 20` (a process
// per build, as a user runs it) of a document whose BibTeX style prints "The style file: <path>"
// for a small file, 12 GB and 48 GB sparse files, a FIFO and /dev/zero, first build and rebuild,
// with the bytes the driver digested in an in-process compile of the same project; then
// `quor build --timeout 120` of a document whose style prints that line for N names of nothing
// (0, 100,000 and 200,000), with the names the in-process driver kept and looked up, beside
// latexmk; then `quor build --timeout 1800` of books with N chapters (100 and 500), each
// \include'd from a folder of its own that is a link, first build and rebuild, beside latexmk;
// then `quor build --timeout 20` of a document that makes its \@input do nothing and writes N
// spellings ("/./", "/././", ...) of the absolute name of a 26 MB font into its .aux (N = 1, 300
// and 1,000, beside the same build without those lines), citing one entry so that BibTeX runs,
// with the bytes and files the in-process driver read between passes and the names it refused.
// The quor program is build/bin/quor, or the one QUOR_BENCH_QUOR names (an older build, for
// figures before a change). Then `quor build --timeout 20` of a document that writes 243 MB into its
// TeX log and fails, and of the same without that log, with the peak memory of the build, beside
// the in-process read of that log as the missing-input step did it before (the whole text) and as
// it does now (in pieces, keeping what it needs). Arguments name the parts to run ("style",
// "names", "books", "absolute", "log"); none runs them all. Never fails on the numbers.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/fixtures/absolute_input_names.h"
#include "compile/bibtools.h"
#include "compile/driver.h"
#include "core/build_reads.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "texlive/detect.h"
#include "texlive/records.h"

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

// The quor program measured.
std::string quor_program() {
  const char* chosen = std::getenv("QUOR_BENCH_QUOR");
  return chosen && *chosen ? chosen : QUOR_BINARY_DIR "/bin/quor";
}

// `quor build --timeout <timeout> --json`: seconds, and whether it succeeded.
std::pair<double, bool> cli_build(const fs::path& root, const fs::path& project,
                                  int timeout = 20) {
  quor::Command command;
  command.program = quor_program();
  command.args = {"build", project.string(), "--json", "--timeout", std::to_string(timeout)};
  command.env = {{"QUOR_HOME", (root / "data").string()}, {"HOME", (root / "home").string()}};
  command.discard_stderr = true;
  auto start = Clock::now();
  auto run = quor::run_limited(command, Clock::now() + std::chrono::minutes(40));
  double took = seconds_since(start);
  return {took, run.ok() && run->success && run->output.find("\"ok\":true") != std::string::npos};
}

// `latexmk -pdf` of the project into the folder `out`: seconds, and whether it succeeded.
std::pair<double, bool> latexmk_build(const fs::path& project, const fs::path& out) {
  quor::Command command;
  command.program = "latexmk";
  command.args = {"-pdf", "-interaction=nonstopmode", "-halt-on-error", "-outdir=" + out.string(),
                  "main.tex"};
  command.cwd = project;
  command.discard_stderr = true;
  auto start = Clock::now();
  auto run = quor::run_limited(command, Clock::now() + std::chrono::minutes(40));
  return {seconds_since(start), run.ok() && run->success};
}

std::string verdict(bool ok) { return ok ? "" : " (failed)"; }

// Runs `work` in a child process: seconds, and the child's peak resident set in MiB (its own and
// that of the programs it ran, the largest).
template <typename Work>
std::pair<double, double> in_child(Work work) {
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(child, &status, 0, &usage);
  return {seconds_since(start), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// `quor build --timeout <timeout> --json` as cli_build runs it, in a child process: seconds and
// peak MiB (in_child).
std::pair<double, double> cli_build_peak(const fs::path& root, const fs::path& project,
                                         int timeout) {
  return in_child([&] {
    ::setenv("QUOR_HOME", (root / "data").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string program = quor_program();
    const std::string folder = project.string();
    const std::string limit = std::to_string(timeout);
    ::execl(program.c_str(), program.c_str(), "build", folder.c_str(), "--json", "--timeout",
            limit.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  });
}

// A document that writes `lines` lines of 1,000 characters into its TeX log only
// (\immediate\write-1; TeX breaks them at 79 characters) and then fails on an undefined command.
std::string log_writing_document(int lines) {
  return "\\documentclass{article}\n\\begin{document}\n"
         "\\def\\a{" + std::string(100, 'a') + "}\\edef\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\n"
         "\\newcount\\n\n"
         "\\loop\\ifnum\\n<" + std::to_string(lines) +
         " \\immediate\\write-1{\\b}\\advance\\n 1 \\repeat\n"
         "\\undefinedafterthelog\n\\end{document}\n";
}

// What the missing-input step made of a TeX log before it read it in pieces: the whole file,
// then a copy made valid UTF-8, then its logical and its raw lines.
size_t whole_text_read(const fs::path& log) {
  std::string text = quor::lossy_utf8(quor::read_file_bytes(log).value_or(std::string()));
  return quor::unwrap_log_lines(text).size() + quor::text_lines(text).size();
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

// Whether the part `name` is to run: named among the arguments, or no part named.
bool runs_part(int argc, char** argv, std::string_view name) {
  if (argc < 2) return true;
  for (int i = 1; i < argc; ++i) {
    if (name == argv[i]) return true;
  }
  return false;
}

// The document that writes `names` spellings of the absolute name of `large` into its .aux.
void absolute_names_project(const fs::path& project, const fs::path& large, int names) {
  write(project / "main.tex", absolute_input_names::document(large.native(), names));
  write(project / "refs.bib", absolute_input_names::kDatabase);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/quor-bench-bounds-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  quor::set_tool_env(quor::ToolEnv{});

  if (runs_part(argc, argv, "style")) {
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
  }

  std::printf("\nquor: %s\n", quor_program().c_str());
  if (runs_part(argc, argv, "names")) {
    std::printf("\nstyle prints N names of nothing   quor build --timeout 120   latexmk   "
                "(in-process: names kept, looked up)\n");
    for (int names : {0, 100000, 200000}) {
      const fs::path project = root / ("names" + std::to_string(names));
      loud_project(project, "/nonexistent/nothing");
      write(project / "loud.bst",
            "ENTRY { } { } { }\nINTEGERS { i }\nREAD\n"
            "FUNCTION {say} { #1 'i := { i #" + std::to_string(names + 1) + " < }\n"
            "  { \"The style file: /nonexistent/f\" i int.to.str$ * top$ i #1 + 'i := } while$ }\n"
            "EXECUTE {say}\n"
            "FUNCTION {bib} { \"\\begin{thebibliography}{1}\" write$ newline$\n"
            "  \"\\bibitem{k} An entry.\" write$ newline$\n"
            "  \"\\end{thebibliography}\" write$ newline$ }\nEXECUTE {bib}\n");
      auto [took, ok] = cli_build(root, project, 120);
      auto [peer, peer_ok] = latexmk_build(project, project.native() + ".latexmk");
      const fs::path out = project.native() + ".out";
      fs::create_directories(out);
      const quor::ToolReadNames names_before = quor::tool_read_names();
      const quor::CompileWork before = quor::compile_work();
      bool in_process_ok = compile(project, out).ok;
      const quor::ToolReadNames names_after = quor::tool_read_names();
      const quor::CompileWork after = quor::compile_work();
      std::printf("%7d                           %7.2f s%s            %6.2f s%s   %llu, %llu%s\n",
                  names, took, verdict(ok).c_str(), peer, verdict(peer_ok).c_str(),
                  static_cast<unsigned long long>(names_after.kept - names_before.kept),
                  static_cast<unsigned long long>(after.names_looked_up - before.names_looked_up),
                  verdict(in_process_ok).c_str());
    }
  }

  if (runs_part(argc, argv, "books")) {
    std::printf(
        "\nbook, chapters in linked folders   quor build 1st   rebuild   latexmk 1st   rebuild\n");
    for (int chapters : {100, 500}) {
      const fs::path project = root / ("book" + std::to_string(chapters));
      std::string main = "\\documentclass{report}\n\\begin{document}\n";
      for (int i = 1; i <= chapters; ++i) {
        const std::string name = std::to_string(i);
        main += "\\include{d" + name + "/ch" + name + "}\n";
        write(project / "chapters" / ("ch" + name + ".tex"), "\\chapter{C" + name + "}\n");
        fs::create_directory_symlink("chapters", project / ("d" + name));
      }
      write(project / "main.tex", main + "\\end{document}\n");
      auto [first, first_ok] = cli_build(root, project, 1800);
      auto [again, again_ok] = cli_build(root, project, 1800);
      const fs::path peer_out = root / ("book-latexmk" + std::to_string(chapters));
      auto [peer_first, peer_first_ok] = latexmk_build(project, peer_out);
      auto [peer_again, peer_again_ok] = latexmk_build(project, peer_out);
      std::printf("%4d chapters                      %7.2f s%s  %6.2f s%s  %7.2f s%s  %6.2f s%s\n",
                  chapters, first, verdict(first_ok).c_str(), again, verdict(again_ok).c_str(),
                  peer_first, verdict(peer_first_ok).c_str(), peer_again,
                  verdict(peer_again_ok).c_str());
    }
  }

  if (runs_part(argc, argv, "absolute")) {
    // The font the stall was seen with, or a file of its size where it is missing.
    fs::path large = "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc";
    if (!fs::is_regular_file(large)) {
      large = root / "large.ttc";
      write(large, std::string(26297400, 'x'));
    }
    std::printf("\nabsolute \\@input names of a %llu-byte file   quor build --timeout 20   "
                "(in-process: bytes, files read between passes; names refused)\n",
                static_cast<unsigned long long>(fs::file_size(large)));
    for (int names : {0, 1, 300, 1000}) {
      const fs::path project = root / ("absolute" + std::to_string(names));
      absolute_names_project(project, large, names);
      auto [took, ok] = cli_build(root, project, 20);
      const fs::path out = project.native() + ".out";
      fs::create_directories(out);
      const quor::BuildReadWork before = quor::build_read_work();
      bool in_process_ok = compile(project, out).ok;
      const quor::BuildReadWork after = quor::build_read_work();
      std::printf("N = %4d%s                                %7.2f s%s        %llu, %llu; %llu%s\n",
                  names, names == 0 ? " (no such lines)" : "               ", took,
                  verdict(ok).c_str(),
                  static_cast<unsigned long long>(after.bytes - before.bytes),
                  static_cast<unsigned long long>(after.files - before.files),
                  static_cast<unsigned long long>(after.refused - before.refused),
                  verdict(in_process_ok).c_str());
    }
  }
  if (runs_part(argc, argv, "log")) {
    std::printf("\nTeX log written          quor build --timeout 20: s, peak MiB   "
                "in-process read of the log, whole text as before: s, MiB; in pieces: s, MiB\n");
    for (int lines : {0, 250000}) {
      const fs::path project = root / ("log" + std::to_string(lines));
      write(project / "main.tex", log_writing_document(lines));
      auto [took, peak] = cli_build_peak(root, project, 20);
      const fs::path out = project.native() + ".out";
      fs::create_directories(out);
      (void)compile(project, out);
      const fs::path log = out / "main.log";
      std::error_code ec;
      const double mb = static_cast<double>(fs::file_size(log, ec)) / 1e6;
      auto [whole, whole_peak] = in_child([&] { (void)whole_text_read(log); });
      auto [pieces, pieces_peak] = in_child([&] {
        quor::BuildReads reads;
        (void)quor::read_tex_log_lines(out, "main.tex", reads);
      });
      std::printf("%10.3f MB             %7.2f s, %6.1f MiB                  "
                  "%6.2f s, %6.1f MiB; %6.2f s, %6.1f MiB\n",
                  mb, took, peak, whole, whole_peak, pieces, pieces_peak);
    }
  }
  fs::remove_all(root);
  return 0;
}
