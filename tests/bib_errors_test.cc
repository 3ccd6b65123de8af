// Errors in a bibliography database reach the issue list with their .bib file and line, through
// real bibtex and biber runs of the multi-pass driver.
#include <gtest/gtest.h>

#include "compile/driver.h"
#include "compile/joblog.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

const RunLimits kLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30};

// A missing comma after the year at line 5, an unbalanced brace in a title at line 8 (the
// entry runs to the next "@"), and key "b" repeated at line 12.
const char* kBrokenBib =
    "@book{a,\n"                                            // 1
    "  author = {A},\n"                                     // 2
    "  title = {T},\n"                                      // 3
    "  year = 2000\n"                                       // 4
    "  publisher = {P}\n"                                   // 5
    "}\n"                                                   // 6
    "@book{b, author={B}, title={T}, year=2001}\n"          // 7
    "@book{c, author={C}, title={T}, year=2002}\n"          // 8
    "\n"                                                    // 9
    "\n"                                                    // 10
    "\n"                                                    // 11
    "@book{b, author={B}, title={T}, year=2001}\n";         // 12

// One project and output folder, compiled with the tool environment of the process.
struct BibCompile {
  TempDir home{"quor-bib-home-"};
  TempDir project;
  TempDir out;
  ScopedEnv home_variable{"HOME", home.path.string()};
  BibCompile() { set_tool_env(ToolEnv{}); }

  std::string log;  // the compile's whole log

  // The bibliography issues of a compile of `main` with the broken database at `bib`.
  std::vector<Issue> bib_issues(const std::string& main, const std::string& bib = "refs.bib") {
    write_text(project.path / "main.tex", main);
    write_text(project.path / bib, kBrokenBib);
    CompileResult result = compile_passes(PassesInput{
        .engine = "pdflatex",
        .project = project.path,
        .entry = "main.tex",
        .out = out.path,
        .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
        .limits = kLimits,
        .progress = {}});
    log = result.log;
    std::vector<Issue> issues;
    for (Issue& issue : parse_job_log(result.log, project.path).issues) {
      if (issue.kind == IssueKind::Bib) issues.push_back(std::move(issue));
    }
    EXPECT_FALSE(issues.empty()) << result.log;
    return issues;
  }
};

TEST(BibErrors, BibtexNamesTheDatabaseLines) {
  BibCompile compile;
  std::vector<Issue> issues = compile.bib_issues(
      "\\documentclass{article}\n\\begin{document}\n\\cite{a}\\cite{b}\\cite{c}\n"
      "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n");
  std::vector<std::string> found;
  for (const Issue& issue : issues) {
    if (!issue.line) continue;
    EXPECT_EQ(issue.level, IssueLevel::Warning);
    EXPECT_EQ(issue.source, "bibtex");
    EXPECT_EQ(issue.message.find("---"), std::string::npos) << issue.message;
    found.push_back(issue.file.value_or("?") + ":" + std::to_string(*issue.line) + " " + issue.message);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"refs.bib:5 I was expecting a `,' or a `}'",
                                             "refs.bib:12 Repeated entry"}));
}

// biber names the line of its one data source, by the source's path in the project: in the
// project folder, or in the project's own texmf tree, which biber finds through the folder's
// descriptor (the log then names it relative to the project too, as the engine's lines do).
TEST(BibErrors, BiberNamesTheLineOfTheOneSourceByItsProjectPath) {
  for (const char* bib : {"refs.bib", "texmf/bibtex/bib/extern.bib"}) {
    SCOPED_TRACE(bib);
    BibCompile compile;  // a project and output folder of its own
    const std::string name = fs::path(bib).filename().string();
    std::vector<Issue> issues = compile.bib_issues(
        "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n\\addbibresource{" +
            name + "}\n\\begin{document}\n\\cite{a}\\cite{b}\n\\printbibliography\n\\end{document}\n",
        bib);
    bool syntax = false;
    for (const Issue& issue : issues) {
      if (issue.message.find("BibTeX subsystem: ") != 0) continue;
      syntax = true;
      EXPECT_EQ(issue.file, bib) << issue.message;
      EXPECT_EQ(issue.line, 5u) << issue.message;
      EXPECT_EQ(issue.source, "biber");
    }
    EXPECT_TRUE(syntax) << compile.log;
    EXPECT_NE(compile.log.find("Found BibTeX data source '" + std::string(bib) + "'"),
              std::string::npos)
        << compile.log;
    EXPECT_EQ(compile.log.find("/proc/self/fd/"), std::string::npos) << compile.log;
  }
}

TEST(BibErrorLines, SeveralSourcesNameNoFile) {
  std::string log =
      "== pdflatex 第 1 遍\n"
      "== biber\n"
      "INFO - Found BibTeX data source 'a.bib'\n"
      "ERROR - BibTeX subsystem: /tmp/biber_tmp_x/0f_1.utf8, line 4, syntax error\n"
      "INFO - Found BibTeX data source 'b.bib'\n"
      "== bibtex\n"
      "Illegal, another \\bibstyle command---line 3 of file main.aux\n"
      "I was expecting a `,' or a `}'---line 5 of file refs.bib\n"
      "I couldn't open database file nosuchdb.bib\n"
      "---line 5 of file main.aux\n"
      "Warning--empty publisher in a\n";
  std::vector<Issue> issues = parse_job_log(log).issues;
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0].line, 4u);
  EXPECT_FALSE(issues[0].file);
  EXPECT_EQ(issues[1].file, "main.aux");
  EXPECT_EQ(issues[1].line, 3u);
  EXPECT_EQ(issues[1].message, "Illegal, another \\bibstyle command");
  EXPECT_EQ(issues[2].file, "refs.bib");
  EXPECT_EQ(issues[3].message, "I couldn't open database file nosuchdb.bib");
}

}  // namespace
}  // namespace quor
