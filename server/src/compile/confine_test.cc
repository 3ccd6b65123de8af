#include "compile/confine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::eventually;
using quor_test::HungMount;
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

// The tree a compile of the folder at `project` gets (the second folder of its write list), let go
// at once.
fs::path tree_of(const fs::path& out, const fs::path& project) {
  UniqueFd folder = open_project_folder(project);
  return compile_confinement(out, folder.get(), project).confinement.write_beneath.at(1);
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

// Pruning examines each tree's folder with the trees' folder unlocked. While one folder does not
// answer (on a FUSE mount whose server reads nothing), the pruning waits on it and another
// folder's tree is made, and a tree the pruning had listed is made anew for a new folder at its
// path; once the mount's server ends, the pruning finishes: it keeps the tree whose folder could
// not be examined and the one made anew, and removes the tree of a folder that is gone.
TEST(ProjectVarTree, AFolderThatDoesNotAnswerHoldsUpNoOtherTree) {
  if (!quor_test::enter_private_mount_namespace()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  const fs::path out = dir.path / "out";
  fs::create_directories(dir.path / "mnt");
  HungMount mount(dir.path / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE here (/dev/fuse or the mount is refused)";
  // The tree of a folder on the mount, with the record a compile there once wrote.
  const fs::path hung = dir.path / "mnt" / "project";
  const fs::path hung_tree = dir.path / "data" / "texmf-projects" / sha256_hex(hung.native());
  write_text(hung_tree / "fonts/kept.pk", "x");
  write_text(hung_tree.native() + ".project",
             R"({"path":")" + hung.native() + R"(","dev":1,"ino":1,"birth":null,"generation":null})");
  for (const char* name : {"gone", "remade", "other"}) fs::create_directories(dir.path / name);
  const fs::path gone = tree_of(out, dir.path / "gone");
  const fs::path remade = tree_of(out, dir.path / "remade");
  fs::remove_all(dir.path / "gone");
  fs::remove_all(dir.path / "remade");

  std::atomic<bool> pruned{false};
  std::thread pruning([&] {
    prune_project_var_trees();
    pruned = true;
  });
  EXPECT_TRUE(eventually([] { return quor_test::threads_waiting_on_fuse(::getpid()) == 1; }));
  // Meanwhile: a compile of another folder, and one of a folder made anew where "remade" was.
  // Without a hang each takes milliseconds; the bound only turns a hang into a failure.
  auto others = std::async(std::launch::async, [&] {
    fs::path other = tree_of(out, dir.path / "other");
    fs::create_directories(dir.path / "remade");
    write_text(tree_of(out, dir.path / "remade") / "fonts/new.pk", "x");
    return other;
  });
  EXPECT_EQ(others.wait_for(std::chrono::minutes(2)), std::future_status::ready)
      << "another folder's tree waited for the folder that does not answer";
  EXPECT_FALSE(pruned);

  mount.end_server();
  pruning.join();
  fs::path other = others.get();
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_TRUE(fs::exists(other.native() + ".project"));
  EXPECT_TRUE(fs::exists(hung_tree / "fonts/kept.pk"));
  EXPECT_TRUE(fs::exists(hung_tree.native() + ".project"));
  EXPECT_TRUE(fs::exists(remade / "fonts/new.pk"));
  EXPECT_TRUE(fs::exists(remade.native() + ".project"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(gone)));
  EXPECT_FALSE(fs::exists(gone.native() + ".project"));
  // Nothing set aside is left.
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path / "data" / "texmf-projects")) {
    EXPECT_EQ(entry.path().native().find(".gone-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace quor
