#include "tex/prescan.h"

#include <gtest/gtest.h>

#include "core/runner.h"
#include "test_support.h"

namespace quor {
namespace {

using List = std::vector<std::string>;

TEST(Prescan, NamesAsTheSourceWritesThem) {
  struct Case {
    std::string source;
    List files;
    List inputs;
    List graphics;
  } cases[] = {
      {"\\usepackage[utf8]{inputenc}", {"inputenc.sty"}, {}, {}},
      {"\\usepackage{amsmath, amssymb,amsmath}", {"amsmath.sty", "amssymb.sty"}, {}, {}},
      {"\\documentclass[12pt]{ctexart}\n\\usetheme{Madrid}\\usecolortheme{beaver}",
       {"ctexart.cls", "beamerthemeMadrid.sty", "beamercolorthemebeaver.sty"},
       {},
       {}},
      {"\\usefonttheme{serif}\\useinnertheme{circles}\\useoutertheme{infolines}",
       {"beamerfontthemeserif.sty", "beamerinnerthemecircles.sty", "beamerouterthemeinfolines.sty"},
       {},
       {}},
      {"\\RequirePackage{a}\\RequirePackageWithOptions{b}\\LoadClass{c}\\LoadClassWithOptions{d}",
       {"a.sty", "b.sty", "c.cls", "d.cls"},
       {},
       {}},
      {"\\usepackage {x}", {"x.sty"}, {}, {}},
      {"\\usepackage\n{x}", {"x.sty"}, {}, {}},
      {"% \\usepackage{x}", {}, {}, {}},
      {"50\\% \\usepackage{x}", {"x.sty"}, {}, {}},
      {"a\\\\% \\usepackage{x}", {}, {}, {}},
      {"\\IfFileExists{a.sty}{\\usepackage{a}}{}", {}, {}, {}},
      {"\\InputIfFileExists{a.tex}{}{} \\input{b}", {}, {}, {}},
      {"\\IfFileExists{a.sty}{}{}\n\\usepackage{a}", {"a.sty"}, {}, {}},
      {"\\input chapter1 more", {}, {"chapter1"}, {}},
      {"\\input{chapter1}\\input chapter1\n", {}, {"chapter1"}, {}},
      {"\\include{parts/intro}\\subfile{章节/一}", {}, {"parts/intro", "章节/一"}, {}},
      {"\\input\\foo", {}, {}, {}},
      {"\\includegraphics<2>[width=3cm]{fig/plot}", {}, {}, {"fig/plot"}},
      {"\\includegraphics*[scale=1]{a}\\includegraphics{a}", {}, {}, {"a"}},
      {"\\usepackage{\\mypkg}\\usepackage{#1}\\usepackage{a b}\\usepackage{.hidden}", {}, {}, {}},
      {"\\usepackage{" + std::string(125, 'p') + "}", {}, {}, {}},
      {"\\usepackage{" + std::string(124, 'p') + "}", {std::string(124, 'p') + ".sty"}, {}, {}},
      {"\\usepackage{x", {}, {}, {}},
      {"\\usepackage", {}, {}, {}},
      {"\\usepackagex{y}\\Usepackage{y}", {}, {}, {}},
      {"\\\\usepackage{y}", {"y.sty"}, {}, {}},
      {"text without commands", {}, {}, {}},
      {"", {}, {}, {}},
      {"\\", {}, {}, {}},
      // Commands inside an argument are found too.
      {"\\include{\\input{inner}}", {}, {"inner"}, {}},
      {"\\usepackage[opt]x{y}", {}, {}, {}},
  };
  for (const Case& c : cases) {
    Prescan p = prescan_tex(c.source);
    EXPECT_EQ(p.files, c.files) << c.source;
    EXPECT_EQ(p.inputs, c.inputs) << c.source;
    EXPECT_EQ(p.graphics, c.graphics) << c.source;
  }
}

TEST(Prescan, ThesisMainFileNamesFilesTexFinds) {
  std::string source = quor_test::read_text(QUOR_SOURCE_DIR "/tests/fixtures/thesis/main.tex");
  Prescan p = prescan_tex(source);
  EXPECT_EQ(p.files, (List{"report.cls", "subfiles.sty", "import.sty"}));
  EXPECT_EQ(p.inputs,
            (List{"chapters/intro", "chapters/method", "chapters/results", "chapters/leak"}));
  EXPECT_TRUE(p.graphics.empty());
  // The names are the ones TeX itself looks up.
  for (const std::string& file : p.files) {
    Command command{"kpsewhich", {file}, {}, {}};
    Result<RunOutput> run =
        run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->success) << file;
  }
}

TEST(StripComments, KeepsEveryLine) {
  struct Case {
    std::string text;
    std::string stripped;
  } cases[] = {
      {"a%b\r\nc", "a\nc\n"},
      {"x\n", "x\n"},
      {"", ""},
      {"\n\n", "\n\n"},
      {"\\%kept % gone\n", "\\%kept \n"},
      {"a\\\\%gone", "a\\\\\n"},
      {"a\rb", "a\rb\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_comments(c.text), c.stripped) << c.text;
}

}  // namespace
}  // namespace quor
