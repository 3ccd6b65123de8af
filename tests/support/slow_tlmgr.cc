#include "slow_tlmgr.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "test_support.h"

namespace quor_test {

SlowTlmgr::SlowTlmgr(const fs::path& dir, int seconds)
    : root(dir / "texlive" / "2031"), bin(root / "bin" / "x86_64-linux"), log(dir / "tlmgr-starts") {
  fs::create_directories(root / "texmf-dist");
  write_script(bin / "tlmgr", "echo \"tlmgr $* [$$]\" >> '" + log.string() + "'\nsleep " +
                                  std::to_string(seconds) +
                                  "\necho 'TeX Live (https://tug.org/texlive) version 2031'");
}

SlowTlmgr::~SlowTlmgr() {
  // Each stand-in logged its pid; one that still runs this script (the pid not taken by another
  // program since) leads its sleep in one process group, which goes whole.
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    size_t open = line.rfind('[');
    if (open == std::string::npos || !line.ends_with(']')) continue;
    const std::string pid = line.substr(open + 1, line.size() - open - 2);
    if (read_text("/proc/" + pid + "/cmdline").find((bin / "tlmgr").string()) == std::string::npos) {
      continue;
    }
    pid_t group = ::getpgid(static_cast<pid_t>(std::stol(pid)));
    if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
  }
}

size_t SlowTlmgr::starts(std::string_view args) const {
  return count_lines_starting(log, "tlmgr " + std::string(args) + " [");
}

}  // namespace quor_test
