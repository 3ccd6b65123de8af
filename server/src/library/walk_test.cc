/*
 * Checks the walk against real temporary folders: which names are skipped, how links are treated,
 * and where the depth and count bounds take hold. Most tests build a small tree, run walk_sorted
 * and compare the rendered lines, so one expected list covers names, folder flags and order
 * together. The count test calls the walk directly because it needs a list that already holds
 * items.
 */
#include "library/walk.h"

#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "library/file_routes.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

// Sorting makes the result independent of the order in which the folder is read. With links_within
// left out, links are judged against root itself.
std::vector<TreeEntry> walk_sorted(const fs::path& root) {
  std::vector<TreeEntry> entries;
  walk_project_files(root, root, entries, 0);
  sort_tree_entries(entries);
  return entries;
}

// The trailing "/" makes the dir flag visible, so a folder wrongly reported as a file fails the
// comparison.
std::vector<std::string> render(const std::vector<TreeEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + (e.dir ? "/" : ""));
  return out;
}

TEST(Walk, EmptyFolderGivesNothing) {
  TempDir root;
  EXPECT_TRUE(walk_sorted(root.path).empty());
}

TEST(Walk, SkipsReservedNamesAtEveryDepthAndSortsFoldersFirst) {
  TempDir root;
  // "b/target" and ".quor-archived" are plain files here, which shows that skipping does not
  // depend on the type. "Target" and ".Git" differ from reserved names by case alone and must
  // appear.
  for (const char* p : {"main.tex", "A.tex", "a.tex", ".latexmkrc", "press", "Target/x.tex",
                        ".Git/config", "b/c.tex", "b/node_modules/pkg/index.js",
                        "b/.git/HEAD", "b/target", "ab/z.tex", "node_modules/x/y.tex",
                        ".quor/press/main.pdf", ".quor-archived", ".DS_Store", "sub/.DS_Store",
                        "target/release/x"}) {
    write_text(root.path / p, "x");
  }
  // Empty folders have no file to reveal them, so these two show that folders are items in their
  // own right.
  fs::create_directories(root.path / "a" / "b");
  EXPECT_EQ(render(walk_sorted(root.path)),
            (std::vector<std::string>{".Git/", "Target/", "a/", "a/b/", "ab/", "b/", "sub/",
                                      ".Git/config", ".latexmkrc", "A.tex", "Target/x.tex",
                                      "a.tex", "ab/z.tex", "b/c.tex", "main.tex"}));
}

// A save writes a temporary sibling before renaming it over the file; while it exists, neither
// the file tree nor its fingerprint may change.
TEST(Walk, SaveTemporariesAreNeverListed) {
  TempDir dir;
  write_text(dir.path / "main.tex", "x");
  write_text(dir.path / "sub" / "a.tex", "a");
  // Taken before the temporaries exist, to be compared once they do.
  std::string before = tree_fingerprint(dir.path);
  write_text(dir.path / (std::string(kSaveTempPrefix) + "12-0"), "partial");
  write_text(dir.path / "sub" / (std::string(kSaveTempPrefix) + "12-1"), "partial");
  EXPECT_EQ(render(walk_sorted(dir.path)), (std::vector<std::string>{"sub/", "main.tex", "sub/a.tex"}));
  EXPECT_EQ(tree_fingerprint(dir.path), before);
}

TEST(Walk, StopsAtDepthSeven) {
  TempDir root;
  fs::path deep = root.path;
  // Nine levels go past the bound. The root is read at depth 0 and d6 at depth 6, which lists d7;
  // the call for d7 has depth 7 and returns at once. That leaves seven items, with d8, d9 and the
  // file unseen.
  for (int i = 1; i <= 9; ++i) deep /= "d" + std::to_string(i);
  write_text(deep / "f.tex", "x");
  auto entries = walk_sorted(root.path);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries.back().path, "d1/d2/d3/d4/d5/d6/d7");
  EXPECT_TRUE(entries.back().dir);
}

TEST(Walk, LinksListedOnlyInsideAndNeverEntered) {
  TempDir outside;
  write_text(outside.path / "secret.tex", "x");
  TempDir root;
  write_text(root.path / "real" / "x.tex", "x");
  // "alias/" is listed as a folder, but "x.tex" appears under "real/" alone because links are not
  // entered.
  fs::create_directory_symlink(root.path / "real", root.path / "alias");
  fs::create_symlink(root.path / "real" / "x.tex", root.path / "x-link.tex");
  fs::create_directory_symlink(outside.path, root.path / "away");
  fs::create_symlink(outside.path / "secret.tex", root.path / "secret.tex");
  // The target does not exist, so realpath fails and the link is dropped.
  fs::create_symlink(root.path / "missing", root.path / "dangling");
  EXPECT_EQ(render(walk_sorted(root.path)),
            (std::vector<std::string>{"alias/", "real/", "real/x.tex", "x-link.tex"}));
}

TEST(Walk, CountThresholdBoundsDescentNotTheList) {
  TempDir root;
  write_text(root.path / "a.tex", "x");
  write_text(root.path / "sub" / "inner.tex", "x");
  std::vector<TreeEntry> filler(500, TreeEntry{"filler", false});

  // 500 items do not stop the walk; the root is read whole, but by then the list is past 500
  // and the sub-folder stays closed.
  std::vector<TreeEntry> entries = filler;
  // "sub" is appended before the walk tries to enter it, so the list holds at least 501 items by
  // then, whichever name is read first.
  walk_project_files(root.path, root.path, entries, 0);
  EXPECT_EQ(render({entries.begin() + 500, entries.end()}).size(), 2u);
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(),
                           [](const TreeEntry& e) { return e.path == "sub/inner.tex"; }));

  entries = filler;
  // One more item makes 501, which is over the limit before the root is opened, so nothing is
  // added.
  entries.push_back({"filler", false});
  walk_project_files(root.path, root.path, entries, 0);
  EXPECT_EQ(entries.size(), 501u);

  // A folder once opened is read to its end: 600 top-level files are all listed.
  TempDir wide;
  for (int i = 0; i < 600; ++i) write_text(wide.path / ("f" + std::to_string(i) + ".tex"), "x");
  entries.clear();
  walk_project_files(wide.path, wide.path, entries, 0);
  EXPECT_EQ(entries.size(), 600u);
}

// "/" sorts before letters, which puts "a/b" between "a" and "ab". Upper case sorts before lower
// case, so "A.tex" comes before "a.tex", yet folder "z" still precedes both.
TEST(SortTreeEntries, ByteOrderWithFoldersFirst) {
  std::vector<TreeEntry> entries = {{"main.tex", false}, {"ab", true}, {"a.tex", false},
                                    {"a/b", true},       {"b", true},  {"A.tex", false},
                                    {"a", true},         {"z", true}};
  sort_tree_entries(entries);
  EXPECT_EQ(render(entries), (std::vector<std::string>{"a/", "a/b/", "ab/", "b/", "z/", "A.tex",
                                                       "a.tex", "main.tex"}));
}

}  // namespace
}  // namespace quor
