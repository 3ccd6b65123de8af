// The TeX log parser and its recognisers, over console text of real engine runs
// (tests/fixtures/logs, made by tests/fixtures/make-logs) and single log lines.
#include "compile/logparse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "compile/joblog.h"

namespace quor {
namespace {

// Checks the TeX log parser from its one-line recognisers up to whole reports. For real runs,
// JobLog loads a fixture and splits it into lines, so a test can look up a line number by prefix
// and compare it with the range an issue reports. The other parser tests build their lines by hand
// and step through them with parse_tex_log, which returns the index of the next line to read.
// Those lines are views, so the strings behind them have to outlive the parser. The marker defined
// here stands in expected context text at the point where TeX stopped reading.
const std::string kHere = "\u27E8here\u27E9";

// Binary mode keeps the bytes as the engine wrote them. The text is drawn straight from the stream
// buffer, which leaves the state of the stream alone, so the check reports a file that did not
// open. That failure is not fatal: the caller goes on with an empty text.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/logs/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return text.str();
}

// A job log split into lines, for finding where a message stands in it.
struct JobLog {
  std::string text;
  // The views point into text, so they hold as long as this object does.
  std::vector<std::string_view> lines;

  explicit JobLog(const std::string& name) : text(read_fixture(name + ".joblog")) {
    // Splits at each newline and keeps what follows the last one, even when it is empty: "a\nb\n"
    // gives "a", "b" and "". The index of a line plus one is therefore its number in the log.
    for (size_t start = 0;;) {
      size_t end = text.find('\n', start);
      lines.push_back(std::string_view(text).substr(start, end == std::string::npos
                                                                ? std::string::npos
                                                                : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // Number (from 1) of the first line at or after line `from` that begins with `prefix`.
  uint32_t find(std::string_view prefix, uint32_t from = 1) const {
    // Turns the number into an index. A start of 0, which last_pass gives when it finds no header,
    // wraps round to 4294967295, so the loop does not run and the search ends in the failure
    // below.
    for (size_t i = from - 1; i < lines.size(); ++i) {
      if (lines[i].substr(0, prefix.size()) == prefix) return static_cast<uint32_t>(i + 1);
    }
    ADD_FAILURE() << "no line begins with " << prefix;
    // ADD_FAILURE does not stop the test; 0 is no valid line number, so a later comparison with a
    // real one fails too.
    return 0;
  }

  // Number of the first line of the last engine pass (the line after its header).
  uint32_t last_pass() const {
    uint32_t start = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("== ") && lines[i].find(" \u7B2C ") != std::string_view::npos) {
        // The header at index i is line i + 1, so the pass starts at i + 2: a header at index 9
        // gives 11. Later headers overwrite earlier ones, which leaves the last pass.
        start = static_cast<uint32_t>(i + 2);
      }
    }
    return start;
  }
};

// The cases cover both forms of an error line, "! message" and "file:number: message". The colon
// of a drive letter does not end the file name, and a leading "error: " is skipped. A name without
// an extension, with a blank or with an opening parenthesis is refused. One blank after the second
// colon is eaten, so "a.tex:3:  x" leaves " x". A number too large for 32 bits leaves the line
// recognised but without a number.
TEST(ErrorLine, Forms) {
  struct Case {
    std::string line;
    bool recognised;
    std::optional<std::string> file;
    std::optional<uint32_t> number;
    std::string message;
  };
  const Case cases[] = {
      {"! ", true, std::nullopt, std::nullopt, ""},
      {"!x", false, {}, {}, ""},
      {"! Undefined control sequence.", true, std::nullopt, std::nullopt,
       "Undefined control sequence."},
      {"./chap/intro.tex:42: Undefined control sequence.", true, "./chap/intro.tex", 42,
       "Undefined control sequence."},
      {"C:\\proj\\main.tex:7: Missing $ inserted.", true, "C:\\proj\\main.tex", 7,
       "Missing $ inserted."},
      {"C:/proj/main.tex:7: Missing $ inserted.", true, "C:/proj/main.tex", 7,
       "Missing $ inserted."},
      {"error: ./a.tex:3: x", true, "./a.tex", 3, "x"},
      {"main:12: x", false, {}, {}, ""},
      {"my file.tex:3: x", false, {}, {}, ""},
      {"(./a.tex:3: x", false, {}, {}, ""},
      {"a.tex:12a: x", false, {}, {}, ""},
      {"a.tex:: x", false, {}, {}, ""},
      {"a.tex:99999999999: x", true, "a.tex", std::nullopt, "x"},
      {"a.tex:3:x", true, "a.tex", 3, "x"},
      {"a.tex:3:  x", true, "a.tex", 3, " x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto e = parse_error_line(c.line);
    ASSERT_EQ(e.has_value(), c.recognised);
    // A line that was rightly refused has no fields to compare.
    if (!e) continue;
    EXPECT_EQ(e->file, c.file);
    EXPECT_EQ(e->line, c.number);
    EXPECT_EQ(e->message, c.message);
  }
}

TEST(Recognisers, SingleLines) {
  EXPECT_TRUE(is_fatal_line("   Emergency stop."));
  EXPECT_TRUE(is_fatal_line(" ==> Fatal error occurred, no output PDF file produced!"));
  EXPECT_TRUE(is_fatal_line("job aborted, no legal \\end found"));
  EXPECT_FALSE(is_fatal_line("Emergency"));

  // The source is the single word between "Package" or "Class" and "Error:", so no word or two
  // words give nothing.
  EXPECT_EQ(package_error_source("Class foo Error: bad"), "foo");
  EXPECT_EQ(package_error_source("Package hyperref Error: x"), "hyperref");
  EXPECT_EQ(package_error_source("Package Error"), std::nullopt);
  EXPECT_EQ(package_error_source("Package foo bar Error: x"), std::nullopt);
  EXPECT_EQ(package_error_source("Package hyperref Warning: x"), std::nullopt);

  // The prefix needs both parentheses and a blank after them.
  EXPECT_TRUE(has_paren_prefix("(pkg) text"));
  EXPECT_FALSE(has_paren_prefix("(pkg)text"));
  EXPECT_FALSE(has_paren_prefix("(pkg)"));
  EXPECT_FALSE(has_paren_prefix("pkg) text"));
  // All the padding after the prefix goes, and a line without a prefix is just trimmed at both
  // ends.
  EXPECT_EQ(strip_paren_prefix("(hyperref)                removing 'math shift'"),
            "removing 'math shift'");
  EXPECT_EQ(strip_paren_prefix("  plain line  "), "plain line");

  // Up to two words may stand between "Package" and "Warning:", one more than package_error_source
  // allows; the second list refuses three.
  for (std::string accepted : {"LaTeX Warning: x", "LaTeX Font Warning: x",
                               "Package natbib Warning: x", "Class beamer Warning: x",
                               "Package foo bar Warning: x"}) {
    EXPECT_TRUE(parse_warning_header(accepted)) << accepted;
  }
  for (std::string rejected : {"pdfTeX warning: x", "Package  x Warning: x", "LaTeX3 Warning: x",
                               "Package a b c Warning: x", "LaTeX Font Info: x"}) {
    EXPECT_FALSE(parse_warning_header(rejected)) << rejected;
  }
  auto header = parse_warning_header("Package hyperref Warning: Token not allowed");
  ASSERT_TRUE(header);
  // The header keeps the word "Package" in its source, whereas a finished issue carries the bare
  // name, as the hyperref test further down expects.
  EXPECT_EQ(header->source, "Package hyperref");
  EXPECT_EQ(header->body, "Token not allowed");

  EXPECT_EQ(box_kind("Overfull \\hbox"), IssueKind::OverfullH);
  // The box type must be complete: one missing letter of "\hbox" already gives no kind.
  EXPECT_EQ(box_kind("Overfull \\hbo"), std::nullopt);
  EXPECT_EQ(box_kind("Underfull \\vbox"), IssueKind::UnderfullV);
  EXPECT_EQ(box_kind("Underfull \\hbox (badness 10000)"), IssueKind::UnderfullH);
  EXPECT_EQ(box_kind("Overfull \\vbox (3pt too high)"), IssueKind::OverfullV);
  EXPECT_EQ(box_kind("Overfull \\xbox (3pt)"), std::nullopt);

  EXPECT_EQ(normalize_log_path("./chap/a.tex"), "chap/a.tex");
  EXPECT_EQ(normalize_log_path(".\\chap\\a.tex"), "chap/a.tex");
  // A leading "./" is stripped repeatedly, but in the next case the "./" behind a leading ".\"
  // stays. Other backslashes become slashes.
  EXPECT_EQ(normalize_log_path("././a.tex"), "a.tex");
  EXPECT_EQ(normalize_log_path(".\\./a.tex"), "./a.tex");
  // Absolute paths, network shares and drive letters give no value. That is why issues from system
  // files or from the output folder carry no file in the tests below.
  EXPECT_EQ(normalize_log_path("/abs/file.tex"), std::nullopt);
  EXPECT_EQ(normalize_log_path("\\\\server\\share"), std::nullopt);
  EXPECT_EQ(normalize_log_path("D:\\x.tex"), std::nullopt);

  EXPECT_EQ(parse_leading_number("123abc"), "123");
  EXPECT_EQ(parse_leading_number("abc"), "");
  EXPECT_EQ(parse_leading_number("+12"), "");
  // 4294967295 is the largest 32-bit value; one more gives no value instead of wrapping to 0.
  EXPECT_EQ(leading_u32("4294967295"), 4294967295u);
  EXPECT_EQ(leading_u32("4294967296"), std::nullopt);
  EXPECT_EQ(leading_u32("007."), 7u);
  EXPECT_EQ(leading_u32(""), std::nullopt);

  // Counts characters, not bytes: the accented letter takes two bytes, so skipping 2 characters
  // drops 3 bytes. A count past the end gives an empty rest.
  EXPECT_EQ(skip_chars("h\u00E9llo", 2), "llo");
  EXPECT_EQ(skip_chars("h\u00E9llo", 10), "");
  EXPECT_EQ(skip_chars("h\u00E9llo", 0), "h\u00E9llo");
}

// Several rules can match one error, so their order decides. The third case has an environment
// message, an aux file and a runaway argument, yet the "<output>" level in its chain wins. A
// runaway argument makes any message here without such a level a scan error, and an aux file beats
// a package message. "\end{document}" counts when nothing but blanks stands before it; with "x" in
// front the error falls through to the general kind.
TEST(ClassifyError, FirstRuleThatApplies) {
  struct Case {
    std::string message;
    std::optional<std::string> file;
    std::optional<std::string> here;
    std::vector<std::string> chain;
    bool runaway;
    IssueKind kind;
  };
  const Case cases[] = {
      {"\\begin{itemize} on input line 3 ended by \\end{enumerate}.", "main.tex", {}, {}, false,
       IssueKind::Env},
      {"Too many }'s.", "main.tex", {}, {"<output> {\\foo⟨here⟩"}, false, IssueKind::Output},
      {"\\begin{x} on input line 3 ended by \\end{y}.", "a.aux", {}, {"<output> x"}, true,
       IssueKind::Output},
      {"File ended while scanning use of \\foo.", {}, {}, {}, false, IssueKind::Scan},
      {"Paragraph ended before \\textbf was complete.", {}, {}, {}, false, IssueKind::Scan},
      {"Undefined control sequence.", {}, {}, {}, true, IssueKind::Scan},
      {"Something on input line 4.", {}, {}, {}, true, IssueKind::Scan},
      {"Something on input line 4.", {}, {}, {}, false, IssueKind::Here},
      {"Undefined control sequence.", "main.aux", {}, {}, false, IssueKind::Aux},
      {"Package foo Error: x", "main.aux", {}, {}, false, IssueKind::Aux},
      {"Undefined control sequence.", "/tmp/out/main.toc", {}, {}, false, IssueKind::Aux},
      {"Undefined control sequence.", ".aux", {}, {}, false, IssueKind::Aux},
      {"Package foo Error: x", "main.tex", {}, {}, false, IssueKind::Package},
      {"Class foo Error: x", {}, {}, {}, false, IssueKind::Package},
      {"Missing } inserted.", "main.tex", "\\end{document}" + kHere, {}, false, IssueKind::End},
      {"Missing } inserted.", "main.tex", "  \\end{document}", {}, false, IssueKind::End},
      {"Missing } inserted.", "main.tex", "x\\end{document}", {}, false, IssueKind::Here},
      {"Undefined control sequence.", "main.tex", {}, {"<outpu"}, false, IssueKind::Here},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(classify_error(c.message, c.file, c.here, c.chain, c.runaway), c.kind);
  }
}

// The console lines of the reference warnings in the documents that put CJK text and "é"
// across the console width, as each engine broke them.
std::vector<std::pair<std::string_view, std::string_view>> reference_lines(const JobLog& log) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  // Here n is a line number, so lines[n - 1] is the line itself and lines[n] the one after it.
  // Stopping before the size keeps that second access in range.
  for (uint32_t n = log.last_pass(); n < log.lines.size(); ++n) {
    if (log.lines[n - 1].starts_with("LaTeX Warning: Reference `aaaa")) {
      out.emplace_back(log.lines[n - 1], log.lines[n]);
    }
  }
  return out;
}

// A broken line has to be told from one that is merely short, because the parser joins the first
// kind with its successor. The real logs supply breaks made by three engines, and the made-up
// lines below pin the limits.
TEST(Wrapping, RealEnginesBreakLinesTheirOwnWay) {
  for (std::string name : {"cjk-lua", "cjk-pdf", "cjk-xe"}) {
    SCOPED_TRACE(name);
    JobLog log(name);
    auto pairs = reference_lines(log);
    ASSERT_EQ(pairs.size(), 4u);
    for (auto [line, next] : pairs) EXPECT_TRUE(is_wrapped(line, next)) << line;
  }
  // LuaTeX leaves a line short of 79 bytes when a multi-byte character would reach the 79th.
  auto lua = reference_lines(JobLog("cjk-lua"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(lua[i].first.size(), 79u) << lua[i].first;
    EXPECT_GE(static_cast<unsigned char>(lua[i].second[0]), 0xC2u) << lua[i].second;
  }

  EXPECT_FALSE(is_wrapped("LaTeX Warning: There were undefined references.", std::string_view()));
  // At 78 bytes the line is one short, and a next line that begins with a one-byte character does
  // not explain the gap.
  EXPECT_FALSE(is_wrapped(std::string(78, 'a'), std::string_view("bcd")));
  // The next character takes three bytes: 75 + 3 = 78 would still have fitted below 79, so the
  // line ended by itself. With 76 bytes the sum is 79, which explains an early break.
  EXPECT_FALSE(is_wrapped(std::string(75, 'a'), std::string_view("\u4E2D")));
  EXPECT_TRUE(is_wrapped(std::string(76, 'a'), std::string_view("\u4E2D")));
  // A line of exactly 79 bytes counts as broken even when no next line is known.
  EXPECT_TRUE(is_wrapped(std::string(79, 'a'), std::nullopt));
  EXPECT_FALSE(is_wrapped(std::string(80, 'a'), std::nullopt));
}

// One fixture and the error it must give. The unset optionals are compared as well, so {} demands
// that the parser leaves the field empty.
struct ErrorCase {
  std::string fixture;
  IssueKind kind;
  std::string message;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::optional<std::string> here;
  std::vector<std::string> chain;
  std::optional<std::string> runaway;
  std::optional<std::string> source;
  std::string first_line;  // prefix of the log line where the issue starts
  std::string last_line;   // prefix of the "l." line; the issue ends on the line after it
};

// Each document holds one error, so the classification, the context and the line range can be
// checked against a real log. The error must also stand first in the report.
TEST(TexLogParser, OneErrorClassPerDocument) {
  const ErrorCase cases[] = {
      {"here", IssueKind::Here, "Undefined control sequence.", "here.tex", 6,
       "Some text \\outermacro{word}" + kHere + "after.",
       {"\\inner #1->\\undefinedcs" + kHere + "#1"}, {}, {}, "./here.tex:6: Undefined", "l.6 "},
      {"scan", IssueKind::Scan, "Paragraph ended before \\text@command was complete.", "scan.tex",
       5, "and the paragraph ends here.}" + kHere, {"<to be read again> " + kHere + "\\par"},
       "{Hello world", {}, "Runaway argument?", "l.5 "},
      // The error line is 79 bytes long; its rest "te}." is on the next line.
      {"env", IssueKind::Env, "\\begin{itemize} on input line 3 ended by \\end{enumerate}.",
       "env.tex", 5, "\\end{enumerate}" + kHere, {}, {}, {}, "./env.tex:5: LaTeX Error", "l.5 "},
      {"package", IssueKind::Package, "Package xcolor Error: Undefined color `nosuchcolor'.",
       "package.tex", 4, "\\color{nosuchcolor}" + kHere + "Coloured text.", {}, {}, "xcolor",
       "./package.tex:4: Package xcolor", "l.4 "},
      // The aux file lies in the output folder, named by an absolute path.
      {"aux", IssueKind::Aux, "Undefined control sequence.", {}, {}, "\\undefinedinaux" + kHere,
       {}, {}, {}, "/tmp/quor-logs-", "l.2 "},
      {"end", IssueKind::End, "Missing $ inserted.", "end.tex", 4, "\\end{document}" + kHere,
       {"<inserted text> " + kHere + "$"}, {}, {}, "./end.tex:4: Missing", "l.4 "},
      // The file-not-found question and the "Emergency stop" line stay inside the block.
      {"fatal", IssueKind::Here, "File `nosuchfile.tex' not found.", "fatal.tex", 4,
       "\\input{nosuchfile}" + kHere + "^^M", {"<read *> " + kHere}, {}, {}, "! LaTeX Error",
       "l.4 "},
      // TeX broke the error line inside the package name; the "(hyperref)" line continues it.
      {"hyperref-xe", IssueKind::Package,
       "Package hyperref Error: Wrong DVI mode driver option `dvipdfm', because XeTeX is "
       "running.",
       {}, {}, "\\ProcessKeyvalOptions{Hyp}" + kHere, {}, {}, "hyperref",
       "/usr/share/texlive/texmf-dist/tex/latex/hyperref/hyperref.sty:4045:", "l.4045 "},
      {"uplatex-ja", IssueKind::Here, "Undefined control sequence.", "uplatex-ja.tex", 4,
       "\\undefinedjp" + kHere, {}, {}, {}, "./uplatex-ja.tex:4:", "l.4 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    JobLog log(c.fixture);
    IssueReport report = parse_job_log(log.text);
    ASSERT_EQ(report.errors, 1u);
    const Issue& issue = report.issues.at(0);
    EXPECT_EQ(issue.level, IssueLevel::Error);
    EXPECT_EQ(issue.kind, c.kind);
    EXPECT_EQ(issue.message, c.message);
    EXPECT_EQ(issue.file, c.file);
    EXPECT_EQ(issue.line, c.line);
    EXPECT_EQ(issue.here, c.here);
    EXPECT_EQ(issue.chain, c.chain);
    EXPECT_EQ(issue.runaway, c.runaway);
    EXPECT_EQ(issue.source, c.source);
    // These fields serve warnings and boxes, so an error must leave them unset.
    EXPECT_FALSE(issue.key || issue.pt || issue.line_end);
    // The search starts in the last pass, since an earlier pass may have printed the same error.
    uint32_t first = log.find(c.first_line, log.last_pass());
    EXPECT_EQ(issue.log_first, first);
    // TeX shows the source line in two halves: the "l." line up to the stopping point and the rest
    // on the line below. The range includes that second half, hence the + 1.
    EXPECT_EQ(issue.log_last, log.find(c.last_line, first) + 1);
  }
}

// An error in a page header surfaces while TeX ships the last page. The source line shown is
// "\end{document}", which would make it an end error, but the "<output>" level in the chain takes
// precedence.
TEST(TexLogParser, OutputRoutineChain) {
  JobLog log("output");
  IssueReport report = parse_job_log(log.text);
  ASSERT_EQ(report.issues.size(), 1u);
  const Issue& issue = report.issues[0];
  EXPECT_EQ(issue.kind, IssueKind::Output);
  EXPECT_EQ(issue.here, "\\end{document}" + kHere);
  // Every macro level above "l.8" is kept, long ones cut to 30 characters after the point.
  ASSERT_EQ(issue.chain.size(), 8u);
  // The chain starts with the innermost macro, the one that holds the undefined command.
  EXPECT_EQ(issue.chain[0], "\\@oddhead ->\\undefinedinheader" + kHere);
  // The three dots at both ends are TeX's own shortening, kept as they came. The part after the
  // marker is 29 characters long, dots included, so the limit of 30 does not cut it again.
  EXPECT_EQ(issue.chain[3], "<output> ...specialoutput \\else \\@makecol \\@opcol" + kHere +
                                "\\@startcolumn \\@whilesw \\i...");
  EXPECT_EQ(issue.log_last, log.find("l.8 ") + 1);
}

// The macros \la to \lt call each other, twenty levels in all. The chain is filled from the
// inside, so it ends with the twelfth, \ll, and the eight outer levels are dropped.
TEST(TexLogParser, ChainKeepsTwelveLevels) {
  JobLog log("chain");
  IssueReport report = parse_job_log(log.text);
  ASSERT_EQ(report.issues.size(), 1u);
  const Issue& issue = report.issues[0];
  ASSERT_EQ(issue.chain.size(), 12u);
  EXPECT_EQ(issue.chain.front(), "\\la ->\\undefinedcs" + kHere + "\\relax");
  EXPECT_EQ(issue.chain.back(), "\\ll ->\\lk" + kHere + "\\relax");
  EXPECT_EQ(issue.here, "Deep \\lt" + kHere + "{} call.");
  // The range still reaches the source line below the twenty levels.
  EXPECT_EQ(issue.log_last, log.find("l.24 ") + 1);
}

// Synthetic context lines for the limits a real TeX run does not reach with its own
// half-line truncation.
TEST(TexLogParser, ContextRules) {
  // 100 and 40 characters exceed the limits on either side of the stopping point.
  std::string before(100, 'b');
  std::string after(40, 'a');
  std::vector<std::string> text = {
      "(./main.tex",
      "! Undefined control sequence.",
      "\\mymacro #1->" + before,
      "                " + after,
      "\\__cs_tmp:w ",
      "l.12 \\foo",
      "          bar",
      "next",
  };
  std::vector<std::string_view> lines(text.begin(), text.end());
  LogParser parser(lines);
  EXPECT_EQ(parse_tex_log(parser, 0), 1u);
  EXPECT_EQ(parse_tex_log(parser, 1), 7u);
  ASSERT_EQ(parser.issues.size(), 1u);
  const Issue& issue = parser.issues[0];
  // The bare "\__cs_tmp:w" line adds no level, yet it does not end the context either, since
  // "l.12" after it is still found.
  ASSERT_EQ(issue.chain.size(), 1u);
  // The text before the marker keeps its last 60 characters, 100 - 40, and the text after it its
  // first 30. The macro name survives in front of the cut, while the "#1->" falls into it.
  EXPECT_EQ(issue.chain[0], "\\mymacro …" + before.substr(40) + kHere + after.substr(0, 30) + "…");
  // The indentation of the second half is layout and does not belong to the source text.
  EXPECT_EQ(issue.here, "\\foo" + kHere + "bar");
  // An error line that begins with "!" names no file, so the name comes from the file opened in
  // the first line and the number from "l.12".
  EXPECT_EQ(issue.file, "main.tex");
  EXPECT_EQ(issue.line, 12u);
  EXPECT_EQ(issue.log_first, 2u);
  EXPECT_EQ(issue.log_last, 7u);

  // The terminal level ends the context; a second equal error is dropped.
  std::vector<std::string> text2 = {"! Undefined control sequence.", "<*> \\input{main}",
                                    "l.1 x", "! Undefined control sequence.", "l.1 y"};
  std::vector<std::string_view> lines2(text2.begin(), text2.end());
  LogParser parser2(lines2);
  EXPECT_EQ(parse_tex_log(parser2, 0), 1u);
  // Reading stopped at "<*>", so the "l.1 x" behind it supplies no source text.
  EXPECT_EQ(parser2.issues.at(0).here, std::nullopt);
  EXPECT_EQ(parser2.issues.at(0).file, std::nullopt);
  // A duplicate is still read to its end, index 5, so its context is not taken for new messages.
  EXPECT_EQ(parse_tex_log(parser2, 3), 5u);
  EXPECT_EQ(parser2.issues.size(), 1u);
}

// Expects the complete list of warnings in log order, so an extra, missing or swapped one fails as
// well.
TEST(TexLogParser, WarningsOfARealRun) {
  JobLog log("warnings");
  IssueReport report = parse_job_log(log.text);
  uint32_t start = log.last_pass();
  struct Expect {
    IssueKind kind;
    std::string message;
    std::optional<std::string> key;
    std::optional<uint32_t> line;
    std::string first_line;
    uint32_t lines;
  };
  const Expect expected[] = {
      // Read from the aux file, which is an absolute path: no file, and no input line anyway.
      {IssueKind::MultiplyDefined, "Label `sec:a' multiply defined.", "sec:a", {},
       "LaTeX Warning: Label `sec:a'", 1},
      {IssueKind::UndefinedRef, "Reference `sec:missing' on page 1 undefined", "sec:missing", 5,
       "LaTeX Warning: Reference", 1},
      {IssueKind::UndefinedCite, "Citation `nocite2020' on page 1 undefined", "nocite2020", 5,
       "LaTeX Warning: Citation", 1},
      {IssueKind::Font, "Font shape `OT1/cmr/bx/sc' undefined using `OT1/cmr/bx/n' instead", {},
       6, "LaTeX Font Warning: Font shape", 2},
      {IssueKind::FloatTooLarge, "Float too large for page by 188.94612pt", {}, 10,
       "LaTeX Warning: Float too large", 1},
      {IssueKind::Font, "Some font shapes were not available, defaults substituted.", {}, {},
       "LaTeX Font Warning: Some", 1},
      {IssueKind::Summary, "There were undefined references.", {}, {},
       "LaTeX Warning: There were undefined", 1},
      {IssueKind::Summary, "There were multiply-defined labels.", {}, {},
       "LaTeX Warning: There were multiply", 1},
  };
  // Stops the test on a wrong count, because the loop indexes the report by position.
  ASSERT_EQ(report.issues.size(), std::size(expected));
  EXPECT_EQ(report.warnings, std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const Issue& issue = report.issues[i];
    SCOPED_TRACE(e.message);
    EXPECT_EQ(issue.level, IssueLevel::Warning);
    EXPECT_EQ(issue.kind, e.kind);
    EXPECT_EQ(issue.message, e.message);
    EXPECT_EQ(issue.key, e.key);
    EXPECT_EQ(issue.line, e.line);
    // In this run the file is set exactly where a line number is known.
    EXPECT_EQ(issue.file, e.line ? std::optional<std::string>("warnings.tex") : std::nullopt);
    EXPECT_EQ(issue.source, std::nullopt);
    uint32_t first = log.find(e.first_line, start);
    EXPECT_EQ(issue.log_first, first);
    EXPECT_EQ(issue.log_last, first + e.lines - 1);
  }
  // The fifth warning is the float that is too large; its size is read from the message as a
  // number.
  EXPECT_EQ(report.issues[4].pt, 188.94612);
}

// Package warnings continued on "(name)" lines; the repeated hyperref warning for the same
// line is kept once.
TEST(TexLogParser, PackageWarningContinuations) {
  JobLog hyperref("hyperref-warn");
  IssueReport report = parse_job_log(hyperref.text);
  ASSERT_EQ(report.issues.size(), 2u);
  EXPECT_EQ(report.warnings, 2u);
  const std::string removing[] = {"math shift", "superscript"};
  uint32_t from = hyperref.last_pass();
  for (size_t i = 0; i < 2; ++i) {
    const Issue& issue = report.issues[i];
    EXPECT_EQ(issue.kind, IssueKind::Other);
    EXPECT_EQ(issue.message,
              "Token not allowed in a PDF string (Unicode): removing `" + removing[i] + "'");
    EXPECT_EQ(issue.source, "hyperref");
    EXPECT_EQ(issue.file, "hyperref-warn.tex");
    EXPECT_EQ(issue.line, 4u);
    from = hyperref.find("Package hyperref Warning", from);
    EXPECT_EQ(issue.log_first, from);
    // The header and one "(hyperref)" line make up the warning, two lines in all.
    EXPECT_EQ(issue.log_last, from + 1);
    // Steps past the header just found; otherwise the next search would return the same line
    // again.
    ++from;
  }

  // biblatex names the missing entry three lines down; the warning has no input line.
  JobLog biber("biber-ok");
  IssueReport cites = parse_job_log(biber.text);
  ASSERT_EQ(cites.issues.size(), 2u);
  const Issue& entry = cites.issues[0];
  EXPECT_EQ(entry.kind, IssueKind::UndefinedCite);
  EXPECT_EQ(entry.key, "ref2020");
  EXPECT_EQ(entry.source, "biblatex");
  EXPECT_EQ(entry.file, std::nullopt);
  // The continuation lines lose their prefix and padding and are joined with single blanks. The
  // key is taken from this joined text, not from the header line.
  EXPECT_EQ(entry.message,
            "The following entry could not be found in the database: ref2020 Please verify the "
            "spelling and rerun LaTeX afterwards.");
  uint32_t first = biber.find("Package biblatex Warning: The following", biber.last_pass());
  EXPECT_EQ(entry.log_first, first);
  EXPECT_EQ(entry.log_last, first + 4);
  // The same key appears in two different warnings, and both stay, so an equal key alone does not
  // make a duplicate.
  EXPECT_EQ(cites.issues[1].key, "ref2020");
  EXPECT_EQ(cites.issues[1].line, 5u);
}

// The labels are long enough to push each reference warning over the console width. Joining must
// add nothing at the break, or the key would contain a stray character and the message would no
// longer match.
TEST(TexLogParser, WrappedWarningsJoinAcrossEngines) {
  const std::string key2 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u4E2D\u6587\u6807\u7B7E"
                           "\u4E2D\u6587\u6807\u7B7E\u4E2D\u6587\u6807\u7B7E";
  for (std::string name : {"cjk-lua", "cjk-xe"}) {
    SCOPED_TRACE(name);
    JobLog log(name);
    IssueReport report = parse_job_log(log.text);
    ASSERT_EQ(report.issues.size(), 6u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(report.issues[i].kind, IssueKind::UndefinedRef);
      EXPECT_EQ(report.issues[i].line, static_cast<uint32_t>(3 + i));
      EXPECT_EQ(report.issues[i].file, name + ".tex");
      // The warning covers exactly the two halves of the broken line.
      EXPECT_EQ(report.issues[i].log_last, report.issues[i].log_first + 1);
      EXPECT_EQ(report.issues[i].message,
                "Reference `" + *report.issues[i].key + "' on page 1 undefined");
    }
    EXPECT_EQ(report.issues[1].key, key2);
    EXPECT_EQ(report.issues[3].key, std::string(44, 'a') + "\u00E9\u6807\u7B7E");
    EXPECT_EQ(report.issues[4].message,
              "A long package warning whose text runs over the line end \u4E2D\u6587 and goes on");
    EXPECT_EQ(report.issues[4].source, "demo");
    EXPECT_EQ(report.issues[4].line, 7u);
  }
  // pdfTeX splits the UTF-8 of a character; the message still joins into one.
  IssueReport pdf = parse_job_log(JobLog("cjk-pdf").text);
  ASSERT_EQ(pdf.issues.size(), 6u);
  EXPECT_EQ(pdf.issues[0].key, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\u4E2D\u6587\u6807\u7B7E"
                               "\u4E2D\u6587\u6807\u7B7E\u4E2D\u6587\u6807\u7B7E");
  EXPECT_EQ(pdf.issues[1].line, 4u);
  // The end of the message stands after the break, so finding it shows that the second half was
  // joined.
  EXPECT_TRUE(pdf.issues[1].message.ends_with("' on page 1 undefined"));
}

TEST(TexLogParser, MissingCharacters) {
  JobLog log("missingchar-xe");
  IssueReport report = parse_job_log(log.text);
  ASSERT_EQ(report.issues.size(), 2u);
  const Issue& issue = report.issues[0];
  EXPECT_EQ(issue.kind, IssueKind::MissingChar);
  // The line broke after 79 characters inside the font name.
  EXPECT_EQ(issue.message, "There is no \u4E2D (U+4E2D) in font [lmroman10-regular]:mapping=tex-text;!");
  EXPECT_EQ(issue.key, "\u4E2D (U+4E2D)");
  // The source is the name between the brackets, without the mapping options.
  EXPECT_EQ(issue.source, "lmroman10-regular");
  EXPECT_EQ(issue.file, "missingchar-xe.tex");
  // TeX gives no input line with this message. The file is still known, unlike for the warnings
  // above, where the two come together.
  EXPECT_EQ(issue.line, std::nullopt);
  uint32_t first = log.find("Missing character", log.last_pass());
  EXPECT_EQ(issue.log_first, first);
  EXPECT_EQ(issue.log_last, first + 1);
  // The second character has its own key and stays a separate issue.
  EXPECT_EQ(report.issues[1].key, "\u6587 (U+6587)");
}

// Covers boxes too wide, too high or too loose, with a line range, a single line or no position at
// all.
TEST(TexLogParser, BoxesOfARealRun) {
  JobLog log("boxes");
  IssueReport report = parse_job_log(log.text);
  uint32_t start = log.last_pass();
  struct Expect {
    IssueKind kind;
    std::string message;
    // The end is set for a range such as 4 to 6 and stays empty when the log names a single line.
    std::optional<uint32_t> line, line_end;
    std::optional<double> pt;
    std::string first_line;
    uint32_t lines;
  };
  // The message is cut before the position, so both underfull \hbox cases read the same and their
  // prefixes need "in paragraph" or "detected" to find the right line. The last box has no line
  // number and keeps its closing words. Badness is no size, so those cases have no pt.
  const Expect expected[] = {
      // The material line is 79 bytes; its rest on the next line is part of the message.
      {IssueKind::OverfullH, "Overfull \\hbox (145.63539pt too wide)", 4, 6, 145.63539,
       "Overfull \\hbox (145", 3},
      {IssueKind::UnderfullH, "Underfull \\hbox (badness 10000)", 7, 8, {},
       "Underfull \\hbox (badness 10000) in paragraph", 1},
      {IssueKind::OverfullH, "Overfull \\hbox (104.22249pt too wide)", 9, {}, 104.22249,
       "Overfull \\hbox (104", 2},
      {IssueKind::UnderfullH, "Underfull \\hbox (badness 10000)", 11, {}, {},
       "Underfull \\hbox (badness 10000) detected", 2},
      {IssueKind::UnderfullV, "Underfull \\vbox (badness 10000)", 13, {}, {},
       "Underfull \\vbox", 1},
      {IssueKind::OverfullV, "Overfull \\vbox (18.30554pt too high)", 14, {}, 18.30554,
       "Overfull \\vbox (18", 1},
      {IssueKind::OverfullH, "Overfull \\hbox (98.82532pt too wide)", 17, 18, 98.82532,
       "Overfull \\hbox (98", 2},
      {IssueKind::OverfullV,
       "Overfull \\vbox (109.99832pt too high) has occurred while \\output is active", {}, {},
       109.99832, "Overfull \\vbox (109", 1},
  };
  ASSERT_EQ(report.issues.size(), std::size(expected));
  EXPECT_EQ(report.boxes, std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const Issue& issue = report.issues[i];
    SCOPED_TRACE(e.first_line);
    EXPECT_EQ(issue.level, IssueLevel::Box);
    EXPECT_EQ(issue.kind, e.kind);
    EXPECT_EQ(issue.message, e.message);
    EXPECT_EQ(issue.line, e.line);
    EXPECT_EQ(issue.line_end, e.line_end);
    EXPECT_EQ(issue.pt, e.pt);
    EXPECT_EQ(issue.file, "boxes.tex");
    uint32_t first = log.find(e.first_line, start);
    EXPECT_EQ(issue.log_first, first);
    // The material printed below a box belongs to its range: the first box has its header, one
    // full line and the rest of it, so 3 lines add 2 to the start.
    EXPECT_EQ(issue.log_last, first + e.lines - 1);
  }
}

// File tracking and the duplicate check over lines as TeX writes them.
TEST(TexLogParser, FileStack) {
  std::vector<std::string> text = {
      "(./a.tex (./b.png)",
      "LaTeX Warning: Reference `x' on page 1 undefined on input line 3.",
      "",
      "(b.png",
      "LaTeX Warning: Reference `y' on page 1 undefined on input line 4.",
      "",
      "LaTeX Warning: Reference `x' on page 1 undefined on input line 3.",
      "",
      ")(/usr/share/texmf/tex/latex/base/article.cls",
      "LaTeX Warning: Reference `z' on page 1 undefined on input line 5.",
      "",
      ") (see page 3) ) ) )",
      "LaTeX Warning: Reference `w' on page 1 undefined on input line 6.",
      "",
  };
  std::vector<std::string_view> lines(text.begin(), text.end());
  LogParser parser(lines);
  // Each call may take several lines, so the loop goes on from the returned index instead of
  // counting up by one.
  for (size_t i = 0; i < lines.size();) i = parse_tex_log(parser, i);
  // The dropped warning has the same text, file and line as the first one; its different place in
  // the log does not save it.
  ASSERT_EQ(parser.issues.size(), 4u);  // the repeated `x' warning is dropped
  EXPECT_EQ(parser.issues[0].file, "a.tex");  // "./b.png" was opened and closed
  EXPECT_EQ(parser.issues[0].line, 3u);
  EXPECT_EQ(parser.issues[1].file, "a.tex");  // "(b.png" is no file name
  EXPECT_EQ(parser.issues[2].file, std::nullopt);  // the absolute file hides a.tex
  EXPECT_EQ(parser.issues[2].line, std::nullopt);
  EXPECT_EQ(parser.issues[2].message, "Reference `z' on page 1 undefined");
  EXPECT_EQ(parser.issues[3].file, std::nullopt);  // everything closed, extra ")" ignored
  // The lines hold five opening and seven closing parentheses, so closing must do nothing once the
  // stack is empty.
  EXPECT_TRUE(parser.stack.empty());
}

// kpathsea runs mktextfm and METAFONT for a font TeX asks for (here a probe for SimSun and a
// missing font); their "! I can't find file" and "! Emergency stop." are no TeX errors, while
// TeX's own error about the font still counts, also when it comes after such a transcript.
TEST(TexLogParser, FontGenerationIsNoTeXMessage) {
  JobLog log("fontprobe-xe");
  IssueReport report = parse_job_log(log.text);
  ASSERT_EQ(report.errors, 1u);
  const Issue& font = report.issues.at(0);
  EXPECT_TRUE(font.message.starts_with("Font \\missing=NoSuchFontXyz at 10.0pt not loadable"))
      << font.message;
  EXPECT_EQ(font.file, "fontprobe-xe.tex");
  EXPECT_EQ(font.line, 7u);
  // None of the messages, warnings included, may come from the font tools' transcripts.
  for (const Issue& issue : report.issues) {
    EXPECT_EQ(issue.message.find("SimSun"), std::string::npos) << issue.message;
    EXPECT_EQ(issue.message.find("Emergency stop"), std::string::npos) << issue.message;
  }

  // The standard error of the run (both transcripts, the second without kpathsea's last line),
  // then the lines of TeX's own error from its standard output.
  std::string stdout_text = read_fixture("fontprobe-xe.1.stdout");
  // The transcripts come first, so a parser that stayed in the transcript for good would miss the
  // real error behind them.
  std::string text = read_fixture("fontprobe-xe.1.stderr") + "\n" +
                     stdout_text.substr(stdout_text.find("./fontprobe-xe.tex:7:"));
  // The excerpt starts in the middle of a run, so the opening of the main file is put in front.
  std::string merged = "(./fontprobe-xe.tex\n" + text;
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = merged.find('\n', start);
    // On the last line end is npos and the length becomes huge; substr cuts it at the end of the
    // text.
    lines.push_back(std::string_view(merged).substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  LogParser parser(lines);
  for (size_t i = 0; i < lines.size();) i = parse_tex_log(parser, i);
  // Two transcripts and one TeX error must give a single issue; the message is printed when the
  // count is wrong.
  ASSERT_EQ(parser.issues.size(), 1u) << (parser.issues.empty() ? "" : parser.issues[0].message);
  EXPECT_TRUE(parser.issues[0].message.starts_with("Font \\missing=NoSuchFontXyz"));
  EXPECT_EQ(parser.issues[0].line, 7u);
}

// LuaTeX writes a file name that holds a blank in quotes: ("./part one.tex". The warning inside
// that file lands there, the one after its ")" in the main file.
TEST(TexLogParser, LuaTeXQuotedFileNames) {
  JobLog log("spaces-lua");
  IssueReport report = parse_job_log(log.text);
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<uint32_t>>> where;
  for (const Issue& issue : report.issues) {
    // Issues without a key, such as summaries, are passed over.
    if (issue.key) where[*issue.key] = {issue.file, issue.line};
  }
  // Indexing the map with a key that was never stored adds an empty pair, so a missing warning
  // fails the comparison instead of crashing.
  EXPECT_EQ(where["nowhere-part"], std::make_pair(std::optional<std::string>("part one.tex"),
                                                  std::optional<uint32_t>(3)));
  EXPECT_EQ(where["nowhere-main"], std::make_pair(std::optional<std::string>("spaces-lua.tex"),
                                                  std::optional<uint32_t>(4)));

  // Parentheses inside the quotes do not count; a quote that never closes opens nothing special.
  std::vector<std::string> text = {
      "(\"./a (draft).tex\" (\"./b c.tex\")",
      "LaTeX Warning: Reference `x' on page 1 undefined on input line 3.",
      "",
      "(\"so-called) text",
      "LaTeX Warning: Reference `y' on page 1 undefined on input line 4.",
      "",
  };
  std::vector<std::string_view> lines(text.begin(), text.end());
  LogParser parser(lines);
  for (size_t i = 0; i < lines.size();) i = parse_tex_log(parser, i);
  ASSERT_EQ(parser.issues.size(), 2u);
  // The second file is opened and closed on the same line, which leaves the first one on top.
  EXPECT_EQ(parser.issues[0].file, "a (draft).tex");
  // Since the quote has no end, the ")" after "so-called" still closes its own "(" and the open
  // file stays the same.
  EXPECT_EQ(parser.issues[1].file, "a (draft).tex");
}

// A line of the PDF driver can stand among the engine's output. It becomes an error of its own
// kind, and the "dvipdfmx:fatal:" prefix is removed from the message.
TEST(TexLogParser, DriverLineInEngineOutput) {
  std::vector<std::string_view> lines = {"dvipdfmx:fatal: Unable to find TFM file."};
  LogParser parser(lines);
  EXPECT_EQ(parse_tex_log(parser, 0), 1u);
  ASSERT_EQ(parser.issues.size(), 1u);
  EXPECT_EQ(parser.issues[0].kind, IssueKind::Driver);
  EXPECT_EQ(parser.issues[0].level, IssueLevel::Error);
  EXPECT_EQ(parser.issues[0].message, "Unable to find TFM file.");
  EXPECT_EQ(parser.issues[0].log_first, 1u);
  EXPECT_EQ(parser.issues[0].log_last, 1u);
}

// Box issues past 200 leave by size as they come; ties at the smallest kept size go to the
// earlier boxes, as if all were sorted at the end.
TEST(PushIssue, CapsWhileAdding) {
  std::vector<std::string_view> no_lines;
  LogParser parser(no_lines);
  for (uint32_t i = 0; i < 250; ++i) {
    Issue box;
    box.level = IssueLevel::Box;
    box.kind = IssueKind::OverfullH;
    box.message = "box " + std::to_string(i);
    // Sizes cycle through 0, 1 and 2, so the 250 boxes split into 84 of 0pt, 83 of 1pt and 83 of
    // 2pt.
    box.pt = static_cast<double>(i % 3);
    box.log_first = box.log_last = i + 1;
    push_issue(parser, box);
    Issue warning;
    warning.message = "warning " + std::to_string(i);
    // The level is not set here; the count of 250 warnings below relies on the default being a
    // warning.
    push_issue(parser, warning);
    push_issue(parser, warning);  // a duplicate is neither kept nor counted
  }
  // The counter includes boxes that the cap later removed, so it stays at 250 while 200 are kept.
  EXPECT_EQ(parser.boxes, 250u);
  EXPECT_EQ(parser.warnings, 250u);
  size_t boxes = 0, zeros = 0;
  uint32_t last_zero = 0;
  for (const auto& issue : take_issues(parser)) {
    if (issue.level != IssueLevel::Box) continue;
    ++boxes;
    if (*issue.pt == 0) {
      ++zeros;
      last_zero = issue.log_first;
    }
  }
  // 83 boxes each of 2pt and 1pt, then the first 34 of the 84 boxes of 0pt (every third).
  EXPECT_EQ(boxes, 200u);
  EXPECT_EQ(zeros, 34u);
  // The larger boxes take 166 of the 200 places, which leaves 34 for 0pt. Those came at i = 0, 3,
  // ... 99, and log_first is i + 1, so the last one kept has 100.
  EXPECT_EQ(last_zero, 33u * 3 + 1);
}

}  // namespace
}  // namespace quor
