// A XeLaTeX compile that needs several passes converts its XDV to PDF once, after the last pass,
// with real xelatex and xdvipdfmx: the earlier passes write no PDF that is thrown away.
#include <gtest/gtest.h>

#include "compile/driver.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::count_occurrences;
using quor_test::read_text;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

TEST(XelatexPasses, ConvertsOnceAfterTheLastPass) {
  quor_test::ToolEnvReset reset;
  TempDir dir;
  ScopedEnv home{"HOME", (dir.path / "home").string()};
  ScopedEnv data{"QUOR_HOME", (dir.path / "data").string()};
  set_tool_env(ToolEnv{});
  // The forward reference needs a second pass.
  write_text(dir.path / "p" / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nSee page~\\pageref{end}.\n"
             "\\newpage\nLast page.\\label{end}\n\\end{document}\n");
  fs::create_directories(dir.path / "out");
  CompileResult result = compile_passes(PassesInput{
      .engine = "xelatex",
      .project = dir.path / "p",
      .entry = "main.tex",
      .out = dir.path / "out",
      .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600),
      .limits = RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_GE(count_occurrences(result.log, "== xelatex 第 "), 2u) << result.log;
  EXPECT_EQ(count_occurrences(result.log, "\n== xdvipdfmx\n"), 1u) << result.log;
  EXPECT_EQ(count_occurrences(result.log, "Output written on main.pdf"), 0u) << result.log;
  EXPECT_TRUE(read_text(dir.path / "out" / "main.pdf").starts_with("%PDF")) << result.log;
  // The reference resolved: the last pass saw the label.
  size_t last = result.log.rfind("== xelatex 第 ");
  EXPECT_EQ(result.log.find("undefined", last), std::string::npos) << result.log;
}

}  // namespace
}  // namespace quor
