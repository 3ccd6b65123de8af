// Log parsing side by side with texlogsieve on two logs:
// - the 50 MB console log of a real pdflatex run (a generated document full of box and font
//   warnings), made once and cached in the build folder: bench/logparse-cache/console.log beside
//   this program, or the path given as the first argument;
// - a 17 MB job log holding 128,000 errors and 128,000 boxes, so that every box arrives after the
//   box cap is reached with a long list of issues already kept (written next to the first).
// Prints times, peak memory and the ratios; never fails a build.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "compile/joblog.h"
#include "core/runner.h"
#include "core/toolenv.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kTargetBytes = 50000000;  // 50 MB
// texlogsieve needs many minutes and gigabytes on such a log; past this the ratio is a bound.
constexpr auto kPeerDeadline = std::chrono::minutes(10);
constexpr int kIterations = 118000;  // about 470 bytes of console text each

std::string document() {
  return R"(\documentclass{article}
\newcount\n
\makeatletter
\def\onepass{%
  \advance\n by 1
  \hbox to 10pt{\kern\dimexpr 10pt+\n sp * 1000\relax}%
  \@font@warning{Font shape `OT1/cmr/m/n/\the\n' undefined\MessageBreak
    using `OT1/cmr/m/n' instead}%
  \noindent Text \texttt{averyveryverylongunbreakableidentifierthatwillnotfitinanyline%
    ofthispagenomatterwhathappens\the\n} end.\par
  \setbox0=\vbox to 2pt{\hbox{a}\hbox{b}}%
}
\begin{document}
\loop\ifnum\n<)" + std::to_string(kIterations) +
         R"( \onepass\repeat
\end{document}
)";
}

bool generate(const fs::path& log_path) {
  char pattern[] = "/tmp/quor-bench-XXXXXX";
  if (!mkdtemp(pattern)) return false;
  fs::path folder = pattern;
  {
    std::ofstream tex(folder / "big.tex");
    tex << document();
  }
  fs::create_directories(log_path.parent_path());
  fs::path partial = log_path;
  partial += ".part";
  std::ofstream out(partial, std::ios::binary);
  quor::Command command = quor::tool_command("pdflatex");
  command.cwd = folder;
  command.args = {"-interaction=nonstopmode", "-halt-on-error", "-file-line-error",
                  "-output-directory=" + folder.string(), "big.tex"};
  std::cerr << "making the console log (one pdflatex run, about a minute) ...\n";
  auto run = quor::run_limited(command, Clock::now() + std::chrono::minutes(30), std::nullopt,
                               {}, [&](const std::string& lines) { out << lines << '\n'; });
  out.close();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!run.ok() || !run->success) {
    std::cerr << "pdflatex failed: " << (run.ok() ? run->output.substr(0, 2000) : run.fail().message)
              << "\n";
    return false;
  }
  fs::rename(partial, log_path);
  return true;
}

// One read into a buffer of the file's size, so that the log is held once.
std::string read_file(const fs::path& path) {
  std::string text(fs::file_size(path), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// The job log of one pass with `count` errors, each followed by an overfull box of a pt that
// grows, so that each new box pushes out a kept one.
std::string errors_and_boxes_log(int count) {
  std::string log = "== pdflatex \u7B2C 1 \u904D\n(./main.tex\n";
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    log += "./main.tex:" + n + ": Undefined control sequence.\nl." + n + " \\x" + n + "\n\n";
    log += "Overfull \\hbox (" + n + ".0pt too wide) in paragraph at lines " + n + "--" + n +
           "\n[]\n\n";
  }
  return log + ")\n";
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Times our parser and texlogsieve on one log and prints both with their ratios.
void compare(const fs::path& log_path) {
  uint64_t size = fs::file_size(log_path);
  double before = peak_mib();
  std::string text = read_file(log_path);
  double best = 1e9;
  quor::IssueReport report;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    report = quor::parse_job_log(text);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  double ours_mib = peak_mib();

  double log_mib = static_cast<double>(size) / (1 << 20);
  std::printf("log: %s, %.1f MiB\n", log_path.c_str(), log_mib);
  std::printf("quor parse_job_log: %.3f s (best of 3), peak RSS %.1f MiB (%.1f before reading), "
              "%u errors, %u warnings, %u boxes\n",
              best, ours_mib, before, report.errors, report.warnings, report.boxes);
  std::printf("quor peak memory / log size: %.2f (goal: under 3)\n", ours_mib / log_mib);
  std::fflush(stdout);

  fs::path sieve = "/usr/share/texlive/texmf-dist/scripts/texlogsieve/texlogsieve";
  quor::Command kpse = quor::tool_command("kpsewhich");
  kpse.args = {"-format=texmfscripts", "texlogsieve"};
  if (auto found = quor::run_limited(kpse, Clock::now() + std::chrono::seconds(30));
      found.ok() && found->success && !found->output.empty()) {
    std::string path = found->output.substr(0, found->output.find('\n'));
    if (fs::exists(path)) sieve = path;
  }
  quor::Command peer;
  peer.program = "/usr/bin/time";
  peer.args = {"-f", "quor-peak-kib %M", "texlua", sieve.string(), "--no-color", log_path.string()};
  auto t0 = Clock::now();
  auto peer_run = quor::run_limited(peer, Clock::now() + kPeerDeadline);
  double peer_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!peer_run.ok()) {
    std::printf("texlogsieve: could not start (%s)\n", peer_run.fail().message.c_str());
    return;
  }
  if (peer_run->timed_out) {
    std::printf("texlogsieve: not done after %.0f s; speed ratio at least %.1fx (goal: 50x)\n",
                peer_seconds, peer_seconds / best);
    return;
  }
  double peer_mib = 0;
  size_t at = peer_run->output.rfind("quor-peak-kib ");
  if (at != std::string::npos) peer_mib = std::stod(peer_run->output.substr(at + 14)) / 1024.0;
  std::printf("texlogsieve: %.3f s, peak RSS %.1f MiB%s\n", peer_seconds, peer_mib,
              peer_run->success ? "" : " (exited with an error)");
  std::printf("speed ratio (texlogsieve / quor): %.1fx (goal: at least 50x)\n",
              peer_seconds / best);
  std::printf("memory ratio (texlogsieve / quor): %.1fx\n", peer_mib / ours_mib);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path exe = fs::canonical("/proc/self/exe");
  fs::path log_path = argc > 1 ? fs::path(argv[1]) : exe.parent_path() / "logparse-cache" / "console.log";
  if (!fs::exists(log_path) && !generate(log_path)) return 0;
  if (fs::file_size(log_path) < kTargetBytes) std::cerr << "note: the cached log is smaller than 50 MB\n";
  std::printf("== a real console log\n");
  compare(log_path);

  fs::path dense = log_path.parent_path() / "errors-and-boxes.log";
  {
    std::ofstream out(dense, std::ios::binary);
    out << errors_and_boxes_log(128000);
  }
  std::printf("\n== 128,000 errors and 128,000 boxes\n");
  compare(dense);
  return 0;
}
