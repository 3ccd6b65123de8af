#include "compile/confine.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::make_deep;
using quor_test::read_text;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::with_descriptor_limit;
using quor_test::write_text;

// Different paths never share a tree, however their separators fall; spellings of one path do.
TEST(ProjectVarTree, NamedByTheWholePath) {
  TempDir data;
  ScopedEnv data_variable{"QUOR_HOME", data.path.string()};
  struct Case {
    fs::path a, b;
    bool same;
  } cases[] = {
      {"/x/work/ab", "/x/worka/b", false},
      {"/x/work/ab", "/x/wor/kab", false},
      {"/x/a b", "/x/a/b", false},
      {"/x/work/ab", "/x/work/ab/", true},
      {"/x/./work//ab", "/x/work/ab", true},
  };
  for (const Case& c : cases) {
    fs::path a = project_var_tree(c.a);
    fs::path b = project_var_tree(c.b);
    EXPECT_EQ(a == b, c.same) << c.a << " " << c.b;
    EXPECT_EQ(a.parent_path(), data.path / "texmf-projects");
    EXPECT_EQ(a.filename().native().size(), 64u) << a;
  }
}

// The tree of a compile (the third folder of its write list).
fs::path tree_of(const fs::path& out, const fs::path& project) {
  return compile_confinement(out, project).write_beneath.at(2);
}

// A tree is handed only to the folder it was made for: a folder made anew at the same path, or
// a tree whose record is missing or of another kind, starts empty; the same folder keeps it.
TEST(ProjectVarTree, BoundToTheFolderNotThePath) {
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path project = dir.path / "p";
  const fs::path out = dir.path / "out";
  struct Case {
    const char* name;
    std::function<void(const fs::path& tree)> between;
    bool kept;
  } cases[] = {
      {"same folder", [](const fs::path&) {}, true},
      {"folder made anew",
       [&](const fs::path&) {
         fs::remove_all(project);
         fs::create_directories(project);
       },
       false},
      {"no record", [](const fs::path& tree) { fs::remove(tree.native() + ".project"); }, false},
      {"record of the former kind",
       [&](const fs::path& tree) { write_text(tree.native() + ".project", project.native()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(project);
    fs::path tree = tree_of(out, project);
    ASSERT_TRUE(fs::is_directory(tree));
    write_text(tree / "tex/latex/base/size10.clo", "planted");
    c.between(tree);
    EXPECT_EQ(tree_of(out, project), tree);
    EXPECT_TRUE(fs::is_directory(tree));
    EXPECT_EQ(fs::exists(tree / "tex/latex/base/size10.clo"), c.kept);
    fs::remove_all(project);
  }
}

// Start-up pruning removes the trees of folders that are gone, however deep, with few
// descriptors and without following the links inside; the tree of a folder still there stays.
TEST(ProjectVarTree, PruneRemovesDeepTreesOfGoneFolders) {
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path out = dir.path / "out";
  write_text(dir.path / "outside/keep.txt", "kept");
  fs::create_directories(dir.path / "gone");
  fs::create_directories(dir.path / "stays");
  const fs::path gone = tree_of(out, dir.path / "gone");
  const fs::path stays = tree_of(out, dir.path / "stays");
  write_text(stays / "fonts/kept.pk", "x");
  {
    UniqueFd tree(::open(gone.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd bottom = make_deep(tree.get(), "deep", 3000);
    ASSERT_TRUE(bottom);
    ASSERT_EQ(::symlinkat((dir.path / "outside").c_str(), bottom.get(), "out"), 0);
  }
  fs::create_directory_symlink(dir.path / "outside", gone / "luatex-cache");
  fs::remove_all(dir.path / "gone");

  UniqueFd base(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(with_descriptor_limit(base.get(), 256, [](int) { prune_project_var_trees(); }), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_FALSE(fs::exists(gone.native() + ".project"));
  EXPECT_EQ(read_text(dir.path / "outside/keep.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "outside"), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(stays / "fonts/kept.pk"));
  EXPECT_TRUE(fs::exists(stays.native() + ".project"));
}

}  // namespace
}  // namespace quor
