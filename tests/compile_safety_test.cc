// What a document or a folder name must not be able to do to a compile: run commands through
// the glossary tool, or lose project images because the PDF converter runs elsewhere. Real TeX
// Live programs, real files in temporary folders.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "compile/driver.h"
#include "test_support.h"
#include "core/toolenv.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

const RunLimits kLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30};

// A 1x1 RGB PNG.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x02\x00\x00\x00\x90\x77\x53\xde\x00\x00\x00\x0c\x49\x44\x41\x54\x78\x9c\x63"
    "\xf8\xcf\xc0\x00\x00\x03\x01\x01\x00\xc9\xfe\x92\xef\x00\x00\x00\x00\x49\x45\x4e\x44\xae"
    "\x42\x60\x82",
    69);

// A fresh HOME and a tool search path that holds perl and the makeglossaries script, so that a
// compile could reach them if it chose to.
struct CompileSafety : ::testing::Test {
  TempDir home{"quor-safety-home-"};
  TempDir project;
  ScopedEnv home_variable{"HOME", home.path.string()};

  void SetUp() override { set_tool_env(ToolEnv{.path = "/usr/bin:/bin"}); }

  CompileResult compile(const std::string& engine, const std::string& entry, const fs::path& out) {
    return compile_passes(PassesInput{
        .engine = engine,
        .project = project.path,
        .entry = entry,
        .out = out,
        .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
        .limits = kLimits,
        .progress = {}});
  }

  // "X" in any folder a command could have run in means a shell ran the document's text.
  void expect_no_marker(const fs::path& out) {
    for (const fs::path& folder : {project.path, out, out.parent_path(), fs::current_path()}) {
      EXPECT_FALSE(fs::exists(folder / "X")) << folder;
    }
  }
};

struct GlossaryCase {
  const char* name;
  const char* entry;
  bool payload;  // the document writes a glossary declaration with a command into its aux file
};

void PrintTo(const GlossaryCase& c, std::ostream* os) { *os << c.name; }

class Glossaries : public CompileSafety, public ::testing::WithParamInterface<GlossaryCase> {};

TEST_P(Glossaries, ResolveThroughMakeindexAndNeverAShell) {
  const GlossaryCase& c = GetParam();
  std::string body = "Good \\gls{kerning} matters.\n";
  if (c.payload) {
    body += "\\makeatletter\\immediate\\write\\@auxout{\\detokenize{"
            "\\@newglossary{evil}{glg}{gls$(touch X)}{glo}}}\\makeatother\n";
  }
  write_text(project.path / c.entry,
             "\\documentclass{article}\n\\usepackage{glossaries}\n\\makeglossaries\n"
             "\\newglossaryentry{kerning}{name=kerning,description={space between letters}}\n"
             "\\begin{document}\n" + body + "\\printglossaries\n\\end{document}\n");
  TempDir out;
  CompileResult result = compile("pdflatex", c.entry, out.path);
  ASSERT_TRUE(result.ok) << result.log;
  if (c.payload) {
    EXPECT_NE(read_text(out.path / "main.aux").find("gls$(touch X)"), std::string::npos)
        << "the payload must reach the aux file for this case to mean anything";
  }
  std::string stem = entry_stem(c.entry);
  EXPECT_NE(read_text(out.path / (stem + ".gls")).find("kerning"), std::string::npos);
  EXPECT_EQ(quor_test::count_occurrences(result.log, "\n== makeindex (glossaries)\n"), 1u) << result.log;
  EXPECT_EQ(result.log.find("== makeglossaries"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("没有正常结束"), std::string::npos) << result.log;
  expect_no_marker(out.path);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, Glossaries,
    ::testing::Values(GlossaryCase{"Plain", "main.tex", false},
                      GlossaryCase{"DottedStem", "thesis.v2.tex", false},
                      GlossaryCase{"CommandInAux", "main.tex", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ImageCase {
  const char* name;
  const char* engine;
  const char* preamble;
  const char* out_prefix;  // mkdtemp prefix of the output folder
  const char* converter;   // the log section of the PDF converter the compile runs itself
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class Images : public CompileSafety, public ::testing::WithParamInterface<ImageCase> {};

// An image named relative to the project must be found by the converter, wherever the output
// folder is and whatever its name holds.
TEST_P(Images, ProjectRelativeImageReachesThePdf) {
  const ImageCase& c = GetParam();
  write_text(project.path / "img/pic.png", kPng);
  write_text(project.path / "main.tex",
             std::string(c.preamble) +
                 "\\usepackage{graphicx}\n\\begin{document}\n"
                 "\\includegraphics[width=1cm]{img/pic.png}\n\\end{document}\n");
  TempDir out(c.out_prefix);
  CompileResult result = compile(c.engine, "main.tex", out.path);
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.pdf, out.path / "main.pdf");
  EXPECT_TRUE(read_text(out.path / "main.pdf").starts_with("%PDF"));
  EXPECT_EQ(quor_test::count_occurrences(result.log, std::string("\n== ") + c.converter + "\n"), 1u) << result.log;
  EXPECT_EQ(result.log.find("fatal"), std::string::npos) << result.log;
  expect_no_marker(out.path);
}

INSTANTIATE_TEST_SUITE_P(
    Engines, Images,
    ::testing::Values(ImageCase{"Platex", "platex", "\\documentclass[dvipdfmx]{jarticle}\n",
                                "quor-safety-out-", "dvipdfmx"},
                      ImageCase{"XelatexShellNamedOutput", "xelatex",
                                "\\documentclass{article}\n", "quor-safety-$(touch X)-",
                                "xdvipdfmx"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quor
