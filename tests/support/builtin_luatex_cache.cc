#include "builtin_luatex_cache.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/runner.h"
#include "made_once.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor_test {

std::filesystem::path filled_builtin_luatex_cache() {
  const fs::path tex = assembled_builtin_tex();
  return made_once(
      "builtin-luatex-cache", tex.native() + "\n" + read_text(tex / ".quor-stamp"),
      [](const fs::path& cache) {
        // A fresh home, data folder and PATH of system tools (no TeX: build/bin/quor finds the
        // built-in TeX beside it), as a user's first LuaLaTeX build has them.
        TempDir dir{"quor-luatex-cache-"};
        const fs::path data = dir.path / "data";
        for (const char* folder : {"data", "home", "tmp", "warm"}) {
          fs::create_directories(dir.path / folder);
        }
        fs::permissions(data, fs::perms::owner_all);
        link_system_tools(dir.path / "bin");
        write_text(dir.path / "warm" / "main.tex",
                   "% !TEX program = lualatex\n\\documentclass{article}\n"
                   "\\begin{document}\nA\n\\end{document}\n");
        quor::Command command{.program = QUOR_BIN,
                              .args = {"build", (dir.path / "warm").string(), "--json",
                                       "--timeout", "1800"}};
        command.env = {{"QUOR_HOME", data.string()},
                       {"HOME", (dir.path / "home").string()},
                       {"PATH", (dir.path / "bin").string()},
                       {"SHELL", ""},
                       {"TMPDIR", (dir.path / "tmp").string()},
                       {"TEXMFCACHE", cache.string()}};
        auto run = quor::run_limited(command,
                                     std::chrono::steady_clock::now() + std::chrono::minutes(30));
        const bool built = run.ok() && run->success;
        EXPECT_TRUE(built) << (run.ok() ? run->output : std::string("quor did not run"));
        return built && fs::is_directory(cache / "luatex-cache" / "generic" / "names");
      });
}

}  // namespace quor_test
