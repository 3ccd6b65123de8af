// fontspec asks for fonts of the TeX trees by family name; real xelatex and lualatex compile such
// a document once the font name map is built and listed in the compile's aux trees.
#include <gtest/gtest.h>

#include "compile/driver.h"
#include "core/toolenv.h"
#include "tex/fontmap.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

// FandolSong is a TeX Live font that fontconfig does not know and that ships no .fontspec file.
constexpr const char* kDocument =
    "\\documentclass{article}\n"
    "\\usepackage{fontspec}\n"
    "\\setmainfont{FandolSong}\n"
    "\\begin{document}\n"
    "Plain text and \\textbf{bold text}.\n"
    "\\end{document}\n";

struct FontspecCompile : ::testing::Test {
  TempDir home;
  TempDir data;
  TempDir project;
  ScopedEnv home_variable{"HOME", home.path.string()};
  ScopedEnv data_variable{"QUOR_HOME", data.path.string()};

  void SetUp() override {
    set_tool_env(ToolEnv{});
    write_text(project.path / "main.tex", kDocument);
  }
  void TearDown() override { set_fontspec_tree_builder(nullptr); }

  CompileResult compile(const std::string& engine, const fs::path& out) {
    return compile_passes(PassesInput{
        .engine = engine,
        .project = project.path,
        .entry = "main.tex",
        .out = out,
        .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
        .limits = RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
  }
};

TEST_F(FontspecCompile, FamilyNameResolvesThroughTheFontNameMap) {
  // Without the map xelatex cannot find the family by its name.
  set_fontspec_tree_builder([] { return std::optional<fs::path>(); });
  TempDir out_without;
  CompileResult without = compile("xelatex", out_without.path);
  EXPECT_FALSE(without.ok);
  EXPECT_NE(without.log.find("FandolSong"), std::string::npos);

  set_fontspec_tree_builder(fontspec_tree_for_compile);
  for (const char* engine : {"xelatex", "lualatex"}) {
    SCOPED_TRACE(engine);
    TempDir out;
    CompileResult with = compile(engine, out.path);
    EXPECT_TRUE(with.ok) << with.log.substr(with.log.size() > 3000 ? with.log.size() - 3000 : 0);
    ASSERT_TRUE(with.pdf);
    EXPECT_TRUE(fs::is_regular_file(*with.pdf));
  }
  EXPECT_TRUE(fs::exists(data.path / "fontspec/tex/latex/quor-fontspec/FandolSong.fontspec"));
}

}  // namespace
}  // namespace quor
