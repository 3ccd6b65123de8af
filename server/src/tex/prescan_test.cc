#include "tex/prescan.h"

#include <gtest/gtest.h>

#include <chrono>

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
      // Arguments that end at the same brace share their later pieces: each command adds them
      // in its own turn and list.
      {"\\input{x,\\input y,z}", {}, {"x", "z", "y"}, {}},
      {"\\includegraphics{a,\\input{b,c}", {}, {"b", "c"}, {"a", "c"}},
      {"\\usepackage{a,\\usetheme{b,c}\\input{a}",
       {"a.sty", "c.sty", "beamerthemeb.sty", "beamerthemec.sty"}, {"a"}, {}},
      {"\\IfFileExists{x}{}{} \\input{a}\n\\input{b} \\IfFileExists{}\\input{c}", {}, {"b"}, {}},
  };
  for (const Case& c : cases) {
    Prescan p = prescan_tex(c.source);
    EXPECT_EQ(p.files, c.files) << c.source;
    EXPECT_EQ(p.inputs, c.inputs) << c.source;
    EXPECT_EQ(p.graphics, c.graphics) << c.source;
  }
}

// The names an \include gives are told from those of \input and \subfile: they are the files
// whose .aux TeX writes in the folder named.
TEST(Prescan, IncludesAreToldFromInputs) {
  struct Case {
    std::string source;
    List inputs;
    List includes;
  } cases[] = {
      {"\\input{setup/defs}\\include{ch/one}\\subfile{s/two}\\input ch/three",
       {"setup/defs", "ch/one", "s/two", "ch/three"}, {"ch/one"}},
      {"\\include{ch/one}\\input{ch/one}", {"ch/one"}, {"ch/one"}},
      {"\\input{ch/one}\\include{ch/one}", {"ch/one"}, {"ch/one"}},
      {"\\includeonly{ch/one}\\include*{ch/two}", {"ch/two"}, {"ch/two"}},
      // Arguments ending at the same brace: each command adds the shared pieces in its own turn.
      {"\\include{a,\\input{b,c}", {"a", "c", "b"}, {"a", "c"}},
      {"\\input{a,\\include{b,c}", {"a", "c", "b"}, {"b", "c"}},
  };
  for (const Case& c : cases) {
    Prescan p = prescan_tex(c.source);
    EXPECT_EQ(p.inputs, c.inputs) << c.source;
    EXPECT_EQ(p.includes, c.includes) << c.source;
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

// Long sources are read in one pass. A prescan that searched a line again for each command on
// it, or decoded the rest of the line for each bare \input, or searched to the end of the text
// for every unclosed bracket, looks at each byte thousands of times on these texts; the bound is
// on the bytes the prescan counts as looked at, a small multiple of the text's size.
TEST(Prescan, LongSourcesInOnePass) {
  // Bytes looked at for each byte of text: a prescan in one pass looks at each a few times.
  constexpr uint64_t kBytesPerTextByte = 20;
  const size_t size = size_t{1} << 20;
  auto repeat = [size](std::string_view unit, std::string_view tail = {}) {
    std::string out;
    while (out.size() < size) out += unit;
    return out + std::string(tail);
  };
  List many;
  std::string distinct;
  for (size_t i = 0; distinct.size() < size; ++i) {
    many.push_back("a" + std::to_string(i));
    distinct += "\\input{" + many.back() + "}";
  }
  struct Case {
    std::string name;
    std::string source;
    List inputs;
    List files;
  } cases[] = {
      {"one line of bare inputs", repeat("\\input a "), {"a"}, {}},
      {"distinct inputs", distinct, many, {}},
      {"nested inputs", repeat("\\input{", "x}"), {"x"}, {}},
      {"unclosed options and groups", repeat("\\usepackage[a\\usepackage<b\\usepackage{c"), {}, {}},
      {"a conditional line", "\\IfFileExists{a}{}{}" + repeat("\\usepackage{a} "), {}, {}},
      {"many packages on one line", repeat("\\usepackage{x,y} "), {}, {"x.sty", "y.sty"}},
  };
  for (const Case& c : cases) {
    uint64_t before = prescan_work().bytes;
    Prescan p = prescan_tex(c.source);
    EXPECT_LE(prescan_work().bytes - before, kBytesPerTextByte * c.source.size()) << c.name;
    EXPECT_EQ(p.inputs, c.inputs) << c.name;
    EXPECT_EQ(p.files, c.files) << c.name;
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
