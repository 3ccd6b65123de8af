#include "texlive/detect.h"

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

MissingInputs detect_in(const fs::path& project, std::string_view log, bool ok) {
  return detect_missing_inputs(project, "main.tex", project / "out", log, ok, "pdflatex");
}

TEST(DetectMissingInputs, FileMessagesOfAFailedBuild) {
  TempDir dir;
  ToolEnv env;
  env.path = "/usr/bin:/bin";
  set_tool_env(env);
  // "File `" broken after exactly 79 characters joins; after 78 it does not.
  std::string head79 = std::string(79 - 10, 'x') + " File `bus";
  std::string head78 = std::string(78 - 10, 'x') + " File `abc";
  struct Case {
    const char* what;
    std::string log;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"wrapped file message", head79 + "\nsproofs.sty' not found.\n",
       {"bussproofs.sty"}},
      {"78 characters", head78 + "\ndef.sty' not found.\n", {}},
      {"font definition then NFSS", "No file T1xyz.fd.\nNo file T1abc.fd.\n"
                                    "! This NFSS system isn't set up properly.\n",
       {"t1abc.fd"}},
      {"NFSS alone", "! This NFSS system isn't set up properly.\n", {}},
      {"converted graphic", "File `fig-eps-converted-to.pdf' not found\n", {}},
      {"pdfTeX fonts",
       "!pdfTeX error: pdflatex (file ecrm1000): Font ecrm1000 at 600 not found\n"
       "!pdfTeX error: x (file tcrm1000): Font tcrm1000 at 600 not found\n"
       "!pdfTeX error: x (file y): Font ec-rm1000 at 600 not found\n"
       "!pdfTeX error: x (file y): Font ecrm at 600 not found\n",
       {"cm-super-t1.map", "cm-super-ts1.map", "ec-rm1000.pfb", "ecrm.pfb"}},
      {"TFM values", "! Font \\x=cmr10 at 1pt not loadable: Metric (TFM) file not found.\n"
                     "! Font \\y=\"Foo\" not loadable: Metric (TFM) file not found.\n"
                     "! Font \\z=[/a/b/Bar.otf] not loadable: Metric (TFM) file not found.\n",
       {"cmr10.tfm", "Bar.otf"}},
      {"stems", "File `foo.sty' not found\nI can't find file `foo'.\n"
                "I can't find file `bar'.\nFile `bar.cls' not found\nFile `bar.sty' not found\n",
       {"foo.sty", "bar.cls", "bar.sty"}},
      {"bad names", "File `a b.sty' not found\nFile `.x.sty' not found\nFile `" +
                        std::string(129, 'a') + "' not found\nFile `é.sty' not found\n",
       {}},
      {"styles", "I couldn't open style file plainnat\nI couldn't open style file plainnat.bst\n",
       {"plainnat.bst"}},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_in(dir.path, c.log, false).files, c.files) << c.what;
}

TEST(DetectMissingInputs, SuccessfulBuildKeepsOnlyStylesHintsAndProjectFiles) {
  TempDir dir;
  write_text(dir.path / "data" / "refs.bib", "");
  write_text(dir.path / "a" / "b" / "plainnat.bst", "");
  std::string log = "No file foo.sty.\nI couldn't open style file plainnat\n"
                    "kpathsea: Running mktextfm; kpathsea library can find this font: ptmr8r..\n"
                    "Could not open TFM/OFM file \"/x/y/foo\"\n";
  MissingInputs found = detect_in(dir.path, log, true);
  EXPECT_TRUE(found.files.empty());
  EXPECT_EQ(found.hints, (std::vector<std::string>{"ptmr8r", "foo.tfm"}));
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(found.items[0].projectPath, "a/b/plainnat.bst");
  EXPECT_EQ(found.items[0].lookup, LookupState::Project);
  EXPECT_TRUE(found.compat.empty());

  MissingInputs failed = detect_in(dir.path, "File `refs.bib' not found\nNo file Foo.sty.\n"
                                             "No file foo.STY.\n", false);
  EXPECT_EQ(failed.hints, (std::vector<std::string>{"Foo.sty"}));
  ASSERT_EQ(failed.items.size(), 1u);
  EXPECT_EQ(failed.items[0].projectPath, "data/refs.bib");
}

TEST(DetectMissingInputs, GhostscriptEntryForConvertedGraphics) {
  TempDir dir;
  ToolEnv env;
  env.path = (dir.path / "nogs").string();
  set_tool_env(env);
  if (find_ghostscript()) GTEST_SKIP() << "a fixed Ghostscript path exists";
  MissingInputs found = detect_in(dir.path, "File `fig-eps-converted-to.pdf' not found\n", false);
  EXPECT_TRUE(found.files.empty());
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(found.items[0].file, "ghostscript");
  EXPECT_EQ(found.items[0].neededBy, std::vector<std::string>{"fig.eps"});
  MissingInputs marked =
      detect_in(dir.path, "quor-rungs: ghostscript not found: './img/a.eps'\n", false);
  ASSERT_EQ(marked.items.size(), 1u);
  EXPECT_EQ(marked.items[0].neededBy, std::vector<std::string>{"img/a.eps"});
}

TEST(MatchProjectFile, ShallowestThenShortestThenFirst) {
  struct Case {
    std::vector<std::string> files;
    const char* name;
    std::optional<std::string> match;
  };
  const Case cases[] = {
      {{"img/logo.png", "logo.png"}, "logo.png", "logo.png"},
      {{"a/b/x.sty", "c/x.sty"}, "x.sty", "c/x.sty"},
      {{"ab/x.sty", "c/x.sty"}, "x.sty", "c/x.sty"},
      {{"main.tex"}, "main", "main.tex"},
      {{"main.cls.tex"}, "main.cls", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_project_file(c.files, c.name), c.match) << c.name;
}

TEST(EpsSourceName, ConvertedCopiesOnly) {
  EXPECT_EQ(eps_source_name("fig-eps-converted-to.pdf"), "fig.eps");
  EXPECT_EQ(eps_source_name("a-ps-converted-to.pdf"), "a.ps");
  EXPECT_EQ(eps_source_name("-eps-converted-to.pdf"), std::nullopt);
  EXPECT_EQ(eps_source_name("fig.pdf"), std::nullopt);
}

}  // namespace
}  // namespace quor
