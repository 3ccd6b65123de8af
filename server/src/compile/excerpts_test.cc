// Which stretches of a source file the diagnosis shows, and why.
#include "compile/excerpts.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

// The default file equals the name the tests pass to pick_excerpts, so a given line becomes the
// stop line. Without a line there is no stop window.
DiagnosedError error_of(IssueKind kind, std::string message, std::optional<uint32_t> line = {},
                        std::optional<std::string> file = "main.tex") {
  DiagnosedError error;
  error.kind = kind;
  error.message = std::move(message);
  error.line = line;
  error.file = std::move(file);
  return error;
}

// With the default fill the lines hold no commands, so no collector that looks for commands finds
// a hit in them.
std::string lines_of(int count, std::string_view fill = "text") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::string(fill) + " " + std::to_string(i) + "\n";
  return text;
}

// "start-end:label|label" for each excerpt, joined with "; ".
std::string shape(const std::vector<Excerpt>& excerpts) {
  std::string out;
  for (const Excerpt& excerpt : excerpts) {
    if (!out.empty()) out += "; ";
    out += std::to_string(excerpt.start) + "-" + std::to_string(excerpt.end) + ":";
    for (size_t i = 0; i < excerpt.labels.size(); ++i) out += (i ? "|" : "") + excerpt.labels[i];
  }
  return out;
}

// "\\1" and the lone final backslash give no name because no letter or "@" follows. In the chain,
// "z" lies behind the mark, and "x" comes twice because repeats are dropped per entry. The four
// Chinese characters count as four, not as their bytes.
TEST(ExcerptWords, CommandsNamesAndWords) {
  EXPECT_FALSE(contains_command("\\lheadline", "\\lhead"));
  EXPECT_TRUE(contains_command("\\lheadline \\lhead{x}", "\\lhead"));
  EXPECT_FALSE(contains_command("\\lhead@x", "\\lhead"));
  EXPECT_TRUE(contains_command("\\ps@plain", "\\ps@"));
  EXPECT_TRUE(contains_command("anything", ""));
  EXPECT_EQ(macro_names("\\a\\b@c \\a \\1 \\"), (std::vector<std::string>{"a", "b@c"}));
  EXPECT_EQ(chain_macro_names({"\\x \\y\u27E8here\u27E9\\z", "\\x"}),
            (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(long_words("ab cdef 中文汉字 x1234y"), (std::vector<std::string>{"cdef", "中文汉字", "x1234y"}));
  EXPECT_EQ(strip_whitespace(" a\u3000b\tc\u00A0"), "abc");
  EXPECT_EQ(code_part("a \\% b % c"), "a \\% b ");
  EXPECT_EQ(code_part("%all"), "");
}

TEST(PickExcerpts, KindsAndWindows) {
  std::string scan_text =
      "\\documentclass{article}\n\\begin{document}\n\\textbf{first}\n\\textbf{never closed\n"
      "more\n\n\\textbf{later}\n";
  DiagnosedError scan = error_of(IssueKind::Scan, "Paragraph ended before \\textbf was complete.", 6);
  scan.runaway = "{never closed";
  DiagnosedError scan_elsewhere = scan;
  scan_elsewhere.file = "other.tex";
  scan_elsewhere.runaway = "{first";
  DiagnosedError scan_no_runaway = scan_elsewhere;
  scan_no_runaway.runaway.reset();

  std::string env_text = lines_of(12);
  DiagnosedError env = error_of(IssueKind::Env,
                                "\\begin{itemize} on input line 3 ended by \\end{document} "
                                "on input line 99999999999999999999. on input line 40.");

  std::string plain = lines_of(45);
  std::string pages = "\\documentclass{book}\n\\pagestyle{fancy}\n\\lheadline\n\\fancyhead{x}\n";
  std::string package_text = "\\documentclass{article}\n\\usepackage[a]{ b ,geometry}\n% \\usepackage{geometry}\n";
  // No line is given, so the expected range comes from the words of the context alone.
  DiagnosedError aux = error_of(IssueKind::Aux, "Missing \\endcsname", std::nullopt);
  aux.here = "\\newlabel{sec:intro}{{1}}\u27E8here\u27E9";

  struct Case {
    std::string name;
    std::string text;
    DiagnosedError error;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"scan up to the error line, runaway matched", scan_text, scan,
       "2-7:where TeX stopped|the unclosed argument starts here"},
      {"scan over all lines, runaway matched further up", scan_text, scan_elsewhere,
       "2-4:the unclosed argument starts here"},
      {"scan without runaway takes the last use", scan_text, scan_no_runaway,
       "6-7:the unclosed argument starts here"},
      {"env names lines, one beyond the text", env_text, env,
       "2-4:the environment was opened here; 12-12:the environment was opened here"},
      {"output without page settings shows the preamble, at most 40 lines",
       plain, error_of(IssueKind::Output, "Undefined control sequence.", std::nullopt),
       "1-40:preamble and start of the document"},
      {"end with page settings", pages, error_of(IssueKind::End, "x", std::nullopt),
       "1-4:page style, numbering, header and footer settings"},
      {"package in a list, not in a comment", package_text,
       error_of(IssueKind::Package, "Package geometry Error: bad", std::nullopt),
       "1-3:where the package is loaded"},
      {"aux words", "a\n\\label{intro}\nb\nc\nd\n", aux,
       "1-3:source text written to the auxiliary file"},
      {"error line 0 is line 1", lines_of(3),
       error_of(IssueKind::Here, "x", 0), "1-3:where TeX stopped"},
      {"error in another file", lines_of(3), error_of(IssueKind::Here, "x", 2, "other.tex"), ""},
      {"line beyond the end is the last line", lines_of(10), error_of(IssueKind::Here, "x", 500),
       "6-10:where TeX stopped"},
      {"empty text", "", error_of(IssueKind::Scan, "x", 1), ""},
  };
  // The case name is printed on failure, since the loop gives all cases the same source position.
  for (const Case& c : cases) {
    EXPECT_EQ(shape(pick_excerpts(c.text, "main.tex", c.error)), c.expected) << c.name;
  }
}

TEST(PickExcerpts, DefinitionsAndOpenEnvironments) {
  std::string text =
      "\\newcommand*{\\foo}[1]{x}\n"  // 1
      "\\def\\bar#1{y}\n"             // 2
      "\\NewDocumentCommand{\\baz}{m}{z}\n"
      "a\nb\nc\nd\ne\nf\ng\n"          // 4..10
      "\\begin{x}\n"                  // 11
      "\\begin{y}\\begin{z}\n"        // 12
      "\\end{y}\n"                    // 13
      "\\begin{w}\n"                  // 14
      "\\end{q}\n"                    // 15
      "body\n";                       // 16
  DiagnosedError error = error_of(IssueKind::Here, "Undefined control sequence.", 16);
  // \qq stands behind the mark and is not looked up; the context adds \bar to the names from the
  // chain.
  error.chain = {"\\foo #1->\\baz \u27E8here\u27E9\\qq"};
  error.here = "\\bar{1}\u27E8here\u27E9";
  EXPECT_EQ(shape(pick_excerpts(text, "main.tex", error)),
            "1-5:definition of a macro involved in the error; 11-16:the environment around the error "
            "starts here|where TeX stopped");
}

TEST(PickExcerpts, AdmissionBudget) {
  // Forty-nine package windows fill lines 1-147 and one more fills 199-201: 150 lines. The stop
  // window at 250 would add 7 and is dropped; the environment window 200-201 adds nothing and is
  // still admitted.
  std::string text;
  for (int i = 1; i <= 260; ++i) {
    if ((i <= 147 && i % 3 == 2)) {
      text += "\\usepackage{geometry}\n";
    } else if (i == 200) {
      text += "\\usepackage{geometry}\\begin{e}\n";
    } else {
      text += "t\n";
    }
  }
  std::vector<Excerpt> excerpts =
      pick_excerpts(text, "main.tex", error_of(IssueKind::Package, "Package geometry Error: x", 250));
  // The 49 touching windows collapse into one excerpt, and the gap between 147 and 199 keeps the
  // second apart.
  ASSERT_EQ(excerpts.size(), 2u);
  EXPECT_EQ(excerpts[0].start, 1u);
  EXPECT_EQ(excerpts[0].end, 147u);
  EXPECT_EQ(shape({excerpts[1]}),
            "199-201:where the package is loaded|the environment around the error starts here");

  // A 60-line preamble of 200-character lines costs more than 12000 and is dropped whole.
  std::string wide;
  for (int i = 1; i <= 70; ++i) wide += (i == 57 ? "\\begin{document}" : "") + std::string(200, 'w') + "\n";
  // The range is not shortened to fit, and with no stop line there is no other candidate, so
  // nothing is returned.
  EXPECT_EQ(shape(pick_excerpts(wide, "main.tex", error_of(IssueKind::Output, "x", std::nullopt))), "");
}

}  // namespace
}  // namespace quor
