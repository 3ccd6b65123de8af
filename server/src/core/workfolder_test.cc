#include "core/workfolder.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/datadir.h"
#include "core/pipechild.h"
#include "core/runner.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;

// What a program says of the folder it runs in: its path, its entries, its owner and mode.
constexpr const char* kDescribe = "pwd -P; ls -A; stat -c 'owner=%u mode=%a' .";

Command describe() {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", kDescribe};
  return command;
}

std::string run_described() {
  Result<RunOutput> run =
      run_limited(describe(), std::chrono::steady_clock::now() + std::chrono::minutes(2));
  if (!run) return "start failed: " + run.fail().message;
  return run->output;
}

std::string pipe_described() {
  Result<PipeChild> child = PipeChild::start(describe());
  if (!child) return "start failed: " + child.fail().message;
  std::string out, err;
  while (!child->out_done() || !child->err_done()) {
    if (child->pump(out, err, std::chrono::milliseconds(200), 4096)) break;
  }
  ChildExit exit;
  child->wait(exit);
  return out;
}

// A program started without a folder of its own works neither in the folder this process was
// started from nor in the temporary folder, which another user may fill, but in an empty folder
// of this user's alone, made for that run and gone after it: below the data folder once it is
// settled, else in the temporary folder under a name no one can guess.
TEST(RunFolder, EachProgramWorksInAnEmptyPrivateFolderOfItsRunThatGoesAfterIt) {
  TempDir dir;
  quor_test::PlantedFolders planted(dir.path);
  planted.plant("latex.ltx", "planted");
  struct Case {
    const char* name;
    std::function<std::string()> run;
  };
  const Case starts[] = {{"run_limited", run_described}, {"PipeChild", pipe_described}};
  const fs::path data = fs::path(std::getenv("QUOR_HOME"));
  for (bool settled : {false, true}) {
    if (settled) {
      ASSERT_FALSE(make_data_folder());
    }
    for (const Case& start : starts) {
      SCOPED_TRACE(std::string(start.name) + (settled ? ", data folder settled" : ""));
      const std::string said = start.run();
      const fs::path folder = said.substr(0, said.find('\n'));
      ASSERT_EQ(said, folder.string() + "\nowner=" + std::to_string(::geteuid()) + " mode=700\n");
      if (settled) {
        EXPECT_EQ(folder.parent_path(), fs::canonical(data) / "work");
      } else {
        EXPECT_EQ(folder.parent_path(), fs::canonical(planted.temp));
        EXPECT_TRUE(folder.filename().string().starts_with("quor-work-" + std::to_string(::getpid()) + "-"))
            << folder;
      }
      EXPECT_FALSE(fs::exists(folder)) << folder;
    }
  }
  // A program named by a relative path is the one this process's working folder holds.
  const fs::path tool = planted.working / "tool";
  std::ofstream(tool) << "#!/bin/sh\necho from-the-start-folder\n";
  fs::permissions(tool, fs::perms::owner_all);
  Command relative;
  relative.program = "./tool";
  Result<RunOutput> ran =
      run_limited(relative, std::chrono::steady_clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(ran) << ran.fail().message;
  EXPECT_EQ(ran->output, "from-the-start-folder\n");
}

// The folder a killed process left below the data folder goes at the next process's first run;
// a running process's stays, and so does what is not a run folder.
TEST(RunFolder, FoldersOfProcessesThatEndedGoAtTheFirstRun) {
  ASSERT_FALSE(make_data_folder());
  const fs::path work = fs::path(std::getenv("QUOR_HOME")) / "work";
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const fs::path left = work / (std::to_string(ended) + "-abcdef");
  const fs::path running = work / "1-abcdef";
  const fs::path other = work / "notes";
  for (const fs::path& folder : {left / "sub", running, other}) fs::create_directories(folder);
  ASSERT_NE(run_described().find("owner="), std::string::npos);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace quor
