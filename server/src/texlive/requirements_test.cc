/*
 * Writes small projects into temporary folders and checks what the scans report, including the
 * exact order, since that follows from how sources are stacked. No TeX runs, so sources need only
 * the commands being scanned for. The Ghostscript test works through the tool environment's search
 * path instead of project files.
 */
#include "texlive/requirements.h"

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

TEST(ScanProjectRequirements, FollowsInputsAndOwnClassesOnce) {
  TempDir dir;
  const fs::path& p = dir.path;
  write_text(p / "main.tex",
             "\\documentclass{thesis}\n\\usepackage{amsmath,bussproofs}\n"
             "\\input{chapters/one}\n\\input{two}\n\\input{../common/defs}\n\\input{/etc/x}\n"
             "\\input{main}\n");
  // A class the project keeps is read like a source; its own packages count.
  write_text(p / "cls" / "thesis.cls", "\\RequirePackage{geometry}\n\\RequirePackage{amsmath}\n");
  // Two sources that input each other, and the entry again: each read once.
  write_text(p / "chapters" / "one.tex", "\\usepackage{tikz}\n\\input{two}\n\\input{main}\n");
  write_text(p / "parts" / "two.tex", "\\usepackage{physics}\n\\input{chapters/one}\n");
  // Reachable only by a wrong lookup of "../common/defs": outside.sty in the result would mean
  // that a name with ".." had been matched by its last component.
  write_text(p / "common" / "defs.tex", "\\usepackage{outside}\n");
  ProjectRequirements found = scan_project_requirements(p, "main.tex");
  // main.tex gives the first two, then leaves thesis.cls, chapters/one.tex, parts/two.tex and
  // itself on the stack. Taken from the top, two.tex adds physics, one.tex adds tikz, and the
  // class comes last with geometry; its amsmath is already listed.
  EXPECT_EQ(found.required, (std::vector<std::string>{"amsmath.sty", "bussproofs.sty",
                                                      "physics.sty", "tikz.sty", "geometry.sty"}));
  EXPECT_TRUE(found.ghostscriptGraphics.empty());
}

TEST(ScanProjectRequirements, GraphicsThatNeedGhostscript) {
  TempDir dir;
  const fs::path& p = dir.path;
  for (const char* file : {"both.pdf", "both.eps", "onlyeps.eps", "onlyps.ps", "figs/a.EPS",
                           "photo.jpeg", "photo.ps"}) {
    write_text(p / file, "");
  }
  write_text(p / "main.tex",
             "\\includegraphics{both}\n\\includegraphics{onlyeps}\n\\includegraphics{onlyps}\n"
             "\\includegraphics{\"./figs/a.EPS\"}\n\\includegraphics{photo}\n"
             "\\includegraphics{missing.eps}\n\\includegraphics{onlyeps}\n");
  // both and photo are left out because a PDF or JPEG stands beside them, and missing.eps because
  // the project has no such file. The repeated onlyeps counts once.
  EXPECT_EQ(scan_project_requirements(p, "main.tex").ghostscriptGraphics,
            (std::vector<std::string>{"onlyeps.eps", "onlyps.ps", "figs/a.EPS"}));
}

TEST(ScanProjectRequirements, SourceBounds) {
  TempDir dir;
  const fs::path& p = dir.path;
  // A source over 2 MiB is not read.
  write_text(p / "big.tex", "\\usepackage{hidden}\n" + std::string(2 * 1024 * 1024, '%'));
  write_text(p / "main.tex", "\\usepackage{a}\n\\input{big}\n");
  // The package line in front of the 2 MiB of percent signs pushes big.tex over the bound, so
  // hidden.sty must not appear.
  EXPECT_EQ(scan_project_requirements(p, "main.tex").required, std::vector<std::string>{"a.sty"});

  // A chain of 201 sources: the last one is not read.
  TempDir chain;
  // Builds s0 to s200, each naming its own package and inputting the next, so the number of
  // packages found equals the number of sources read.
  for (int i = 0; i < 201; ++i) {
    std::string text = "\\usepackage{p" + std::to_string(i) + "}\n";
    if (i < 200) text += "\\input{s" + std::to_string(i + 1) + "}\n";
    write_text(chain.path / ("s" + std::to_string(i) + ".tex"), text);
  }
  std::vector<std::string> required = scan_project_requirements(chain.path, "s0.tex").required;
  EXPECT_EQ(required.size(), 200u);
  // s0 to s199 use up the 200 sources; p200.sty would mean that s200 had been read.
  EXPECT_EQ(required.back(), "p199.sty");
}

TEST(ScanCompatLines, ExtensionsAndLines) {
  TempDir dir;
  const fs::path& p = dir.path;
  const std::string patch =
      "\\patchcmd{\\@combinedblfloats}{a}{b}{}{\\errmessage{\\noexpand patch failed}}\n";
  write_text(p / "notes.STY.bak", patch);
  write_text(p / "Custom.CLS", "% class\n\\NeedsTeXFormat{LaTeX2e}\n" + patch + "%" + patch);
  write_text(p / "sub" / "x.sty", patch);
  // The lone byte 0xE9 is not valid UTF-8, so the whole file is dropped although its first line
  // would match.
  write_text(p / "latin1.sty", patch + "\xe9\n");
  write_text(p / "main.tex", "\\usepackage{CJKutf8}\n\\usepackage[T1]{CJK}\r\n");
  std::vector<CompatHit> hits = scan_compat(p, {".sty", ".cls"}, "combinedblfloats");
  ASSERT_EQ(hits.size(), 2u);
  // In byte order upper-case "C" sorts before lower-case "s", which puts this file first.
  EXPECT_EQ(hits[0].file, "Custom.CLS");
  EXPECT_EQ(hits[0].line, 3u);
  EXPECT_EQ(hits[1].file, "sub/x.sty");
  EXPECT_EQ(hits[1].line, 1u);
  std::vector<CompatHit> cjk = scan_compat(p, {".tex", ".sty", ".cls"}, "cjkutf8");
  // Both lines of main.tex count: CJKutf8 itself, and CJK with an option and a CRLF line end.
  ASSERT_EQ(cjk.size(), 2u);
  EXPECT_EQ(cjk[1].id, "cjkutf8");
  EXPECT_EQ(cjk[1].line, 2u);
}

TEST(FindGhostscriptOnPath, RegularFileOnly) {
  quor_test::ToolEnvReset reset;
  for (const char* fixed : {"/opt/homebrew/bin/gs", "/usr/local/bin/gs", "/opt/local/bin/gs"}) {
    // A gs in one of the fixed places would be found whatever the search path says, and the first
    // expectation could not hold.
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists";
  }
  TempDir dir;
  // A folder named gs must not pass for the program.
  fs::create_directories(dir.path / "dir" / "gs");
  write_text(dir.path / "file" / "gs", "");
  ToolEnv env;
  env.path = (dir.path / "dir").string();
  set_tool_env(env);
  EXPECT_FALSE(find_ghostscript());
  // The folder entry must not end the search either: the file in the second directory is still
  // found.
  env.path = (dir.path / "dir").string() + ":" + (dir.path / "file").string();
  set_tool_env(env);
  EXPECT_TRUE(find_ghostscript());
}

}  // namespace
}  // namespace quor
