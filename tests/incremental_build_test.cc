// Builds through the service start from the state files of the last successful build of the same
// document: after a one-word edit one pass and no bibliography tool, the same PDF text as a
// fresh build; a new citation or an edited database reruns the bibliography tool; a removed
// label warns as a fresh build does; a stale aux that breaks the first pass falls back to a
// clean compile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "build_fixture.h"
#include "built_font_map.h"
#include "core/runner.h"

namespace quor_test {
namespace {

constexpr const char* kTexPath = "/usr/bin:/bin";

const char* kRefs =
    "@article{knuth,\n  author = {Donald Knuth},\n  title = {Literate Programming},\n"
    "  journal = {The Computer Journal},\n  year = {1984}\n}\n"
    "@book{lamport,\n  author = {Leslie Lamport},\n  title = {LaTeX: A Document Preparation System},\n"
    "  publisher = {Addison-Wesley},\n  year = {1994}\n}\n";

std::string natbib_doc(const std::string& word, const std::string& cites) {
  return "\\documentclass{article}\n\\usepackage{natbib}\n\\begin{document}\n\\tableofcontents\n"
         "\\section{Intro}\\label{sec:intro}\nThe " + word + " fox, see Section~\\ref{sec:end} and " +
         cites + ".\n\\section{End}\\label{sec:end}\nBack to Section~\\ref{sec:intro}.\n"
         "\\bibliographystyle{plainnat}\n\\bibliography{refs}\n\\end{document}\n";
}

std::string biblatex_doc(const std::string& word, const std::string& cites) {
  return "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n"
         "\\addbibresource{refs.bib}\n\\begin{document}\n\\section{Intro}\\label{a}\nThe " + word +
         " fox, as \\cite{" + cites + "} says, in Section~\\ref{a}.\n\\printbibliography\n"
         "\\end{document}\n";
}

// The text of a PDF as pdftotext gives it.
std::string pdf_text(const BuildLibrary& lib, const std::string& project, const std::string& job) {
  auto res = lib.get("/api/p/" + project + "/pdf/" + job);
  if (!res || res->status != 200) return "(no pdf)";
  TempDir dir;
  write_text(dir.path / "x.pdf", res->body);
  quor::Command command{.program = "/usr/bin/pdftotext",
                        .args = {"-layout", (dir.path / "x.pdf").native(), "-"}};
  auto run = quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  return run.ok() && run->success ? run->output : "(pdftotext failed)";
}

std::string job_log(const BuildLibrary& lib, const std::string& project, const std::string& job) {
  auto res = lib.get("/api/p/" + project + "/log/" + job);
  return res && res->status == 200 ? res->body : std::string();
}

// A build's facts: its log, its PDF text and its issue messages.
struct Built {
  json reply;
  std::string log;
  std::string text;
  size_t passes = 0;
};

Built build(const BuildLibrary& lib, const std::string& project, const std::string& engine) {
  Built b;
  b.reply = lib.build_and_wait(project);
  std::string job = b.reply.value("jobId", "");
  b.log = job_log(lib, project, job);
  b.text = pdf_text(lib, project, job);
  b.passes = count_occurrences(b.log, "== " + engine + " 第 ");
  return b;
}

std::vector<std::string> issue_messages(const json& reply) {
  std::vector<std::string> messages;
  for (const json& issue : reply.value("issues", json::array())) {
    messages.push_back(issue.value("kind", "") + ": " + issue.value("message", ""));
  }
  std::sort(messages.begin(), messages.end());
  return messages;
}

struct BibCase {
  const char* name;
  const char* engine;
  const char* tool;  // the bibliography tool's log header
  std::string (*doc)(const std::string&, const std::string&);
  const char* one_cite;
  const char* two_cites;
};

void PrintTo(const BibCase& c, std::ostream* os) { *os << c.name; }

class SeededBuild : public ::testing::TestWithParam<BibCase> {};

TEST_P(SeededBuild, EditRunsOnePassCitationRerunsTheTool) {
  const BibCase& c = GetParam();
  // "p" is edited and rebuilt; "fresh" gets the same text and is built once from nothing.
  BuildLibrary lib({{"p", {{"main.tex", c.doc("quick", c.one_cite)}, {"refs.bib", kRefs}}},
                    {"fresh", {{"main.tex", c.doc("slow", c.one_cite)}, {"refs.bib", kRefs}}}},
                   kTexPath, json::object(), with_built_font_map());
  std::string prog = "%!TEX program = " + std::string(c.engine) + "\n";
  write_text(lib.root("p") / "main.tex", prog + c.doc("quick", c.one_cite));
  write_text(lib.root("fresh") / "main.tex", prog + c.doc("slow", c.one_cite));

  Built first = build(lib, "p", c.engine);
  ASSERT_EQ(first.reply["ok"], true) << first.log;
  EXPECT_EQ(first.reply["engine"], c.engine);
  EXPECT_GE(first.passes, 2u);
  EXPECT_EQ(count_occurrences(first.log, c.tool), 1u) << first.log;

  write_text(lib.root("p") / "main.tex", prog + c.doc("slow", c.one_cite));
  Built edited = build(lib, "p", c.engine);
  ASSERT_EQ(edited.reply["ok"], true) << edited.log;
  EXPECT_EQ(edited.passes, 1u) << edited.log;
  EXPECT_EQ(count_occurrences(edited.log, c.tool), 0u) << edited.log;

  Built fresh = build(lib, "fresh", c.engine);
  ASSERT_EQ(fresh.reply["ok"], true) << fresh.log;
  EXPECT_GE(fresh.passes, 2u);
  EXPECT_EQ(edited.text, fresh.text);
  EXPECT_EQ(issue_messages(edited.reply), issue_messages(fresh.reply));

  // A new citation needs the bibliography tool again, and the reference in the PDF.
  write_text(lib.root("p") / "main.tex", prog + c.doc("slow", c.two_cites));
  Built cited = build(lib, "p", c.engine);
  ASSERT_EQ(cited.reply["ok"], true) << cited.log;
  EXPECT_EQ(count_occurrences(cited.log, c.tool), 1u) << cited.log;
  EXPECT_NE(cited.text.find("Lamport"), std::string::npos) << cited.text;
  EXPECT_EQ(cited.text.find("[?]"), std::string::npos) << cited.text;
  EXPECT_EQ(cited.text.find("(?)"), std::string::npos) << cited.text;
}

INSTANTIATE_TEST_SUITE_P(
    Engines, SeededBuild,
    ::testing::Values(BibCase{"pdflatex_bibtex", "pdflatex", "== bibtex", natbib_doc,
                              "\\citet{knuth}", "\\citet{knuth} and \\citet{lamport}"},
                      BibCase{"xelatex_bibtex", "xelatex", "== bibtex", natbib_doc,
                              "\\citet{knuth}", "\\citet{knuth} and \\citet{lamport}"},
                      BibCase{"lualatex_biber", "lualatex", "== biber", biblatex_doc, "knuth",
                              "knuth,lamport"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the bibliography tool read travels with the state files: a database edited deep in the
// project's texmf tree, where no walk of the project looks, reruns the tool in the next build,
// and a one-word edit after that takes one pass and no tool.
TEST(SeededBuild, AnEditedDatabaseDeepInTheTexmfTreeRerunsTheTool) {
  const std::string bib = "texmf/bibtex/bib/a/b/c/d/refs.bib";
  BuildLibrary lib(
      {{"bibtex", {{"main.tex", natbib_doc("quick", "\\citet{knuth}")}, {bib, kRefs}}},
       {"biber", {{"main.tex", biblatex_doc("quick", "knuth")}, {bib, kRefs}}}},
      kTexPath, json::object(), with_built_font_map());
  for (const char* project : {"bibtex", "biber"}) {
    SCOPED_TRACE(project);
    const std::string tool = "== " + std::string(project);
    Built first = build(lib, project, "pdflatex");
    ASSERT_EQ(first.reply["ok"], true) << first.log;
    EXPECT_EQ(count_occurrences(first.log, tool), 1u) << first.log;
    EXPECT_NE(first.text.find("Literate"), std::string::npos) << first.text;

    std::string refs = kRefs;
    refs.replace(refs.find("Literate"), 8, "Illiterate");
    write_text(lib.root(project) / bib, refs);
    Built edited = build(lib, project, "pdflatex");
    ASSERT_EQ(edited.reply["ok"], true) << edited.log;
    EXPECT_EQ(count_occurrences(edited.log, tool), 1u) << edited.log;
    EXPECT_NE(edited.text.find("Illiterate"), std::string::npos) << edited.text;

    const std::string slow = std::string_view(project) == "bibtex"
                                 ? natbib_doc("slow", "\\citet{knuth}")
                                 : biblatex_doc("slow", "knuth");
    write_text(lib.root(project) / "main.tex", slow);
    Built again = build(lib, project, "pdflatex");
    ASSERT_EQ(again.reply["ok"], true) << again.log;
    EXPECT_EQ(again.passes, 1u) << again.log;
    EXPECT_EQ(count_occurrences(again.log, tool), 0u) << again.log;
  }
}

TEST(SeededBuild, RemovedLabelWarnsAsAFreshBuild) {
  const std::string with =
      "\\documentclass{article}\n\\begin{document}\n\\section{A}\\label{a}\nSee \\ref{a} and "
      "\\ref{b}.\n\\section{B}\\label{b}\nText.\n\\end{document}\n";
  std::string without = with;
  without.replace(without.find("\\label{b}"), 9, "");
  BuildLibrary lib({{"p", {{"main.tex", with}}}, {"fresh", {{"main.tex", without}}}}, kTexPath,
                   json::object(), with_built_font_map());
  Built first = build(lib, "p", "pdflatex");
  ASSERT_EQ(first.reply["ok"], true) << first.log;
  EXPECT_TRUE(issue_messages(first.reply).empty()) << first.reply.dump();

  write_text(lib.root("p") / "main.tex", without);
  Built seeded = build(lib, "p", "pdflatex");
  Built fresh = build(lib, "fresh", "pdflatex");
  ASSERT_EQ(seeded.reply["ok"], true) << seeded.log;
  std::vector<std::string> warnings = issue_messages(fresh.reply);
  ASSERT_FALSE(warnings.empty()) << fresh.reply.dump();
  EXPECT_EQ(issue_messages(seeded.reply), warnings) << seeded.log;
  EXPECT_EQ(seeded.text, fresh.text);
}

TEST(SeededBuild, StaleAuxThatBreaksTheFirstPassFallsBackToACleanCompile) {
  // The package writes a macro of its own into the aux file; once the document stops loading
  // it, reading the old aux file fails.
  const char* sty =
      "\\ProvidesPackage{marks}\n\\newcommand\\markseen[1]{}\n"
      "\\AtEndDocument{\\immediate\\write\\@auxout{\\string\\markseen{done}}}\n";
  const char* with = "\\documentclass{article}\n\\usepackage{marks}\n\\begin{document}\n"
                     "Text.\n\\end{document}\n";
  const char* without = "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n";
  BuildLibrary lib({{"p", {{"main.tex", with}, {"marks.sty", sty}}}}, kTexPath,
                   json::object(), with_built_font_map());
  Built first = build(lib, "p", "pdflatex");
  ASSERT_EQ(first.reply["ok"], true) << first.log;

  write_text(lib.root("p") / "main.tex", without);
  Built second = build(lib, "p", "pdflatex");
  EXPECT_EQ(second.reply["ok"], true) << second.log;
  EXPECT_NE(second.log.find("已丢弃这些文件，从头重新编译"), std::string::npos) << second.log;
  EXPECT_EQ(second.log.find("Undefined control sequence"), std::string::npos) << second.log;
  EXPECT_TRUE(second.reply.value("issues", json::array()).empty()) << second.reply.dump();
  EXPECT_NE(second.text.find("Text."), std::string::npos);

  // A failed job is never a seed: after a failure the next build starts from the last success.
  write_text(lib.root("p") / "main.tex",
             "\\documentclass{article}\n\\begin{document}\n\\broken\n\\end{document}\n");
  EXPECT_EQ(lib.build_and_wait("p")["ok"], false);
  write_text(lib.root("p") / "main.tex", without);
  Built after = build(lib, "p", "pdflatex");
  EXPECT_EQ(after.reply["ok"], true) << after.log;
  EXPECT_EQ(after.passes, 1u) << after.log;
  EXPECT_EQ(after.log.find("从头重新编译"), std::string::npos) << after.log;
}

}  // namespace
}  // namespace quor_test
