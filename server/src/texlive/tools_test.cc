#include "texlive/tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// The id of a process that has ended (and been reaped).
pid_t ended_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// What killed installs leave is removed by name and process id only: folders of processes that
// are gone, this user's, never a link, never another name, nothing followed inside.
TEST(InstallLeftovers, RemovesOnlyOwnFoldersOfEndedProcesses) {
  TempDir dir;
  fs::path temp = dir.path / "tmp";
  fs::path cases = dir.path / "data" / "case";
  fs::path outside = dir.path / "outside";
  write_text(outside / "keep.sty", "outside's own");
  std::string dead = std::to_string(ended_pid());
  std::string alive = std::to_string(getpid());
  const std::vector<std::string> removed = {"quor-tlmgr-" + dead + "-aB3dEf",
                                            "quor-tl-" + dead + "-x1Y2z3",
                                            "quor-engine-" + dead + "-luatex"};
  const std::vector<std::string> kept = {"quor-tl-" + alive + "-x1Y2z3", "quor-tl-" + dead,
                                         "quor-tl-" + dead + "x", "quor-tlx-" + dead + "-abc",
                                         "other-" + dead + "-abc"};
  for (const std::string& name : removed) {
    write_text(temp / name / "x" / "file.tar.xz", "partial");
    fs::create_symlink(outside, temp / name / "x" / "link");
  }
  for (const std::string& name : kept) write_text(temp / name / "f", "kept");
  fs::create_symlink(outside, temp / ("quor-tl-" + dead + "-linked"));
  write_text(cases / ("import-" + dead) / "texmf" / "a.sty", "a");
  fs::create_symlink(outside, cases / ("import-" + dead) / "out");
  write_text(cases / ("import-" + alive) / "a.sty", "a");
  write_text(cases / ("import-" + dead + "-x") / "a.sty", "a");
  write_text(cases / "queue.json", "{}");

  EXPECT_EQ(remove_install_leftovers(temp, cases), removed.size() + 1);
  for (const std::string& name : removed) EXPECT_FALSE(fs::exists(temp / name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(read_text(temp / name / "f"), "kept") << name;
  EXPECT_TRUE(fs::is_symlink(temp / ("quor-tl-" + dead + "-linked")));
  EXPECT_FALSE(fs::exists(cases / ("import-" + dead)));
  EXPECT_TRUE(fs::exists(cases / ("import-" + alive) / "a.sty"));
  EXPECT_TRUE(fs::exists(cases / ("import-" + dead + "-x") / "a.sty"));
  EXPECT_EQ(read_text(cases / "queue.json"), "{}");
  EXPECT_EQ(read_text(outside / "keep.sty"), "outside's own");
  // Missing folders are no failure.
  EXPECT_EQ(remove_install_leftovers(dir.path / "none", dir.path / "none"), 0u);
}

}  // namespace
}  // namespace quor
