/*
 * Checks how the TeX engine of a project is worked out from its files. Plain string tests cover
 * the building blocks: engine names, comment removal and command arguments. The detection tests
 * then write small projects into temporary folders, run detect_engine on main.tex and compare the
 * kind, detail and engine it reports, or expect nothing. The last test fixes the JSON in which a
 * detection is passed on as a reason.
 */
#include "tex/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

// A name is matched whole, after trimming and without regard to case, so " XeLaTeX " is accepted
// while "LuaLaTeX-dev" and "xelatex % engine" are not. Trimming covers the ideographic space
// U+3000 as well as ASCII blanks. Several spellings share one engine: "latex" and "pdftex" both
// give pdflatex, and "ptex" gives platex.
TEST(EngineNames, SpellingsAndRejections) {
  struct Case {
    const char* text;
    std::optional<Engine> engine;
  };
  const Case cases[] = {
      {" XeLaTeX ", Engine::xelatex}, {"XETEX", Engine::xelatex}, {"latex", Engine::pdflatex},
      {"pdftex", Engine::pdflatex},   {"lualatexmk", Engine::lualatex}, {"ptex", Engine::platex},
      {"upTeX", Engine::uplatex},     {"LuaLaTeX-dev", std::nullopt},   {"", std::nullopt},
      {"xelatex % engine", std::nullopt}, {"\u3000xelatex\u3000", Engine::xelatex},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_engine_name(c.text), c.engine) << c.text;
  // The reverse direction yields the lower-case program name.
  EXPECT_EQ(engine_name(Engine::uplatex), "uplatex");
}

TEST(EngineNames, CommentRemoverKeepsLinesAndEscapedPercent) {
  // Line by line: "a % b" keeps its blank before the percent sign, a pure comment leaves an empty
  // line, and "\%" is text, so only the second percent sign of that line cuts; the carriage return
  // goes with the comment. Line count is preserved, and the last line gains a newline it did not
  // have.
  EXPECT_EQ(remove_comments("a % b\n% all\n\\% kept % cut\r\n\nlast"),
            "a \n\n\\% kept \n\nlast\n");
  // The optional bracket is skipped and the argument is trimmed. The three calls below give no
  // value: a name that climbs with "..", an argument of blanks only, and a brace that is not
  // closed.
  EXPECT_EQ(command_argument("\\documentclass[a4paper]{ article }", "\\documentclass"), "article");
  EXPECT_EQ(command_argument("\\documentclass{../up}", "\\documentclass"), std::nullopt);
  EXPECT_EQ(command_argument("\\documentclass{ }", "\\documentclass"), std::nullopt);
  EXPECT_EQ(command_argument("\\documentclass{x", "\\documentclass"), std::nullopt);
}

// One row of the detection table: a whole project as path and content pairs, plus the outcome.
struct DetectCase {
  const char* name;
  std::map<std::string, std::string> files;  // main file is main.tex unless absent
  // Empty when detection must find no engine at all, which differs from finding a default.
  std::optional<Detection> expected;
};

std::string lines_then(int blank, const std::string& last) {
  std::string text;
  for (int i = 0; i < blank; ++i) text += "\n";
  return text + last + "\n\\documentclass{article}\n";
}

Detection pre(const char* detail, Engine e) { return {DetectionKind::preamble, detail, e}; }

// The conditional cases depend on pairing each \fi with its opener. In the nested one, \ifxetex
// opens, \ifdefined opens inside it, the first \fi closes \ifdefined, and \ifthenelse opens
// nothing because it takes braces. So fontspec is still hidden, the second \fi ends the engine
// test, and polyglossia after it decides. The \else branch of an engine test is hidden too, as the
// \ifPDFTeX case shows.
TEST(EngineDetection, StagesAndPreambleRules) {
  // Neutral by itself: a row that adds no hint to it expects no detection.
  const std::string article = "\\documentclass{article}\n";
  // Where a preamble holds several hints, the rules' own order decides, not the order in the text:
  // fontspec stands before luatexja in one row, yet luatexja wins, and xeCJK beats an earlier
  // CJKutf8. Within a latexmkrc the last setting counts, so $pdf_mode 4 followed by 5 gives
  // xelatex. A latexmkrc that can be read but sets nothing still keeps .latexmkrc from being
  // consulted.
  const std::vector<DetectCase> cases = {
      {"unreadable main file ends detection", {{"latexmkrc", "$pdf_mode = 5;\n"}}, std::nullopt},
      {"main file not UTF-8", {{"main.tex", "\xff\xfe\\usepackage{fontspec}"}}, std::nullopt},
      {"magic comment on line 20", {{"main.tex", lines_then(19, "% !TEX program = xelatex")}},
       Detection{DetectionKind::magic, "", Engine::xelatex}},
      {"magic comment on line 21 ignored", {{"main.tex", lines_then(20, "% !TEX program = xelatex")}},
       std::nullopt},
      {"unknown program then a known one",
       {{"main.tex", "% !TEX program = foo\n%!TeX TS-program=lualatex\n"}},
       Detection{DetectionKind::magic, "", Engine::lualatex}},
      {"blanks everywhere in the magic comment", {{"main.tex", "  %  !  tex program = uplatex\n"}},
       Detection{DetectionKind::magic, "", Engine::uplatex}},
      {"no bang, root key, trailing comment are no magic",
       {{"main.tex", "% TEX program = xelatex\n% !TEX root = main.tex\n"
                     "% !TEX program = xelatex % engine\n" + article}},
       std::nullopt},
      {"latexmkrc: last setting wins",
       {{"main.tex", article}, {"latexmkrc", "$pdf_mode = 4;\n$pdf_mode = 5;\n"}},
       Detection{DetectionKind::latexmkrc, "", Engine::xelatex}},
      {"latexmkrc: comment after the value",
       {{"main.tex", article}, {"latexmkrc", "$pdf_mode = 1; # pdf\n"}},
       Detection{DetectionKind::latexmkrc, "", Engine::pdflatex}},
      {"latexmkrc: $pdflatex with lualatex",
       {{"main.tex", article}, {"latexmkrc", "$pdflatex = 'lualatex -synctex=1 %O %S';\n"}},
       Detection{DetectionKind::latexmkrc, "", Engine::lualatex}},
      {"latexmkrc: two settings on one line set nothing",
       {{"main.tex", article}, {"latexmkrc", "$pdf_mode=1; $postscript_mode=0;\n"}}, std::nullopt},
      {"readable latexmkrc shadows .latexmkrc",
       {{"main.tex", article}, {"latexmkrc", "# nothing\n"}, {".latexmkrc", "$pdf_mode = 5;\n"}},
       std::nullopt},
      {".latexmkrc alone counts",
       {{"main.tex", article}, {".latexmkrc", "$pdf_mode = 5;\n"}},
       Detection{DetectionKind::latexmkrc, "", Engine::xelatex}},
      {"arXiv compiler as text",
       {{"main.tex", article}, {"00README.json", R"({"process": {"compiler": "XeLaTeX"}})"}},
       Detection{DetectionKind::arxiv, "", Engine::xelatex}},
      {"arXiv compiler as a number falls through to the preamble",
       {{"main.tex", article + "\\usepackage{fontspec}\n"},
        {"00README.json", R"({"process": {"compiler": 3}})"}},
       pre("fontspec", Engine::xelatex)},
      {"fontspec after begin document or commented out is not seen",
       {{"main.tex", article + "% \\usepackage{fontspec}\n\\begin{document}\n\\usepackage{fontspec}\n"}},
       std::nullopt},
      {"inputenc utf8 and utf8x trigger nothing",
       {{"main.tex", article + "\\usepackage[ utf8 ]{inputenc}\n\\usepackage[latin1]{inputenc}\n"}},
       std::nullopt},
      {"inputenc latin1", {{"main.tex", article + "\\usepackage[latin1]{inputenc}\n"}},
       pre("inputenc[latin1]", Engine::pdflatex)},
      {"jsarticle with uplatex option",
       {{"main.tex", "\\documentclass[uplatex,a4paper]{jsarticle}\n"}},
       pre("jsarticle", Engine::uplatex)},
      {"jsarticle alone", {{"main.tex", "\\documentclass{jsarticle}\n"}},
       pre("jsarticle", Engine::platex)},
      {"ujarticle", {{"main.tex", "\\documentclass{ujarticle}\n"}}, pre("ujarticle", Engine::uplatex)},
      {"project class loading ctexbook",
       {{"main.tex", "\\documentclass{thesis}\n"}, {"thesis.cls", "\\LoadClass{ctexbook}\n"}},
       pre("ctexbook", Engine::xelatex)},
      {"ctexart class", {{"main.tex", "\\documentclass{ctexart}\n"}}, pre("ctexart", Engine::xelatex)},
      {"luatexja before fontspec",
       {{"main.tex", article + "\\usepackage{fontspec}\n\\usepackage{luatexja}\n"}},
       pre("luatexja", Engine::lualatex)},
      {"xeCJK before CJKutf8",
       {{"main.tex", article + "\\usepackage{CJKutf8}\n\\usepackage{xeCJK}\n"}},
       pre("xeCJK", Engine::xelatex)},
      {"CJKutf8 alone", {{"main.tex", article + "\\usepackage{CJKutf8}\n"}},
       pre("CJKutf8", Engine::pdflatex)},
      {"PassOptionsToPackage mentions fontspec",
       {{"main.tex", "\\PassOptionsToPackage{no-math}{fontspec}\n" + article}},
       pre("fontspec", Engine::xelatex)},
      {"pdfoutput with blanks", {{"main.tex", article + "\\pdfoutput = 1\n"}},
       pre("\\pdfoutput=1", Engine::pdflatex)},
      {"package list with trailing blank",
       {{"main.tex", article + "\\usepackage{amsmath, fontspec }\n"}},
       pre("fontspec", Engine::xelatex)},
      {"unclosed option bracket ends usepackage, RequirePackage still read",
       {{"main.tex", article + "\\RequirePackage{polyglossia}\n\\usepackage[x{fontspec}\n"}},
       pre("polyglossia", Engine::xelatex)},
      {"setCJKmainfont", {{"main.tex", article + "\\setCJKmainfont{Noto}\n"}},
       pre("\\setCJKmainfont", Engine::xelatex)},
      {"class in a project folder",
       {{"main.tex", "\\documentclass[12pt]{Style/thesis}\n"},
        {"Style/thesis.cls", "\\LoadClass{ctexbook}\n"}},
       pre("ctexbook", Engine::xelatex)},
      {"fontspec of a class only under \\ifxetex",
       {{"main.tex", "\\documentclass{thesis}\n"},
        {"thesis.cls", "\\LoadClass{book}\n\\RequirePackage{iftex}\n\\ifxetex\n"
                       "  \\RequirePackage{fontspec}\n  \\setmainfont{Times}\n\\else\n"
                       "  \\RequirePackage[T1]{fontenc}\n\\fi\n"}},
       std::nullopt},
      {"every engine test hides its branches",
       {{"main.tex", article + "\\ifluatex\\usepackage{luatexja}\\fi\n"
                               "\\iftutex\\usepackage{fontspec}\\fi\\ifXeTeX\\usepackage{xeCJK}\\fi\n"
                               "\\ifLuaTeX\\usepackage{luacode}\\fi\\ifPDFTeX\\else\\usepackage{ctex}\\fi\n"
                               "\\ifpdftex\\else\\setCJKmainfont{Noto}\\fi\n"}},
       std::nullopt},
      {"nested conditionals end with the engine test's own fi",
       {{"main.tex", article + "\\ifxetex\\ifdefined\\a\\fi\\ifthenelse{}{}{}"
                               "\\usepackage{fontspec}\\fi\\usepackage{polyglossia}\n"}},
       pre("polyglossia", Engine::xelatex)},
      {"a declared \\ifxetex and longer names hide nothing",
       {{"main.tex", article + "\\newif\\ifxetex\\ifxetexfoo\\usepackage{fontspec}\n"}},
       pre("fontspec", Engine::xelatex)},
  };
  for (const DetectCase& c : cases) {
    // A new folder for each row, since a latexmkrc or class file left by an earlier row would
    // change the result of the next.
    TempDir dir;
    for (const auto& [name, text] : c.files) write_text(dir.path / name, text);
    EXPECT_EQ(detect_engine(dir.path, "main.tex"), c.expected) << c.name;
  }
}

// A class named by a path is read beneath the project only: neither ".." nor a link lead to a
// class outside it.
TEST(EngineDetection, ProjectClassNeverReadFromOutside) {
  TempDir base;
  // Resolved first because the temporary folder may itself lie behind a link; the only link left
  // in play is then the Style folder made below.
  const std::filesystem::path root = std::filesystem::canonical(base.path) / "project";
  const std::filesystem::path outside = root.parent_path() / "outside";
  // This class would give ctexbook and so xelatex if it were read, as the project folder row above
  // shows. An empty result therefore proves that it was not.
  write_text(outside / "thesis.cls", "\\LoadClass{ctexbook}\n");
  std::filesystem::create_directories(root);
  // "Style/thesis" contains no ".." and looks like a path inside the project, so only resolving
  // the link reveals that it leads out.
  std::filesystem::create_directory_symlink(outside, root / "Style");
  // The three ways out: climbing with "..", passing through the link, and an absolute path.
  for (const std::string& name :
       {std::string("../outside/thesis"), std::string("Style/thesis"), (outside / "thesis").string()}) {
    write_text(root / "main.tex", "\\documentclass{" + name + "}\n");
    EXPECT_EQ(detect_engine(root, "main.tex"), std::nullopt) << name;
  }
}

TEST(EngineDetection, ReasonJson) {
  // Compared as exact text, so key order counts. The engine itself is not part of the reason, and
  // an empty detail, as in the second check, drops its key instead of writing an empty string.
  EXPECT_EQ(write_engine_reason(pre("ctex", Engine::xelatex)).dump(),
            R"({"detail":"ctex","kind":"preamble"})");
  EXPECT_EQ(write_engine_reason({DetectionKind::latexmkrc, "", Engine::xelatex}).dump(),
            R"({"kind":"latexmkrc"})");
}

}  // namespace
}  // namespace quor
