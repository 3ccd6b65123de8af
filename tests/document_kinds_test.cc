// Ordinary documents of real projects build through POST /api/p/:id/build?wait=1 with Debian's
// TeX Live as scripts/setup installs it: XeLaTeX with hyperref (its link font comes from the
// recommended fonts), Times and Helvetica under pdfLaTeX, siunitx with physics, and babel for
// French and German.
#include <gtest/gtest.h>

#include "build_fixture.h"
#include "built_font_map.h"

namespace quor_test {
namespace {

struct DocumentCase {
  const char* name;
  const char* engine;
  const char* body;  // the document after its "% !TEX program" line
};

TEST(DocumentKinds, OrdinaryDocumentsBuild) {
  const DocumentCase cases[] = {
      {"xehyperref", "xelatex",
       "\\documentclass{article}\n\\usepackage{fontspec}\n\\usepackage{hyperref}\n"
       "\\begin{document}\n\\section{Links}\\label{s}\n"
       "See \\href{https://example.org}{a link}, \\url{https://example.org/x} and "
       "section~\\ref{s}.\n\\end{document}\n"},
      {"times", "pdflatex",
       "\\documentclass{article}\n\\usepackage[T1]{fontenc}\n\\usepackage{times}\n"
       "\\begin{document}\nRoman \\textbf{bold} \\textit{italic} \\textsf{sans} "
       "\\texttt{mono}.\n\\end{document}\n"},
      {"helvet", "pdflatex",
       "\\documentclass{article}\n\\usepackage[T1]{fontenc}\n\\usepackage[scaled]{helvet}\n"
       "\\renewcommand\\familydefault{\\sfdefault}\n"
       "\\begin{document}\nHelvetica \\textbf{bold} \\textit{oblique}.\n\\end{document}\n"},
      {"science", "pdflatex",
       "\\documentclass{article}\n\\usepackage{siunitx}\n\\usepackage{physics}\n"
       "\\begin{document}\n\\SI{9.81}{\\metre\\per\\second\\squared}, \\num{12345.678}, "
       "$\\dv{f}{x} = \\abs{x}$, $\\bra{\\psi}\\ket{\\phi}$.\n\\end{document}\n"},
      {"babel", "pdflatex",
       "\\documentclass{article}\n\\usepackage[T1]{fontenc}\n"
       "\\usepackage[ngerman,french]{babel}\n\\begin{document}\n"
       "Voil\u00e0 : \u00ab une citation \u00bb ; l'\u00e9t\u00e9.\n"
       "\\selectlanguage{ngerman}\nGr\u00fc\u00dfe aus M\u00fcnchen, \"`Anf\u00fchrungszeichen\"'.\n"
       "\\end{document}\n"},
  };
  std::vector<std::pair<std::string, ProjectFiles>> projects;
  for (const DocumentCase& c : cases) {
    projects.push_back({c.name, {{"main.tex", std::string("% !TEX program = ") + c.engine + "\n" +
                                                  c.body}}});
  }
  BuildLibrary lib(projects, "/usr/bin:/bin", json::object(), with_built_font_map());
  for (const DocumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    json reply = lib.build_and_wait(c.name);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["engine"], c.engine);
    EXPECT_EQ(reply["pdf"], true);
    for (const json& issue : reply["issues"]) {
      EXPECT_NE(issue["level"], "error") << issue.dump();
    }
  }
}

}  // namespace
}  // namespace quor_test
