// A tlmgr that hangs, for the tests of the TeX Live facts.
#pragma once

#include <filesystem>
#include <string_view>

namespace quor_test {

// A TeX Live-shaped folder `root` (a texmf-dist folder, and bin/x86_64-linux to put on PATH)
// whose tlmgr stand-in appends "tlmgr <its arguments> [<its pid>]" to `log` when it starts,
// sleeps `seconds` and only then prints tlmgr's version banner with "2031". The stand-ins still
// running when the object goes are killed with their process group.
struct SlowTlmgr {
  std::filesystem::path root, bin, log;
  SlowTlmgr(const std::filesystem::path& dir, int seconds);
  ~SlowTlmgr();
  SlowTlmgr(const SlowTlmgr&) = delete;
  SlowTlmgr& operator=(const SlowTlmgr&) = delete;
  // The stand-ins started with `args` ("--version", "option repository").
  size_t starts(std::string_view args) const;
};

}  // namespace quor_test
