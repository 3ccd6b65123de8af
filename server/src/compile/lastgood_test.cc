// The last-good snapshot: which recorded sources are copied, the limits, and the swap.
#include "compile/lastgood.h"

#include <gtest/gtest.h>

#include "compile/confine.h"
#include "compile/diagnose.h"
#include "core/hash.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

TEST(RecordedInputs, OwnSourcesOnly) {
  fs::path root = "/home/u/thesis";
  std::string fls =
      "PWD /home/u/thesis\r\n"
      "INPUT ./thesis.tex\n"
      "INPUT /usr/share/texlive/texmf-dist/tex/latex/base/report.cls\n"
      "INPUT ./chapters/intro.tex\n"
      "INPUT /home/u/thesis/chapters/./more.tex  \n"
      "INPUT /home/u/thesisx/other.tex\n"
      "INPUT ../sibling/shared.tex\n"
      "INPUT chapters\\win.tex\n"
      "INPUT Main.TEX\n"
      "INPUT refs.bib\n"
      "INPUT ./thesis.tex\n"
      "INPUT pic.png\n"
      "OUTPUT thesis.aux\n"
      "INPUT \n"
      "INPUT style.sty\n"
      "INPUT .tex\n";
  EXPECT_EQ(recorded_inputs(fls, root),
            (std::vector<std::string>{"thesis.tex", "chapters/intro.tex", "chapters/more.tex",
                                      "chapters/win.tex", "refs.bib", "style.sty"}));
}

struct Snapshot : ::testing::Test {
  TempDir home;
  ScopedEnv quor_home{"QUOR_HOME", home.path.string()};
  fs::path project = home.path / "p";
  fs::path out = home.path / "out";

  void record(const std::vector<std::string>& inputs) {
    std::string fls;
    for (const std::string& input : inputs) fls += "INPUT " + input + "\n";
    write_text(out / "main.fls", fls);
  }
  bool copied(const std::string& rel) {
    return fs::exists(lastgood_dir(project) / (hash_str_hex(rel) + ".txt"));
  }
};

TEST_F(Snapshot, SizeLimitsAndEncodings) {
  const size_t mib = 1024 * 1024;
  write_text(project / "big.tex", std::string(mib + mib / 2, 'x'));
  std::vector<std::string> inputs{"big.tex"};
  for (int i = 0; i < 8; ++i) {
    std::string name = "part" + std::to_string(i) + ".tex";
    write_text(project / name, std::string(mib, 'a'));
    inputs.push_back(name);
  }
  write_text(project / "empty.tex", "");
  write_text(project / "ninth.tex", "z");
  write_text(project / "latin.bib", "caf\xe9");
  inputs.insert(inputs.end(), {"latin.bib", "ninth.tex", "empty.tex", "missing.tex"});
  record(inputs);
  save_last_good(project, "main.tex", out, "");
  EXPECT_FALSE(copied("big.tex"));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(copied("part" + std::to_string(i) + ".tex")) << i;
  EXPECT_FALSE(copied("latin.bib"));
  EXPECT_FALSE(copied("ninth.tex"));
  EXPECT_TRUE(copied("empty.tex"));
  EXPECT_EQ(read_text(lastgood_dir(project) / "layout.json"), "[]");
}

TEST_F(Snapshot, SmallerSourceStillFitsAfterALargeOne) {
  const size_t kib = 1024;
  std::vector<std::string> inputs;
  for (int i = 0; i < 7; ++i) {
    inputs.push_back("a" + std::to_string(i) + ".tex");
    write_text(project / inputs.back(), std::string(1024 * kib, 'a'));
  }
  inputs.push_back("half.tex");
  write_text(project / "half.tex", std::string(512 * kib, 'h'));  // 7.5 MiB so far
  inputs.push_back("full.tex");
  write_text(project / "full.tex", std::string(1024 * kib, 'f'));
  inputs.push_back("small.tex");
  write_text(project / "small.tex", std::string(400 * kib, 's'));
  record(inputs);
  save_last_good(project, "main.tex", out, "");
  EXPECT_FALSE(copied("full.tex"));
  EXPECT_TRUE(copied("small.tex"));
}

TEST_F(Snapshot, ReplacedWholeOrKept) {
  write_text(project / "main.tex", "v1\n");
  write_text(project / "old.tex", "gone later\n");
  record({"./main.tex", "old.tex"});
  save_last_good(project, "main.tex", out, "");
  EXPECT_EQ(read_last_good(project, "main.tex"), "v1\n");

  // No recorder file: the snapshot stays exactly as it was.
  fs::remove(out / "main.fls");
  write_text(project / "main.tex", "v2\n");
  save_last_good(project, "main.tex", out, "");
  EXPECT_EQ(read_last_good(project, "main.tex"), "v1\n");

  // The next snapshot replaces the folder: files no longer recorded are gone, and nothing is
  // left beside it.
  record({"main.tex"});
  save_last_good(project, "main.tex", out, "");
  EXPECT_EQ(read_last_good(project, "main.tex"), "v2\n");
  EXPECT_FALSE(read_last_good(project, "old.tex"));
  EXPECT_FALSE(fs::exists(lastgood_aside_dir(project)));
  size_t siblings = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(lastgood_dir(project).parent_path())) {
    ++siblings;
  }
  EXPECT_EQ(siblings, 1u);
}

TEST_F(Snapshot, SwapCutShortBetweenItsRenamesLosesNothing) {
  write_text(project / "main.tex", "good\n");
  record({"main.tex"});
  save_last_good(project, "main.tex", out, "");
  // As if the process ended right after the old snapshot was moved aside.
  fs::rename(lastgood_dir(project), lastgood_aside_dir(project));
  EXPECT_EQ(read_last_good(project, "main.tex"), "good\n");
  // The next attempt without a recorder file puts it back in place.
  fs::remove(out / "main.fls");
  save_last_good(project, "main.tex", out, "");
  EXPECT_TRUE(fs::is_directory(lastgood_dir(project)));
  EXPECT_EQ(read_last_good(project, "main.tex"), "good\n");
}

// The snapshot is kept under the folder's path, and serves only the folder it came from: not a
// folder made anew at that path (a fresh clone after `rm -rf`), not a snapshot kept before
// snapshots named their folder, while the folder compiled, wherever it is now, still finds it.
TEST_F(Snapshot, ServesOnlyTheFolderItCameFrom) {
  write_text(project / "main.tex", "compiled\n");
  record({"main.tex"});
  save_last_good(project, "main.tex", out, "");
  UniqueFd compiled = open_project_folder(project);
  ASSERT_TRUE(compiled);
  EXPECT_EQ(read_last_good(project, "main.tex"), "compiled\n");

  fs::rename(project, home.path / "aside");
  write_text(project / "main.tex", "never compiled\n");
  EXPECT_FALSE(open_last_good(project));
  EXPECT_FALSE(read_last_good(project, "main.tex"));
  EXPECT_EQ(read_last_good(project, "main.tex", compiled.get()), "compiled\n");
  // Nor does the new folder's compile that leaves no recorder file make it its own.
  fs::remove(out / "main.fls");
  save_last_good(project, "main.tex", out, "");
  EXPECT_FALSE(read_last_good(project, "main.tex"));

  // A snapshot without its record cannot be told from another folder's.
  fs::remove(lastgood_dir(project) / kLastGoodRecord);
  EXPECT_FALSE(read_last_good(project, "main.tex", compiled.get()));
  // The new folder's first success makes the snapshot its own.
  record({"main.tex"});
  save_last_good(project, "main.tex", out, "");
  EXPECT_EQ(read_last_good(project, "main.tex"), "never compiled\n");
  EXPECT_FALSE(read_last_good(project, "main.tex", compiled.get()));
}

}  // namespace
}  // namespace quor
