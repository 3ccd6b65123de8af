/*
 * Checks the naming helpers and the mapping from recorder lines to packages, without running TeX
 * or the export itself. The name cases are plain path text, while the mapping test builds a small
 * tree in a temporary folder, because matching resolves links on the real file system.
 */
#include "texlive/project_snapshot.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

TEST(ProjectSnapshotNames, RecorderFileAndArchiveName) {
  struct Case {
    const char* entry;
    const char* recorder;
  };
  // An empty entry and one ending in "/" both have no last component, so each falls back to
  // "main".
  for (const Case& c : std::vector<Case>{{"main.tex", "main.fls"},
                                         {"chapters/thesis.tex", "thesis.fls"},
                                         {"a.b.tex", "a.b.fls"},
                                         {".tex", ".tex.fls"},
                                         {"noext", "noext.fls"},
                                         {"", "main.fls"},
                                         {"chapters/", "main.fls"}}) {
    EXPECT_EQ(recorder_file_name("/out/j1", c.entry), fs::path("/out/j1") / c.recorder) << c.entry;
  }
  EXPECT_EQ(project_snapshot_name("/lib/thesis-draft"), "thesis-draft");
  // The lone byte 0xFF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(project_snapshot_name("/lib/bad\xff"), "bad\xEF\xBF\xBD");
  EXPECT_EQ(project_snapshot_name("/"), "project");
}

// The recorder's INPUT lines as the engine writes them, matched against a tree that is reached
// through a link, beside a folder whose name only begins like the tree's.
TEST(ProjectSnapshotPackages, MapsRecordedInputsOfTheTreeToTheirPackages) {
  TempDir dir;
  fs::path real = dir.path / "real" / "texmf";
  write_text(real / "tex/zeta/zeta.sty", "z");
  write_text(real / "tex/alpha/alpha.sty", "a");
  write_text(dir.path / "real" / "texmf-other/tex/x.sty", "x");
  fs::create_symlink(dir.path / "real", dir.path / "linked");
  // The tree is passed by its linked path while most input lines use the real one, so they match
  // only if both sides are resolved.
  fs::path tree = dir.path / "linked" / "texmf";
  // "tex/gone.sty" has an owner but is never written to disk: its path cannot be resolved and must
  // still match as spelled. "other" must not appear in the result.
  FileOwners owners = {{"tex/zeta/zeta.sty", "zeta"},
                       {"tex/alpha/alpha.sty", "alpha"},
                       {"tex/gone.sty", "gone"},
                       {"x.sty", "other"}};
  std::string zeta = (real / "tex/zeta/zeta.sty").string();
  // Covers a repeated file, a CRLF ending, trailing blanks, a relative path, the sibling folder
  // and a system file; the last line is a bare "INPUT" with neither path nor newline.
  std::string recorder = "PWD /somewhere\n"
                         "INPUT " + zeta + "\n"
                         "INPUT " + zeta + "\r\n"
                         "INPUT " + (tree / "tex/alpha/alpha.sty").string() + "   \n"
                         "INPUT " + zeta + "\n"
                         "INPUT tex/alpha/alpha.sty\n"
                         "INPUT " + (real / "tex/gone.sty").string() + "\n"
                         "INPUT " + (dir.path / "real" / "texmf-other/tex/x.sty").string() + "\n"
                         "INPUT /usr/share/texlive/texmf-dist/tex/latex/base/article.cls\n"
                         "OUTPUT " + zeta + "\n"
                         "INPUT";
  EXPECT_EQ(recorded_packages(recorder, tree, owners),
            (std::set<std::string>{"alpha", "gone", "zeta"}));
  // A relative path and an absolute one outside the tree both drop out, which leaves an empty set.
  EXPECT_TRUE(recorded_packages("INPUT main.tex\nINPUT /usr/x.sty\n", tree, owners).empty());
}

}  // namespace
}  // namespace quor
