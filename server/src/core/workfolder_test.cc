#include "core/workfolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/datadir.h"
#include "core/pipechild.h"
#include "core/runner.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;

// What a program says of the folder it runs in: its path, its entries, its owner and mode; then
// it leaves a file, a folder with a file in it, and a link to what it found in the temporary
// folder, which the folder's removal must not follow.
constexpr const char* kDescribe =
    "pwd -P; ls -A; stat -c 'owner=%u mode=%a' .; echo left > left.aux; mkdir -p sub/deeper; "
    "echo left > sub/deeper/left.log; ln -s \"$TMPDIR\" sub/tmp; ln -s \"$TMPDIR/latex.ltx\" ltx";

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
      // Nothing in it but Quor's mark.
      ASSERT_EQ(said, folder.string() + "\n" + std::string(kFolderMark) + "\nowner=" +
                          std::to_string(::geteuid()) + " mode=700\n");
      if (settled) {
        EXPECT_EQ(folder.parent_path(), fs::canonical(data) / "work");
      } else {
        EXPECT_EQ(folder.parent_path(), fs::canonical(planted.temp));
        EXPECT_TRUE(folder.filename().string().starts_with("quor-work-" + std::to_string(::getpid()) + "-"))
            << folder;
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
      EXPECT_EQ(quor_test::read_text(planted.temp / "latex.ltx"), "planted");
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

// Puts Quor's mark into `folder`, unlocked, as a killed process leaves it.
void leave_mark(const fs::path& folder) {
  std::ofstream(folder / std::string(kFolderMark)).flush();
  fs::permissions(folder / std::string(kFolderMark), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
}

// The folders that killed processes left below the data folder and in the temporary folder go at
// the next process's first run; a running process's stay, and so does what is not a run folder
// Quor made (another name, a link, another user's folder, a folder of the user's own named like a
// run folder but without Quor's mark).
TEST(RunFolder, FoldersOfProcessesThatEndedGoAtTheFirstRun) {
  TempDir dir;
  ASSERT_FALSE(make_data_folder());
  const fs::path work = fs::path(std::getenv("QUOR_HOME")) / "work";
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const std::string gone = std::to_string(ended);
  // A temporary folder this process has not made a run folder in yet.
  quor_test::PlantedFolders planted(dir.path);
  const fs::path outside = dir.path / "outside";
  fs::create_directories(outside / "kept");
  const std::vector<fs::path> removed = {work / (gone + "-abcdef"),
                                         planted.temp / ("quor-work-" + gone + "-abcdef")};
  const std::vector<fs::path> kept = {work / "1-abcdef",
                                      work / "notes",
                                      planted.temp / ("quor-work-1-abcdef"),
                                      planted.temp / ("quor-work-" + gone),
                                      planted.temp / ("quor-tl-" + gone + "-abcdef"),
                                      planted.temp / (gone + "-abcdef")};
  for (const fs::path& folder : removed) {
    fs::create_directories(folder / "sub");
    fs::create_directory_symlink(outside, folder / "sub" / "outside");
    leave_mark(folder);
  }
  for (const fs::path& folder : kept) fs::create_directories(folder);
  // The user's own folders that only their names make run folders.
  const std::vector<fs::path> notes = {planted.temp / ("quor-work-" + gone + "-notes"),
                                       work / (gone + "-notes")};
  for (const fs::path& folder : notes) {
    quor_test::write_text(folder / "thesis-notes.txt", "notes");
  }
  const fs::path linked = planted.temp / ("quor-work-" + gone + "-linked");
  fs::create_directory_symlink(outside, linked);
  std::optional<fs::path> others;  // another user's, where this test may make one
  if (::geteuid() == 0) {
    others = planted.temp / ("quor-work-" + gone + "-others");
    fs::create_directories(*others);
    ASSERT_EQ(::chown(others->c_str(), 65534, 65534), 0);
  }

  ASSERT_NE(run_described().find("owner="), std::string::npos);
  for (const fs::path& folder : removed) EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const fs::path& folder : kept) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  for (const fs::path& folder : notes) {
    EXPECT_EQ(quor_test::read_text(folder / "thesis-notes.txt"), "notes") << folder;
  }
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::is_directory(outside / "kept"));
  if (!others) GTEST_SKIP() << "another user's folder needs root to be made (chown)";
  EXPECT_TRUE(fs::is_directory(*others));
}

// A folder that a process killed between making it and putting its mark in place (its mark still
// under its first name, or not made at all) goes at the next sweep once it is old enough that no
// living maker is about to mark it. One that holds anything else, one made just now, and another
// user's stay.
TEST(RunFolder, AnEmptyFolderLeftWithoutItsMarkGoesOnceOld) {
  TempDir dir;
  const fs::path work = dir.path / "work";
  fs::create_directories(work);
  const auto old = fs::file_time_type::clock::now() - kUnmarkedFolderAge - std::chrono::minutes(1);
  auto made = [&](const std::string& name, const std::vector<std::string>& files, bool aged) {
    const fs::path folder = work / name;
    fs::create_directories(folder);
    for (const std::string& file : files) std::ofstream(folder / file).flush();
    if (aged) fs::last_write_time(folder, old);
    return folder;
  };
  const std::vector<fs::path> removed = {
      made("4194301-empty0", {}, true),
      made("4194301-mark00", {std::string(kFolderMark) + ".new-4194301-0"}, true)};
  const std::vector<fs::path> kept = {
      made("4194301-fresh0", {}, false),
      made("4194301-notes0", {"thesis-notes.txt"}, true),
      made("4194301-marks0", {std::string(kFolderMark) + ".new-4194301-0", "main.aux"}, true),
      made("notes", {}, true)};
  // A mark under its first name whose maker still holds its lock (about to put it in place).
  const fs::path held =
      made("4194301-held00", {std::string(kFolderMark) + ".new-4194301-1"}, false);
  UniqueFd held_mark(::open((held / (std::string(kFolderMark) + ".new-4194301-1")).c_str(),
                            O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(held_mark);
  ASSERT_EQ(::flock(held_mark.get(), LOCK_EX), 0);
  fs::last_write_time(held, old);
  std::optional<fs::path> others;  // another user's, where this test may make one
  if (::geteuid() == 0) {
    others = made("4194301-other0", {}, true);
    ASSERT_EQ(::chown(others->c_str(), 65534, 65534), 0);
  }

  UniqueFd opened(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  EXPECT_EQ(remove_leftover_folders(opened.get(), {{"", true}}), removed.size());
  for (const fs::path& folder : removed) EXPECT_FALSE(fs::exists(folder)) << folder;
  for (const fs::path& folder : kept) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_TRUE(fs::exists(held / (std::string(kFolderMark) + ".new-4194301-1")));
  EXPECT_TRUE(fs::exists(kept[1] / "thesis-notes.txt"));
  if (!others) GTEST_SKIP() << "another user's folder needs root to be made (chown)";
  EXPECT_TRUE(fs::is_directory(*others));
}

// In a child of the test: makes a run folder (as process `as`, when given), says "made <path>"
// (else "fail: ...") on `said` and holds the folder until a byte comes on `release` or it closes,
// then removes it and ends.
[[noreturn]] void hold_run_folder(int said, int release, pid_t as = 0) {
  auto say = [&](const std::string& text) { (void)!::write(said, text.data(), text.size()); };
  {
    RunFolder folder;
    if ((as != 0 && ::getpid() != as) || RunFolder::make(folder)) {
      say("fail: no run folder made as process " + std::to_string(::getpid()) + "\n");
      ::_exit(1);
    }
    say("made " + folder.path().string() + "\n");
    char byte;
    (void)!::read(release, &byte, 1);
  }
  ::_exit(0);
}

// The first line read from `fd`, which is then closed.
std::string said_line(int fd) {
  std::string line;
  char byte;
  while (::read(fd, &byte, 1) == 1 && byte != '\n') line += byte;
  ::close(fd);
  return line;
}

// A run folder in use by a process of another PID namespace (a container beside the host, another
// machine sharing the home), whose process id names no process here, stays: its maker holds its
// mark. Made by a process whose id in a new PID namespace is that of a process that ended here.
TEST(RunFolder, AFolderInUseInAnotherPidNamespaceStays) {
  ASSERT_FALSE(make_data_folder());
  const fs::path work = fs::path(std::getenv("QUOR_HOME")) / "work";
  fs::create_directories(work);
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  int said[2];
  int release[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(said[0]);
    ::close(release[1]);
    auto say = [&](const std::string& text) {
      (void)!::write(said[1], text.data(), text.size());
    };
    if (::unshare(CLONE_NEWPID) != 0) {
      say("skip: no new PID namespace here (" + std::string(std::strerror(errno)) + ")\n");
      ::_exit(0);
    }
    pid_t first = ::fork();  // process 1 of the new namespace
    if (first == 0) {
      // The next process of this namespace gets the id `ended`.
      const std::string last = std::to_string(ended - 1);
      int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, last.data(), last.size()) != static_cast<ssize_t>(last.size())) {
        say("skip: the namespace's next process id cannot be set (" +
            std::string(std::strerror(errno)) + ")\n");
        ::_exit(0);
      }
      ::close(fd);
      pid_t maker = ::fork();
      if (maker == 0) hold_run_folder(said[1], release[0], ended);
      int status = 0;
      ::waitpid(maker, &status, 0);
      ::_exit(0);
    }
    ::waitpid(first, nullptr, 0);
    ::_exit(0);
  }
  ::close(said[1]);
  ::close(release[0]);
  const std::string line = said_line(said[0]);
  auto end_child = [&] {
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
  };
  if (line.starts_with("skip: ")) {
    end_child();
    GTEST_SKIP() << line.substr(6);
  }
  if (!line.starts_with("made ")) {
    end_child();
    FAIL() << line;
  }
  const fs::path folder = line.substr(5);
  EXPECT_EQ(folder.parent_path(), fs::canonical(work));
  EXPECT_TRUE(folder.filename().string().starts_with(std::to_string(ended) + "-")) << folder;
  EXPECT_EQ(::kill(ended, 0), -1);  // no such process here

  UniqueFd dir(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_EQ(remove_leftover_folders(dir.get(), {{"", true}}), 0u);
  EXPECT_TRUE(fs::is_directory(folder));
  end_child();
  // Its maker removed it at its end.
  EXPECT_FALSE(fs::exists(folder));
}

// A run folder in use by another process of the user's stays while that process runs, whatever
// the id in its name tells: its maker holds its mark. Once the maker is killed the same folder is
// a leftover, and the sweep removes it.
TEST(RunFolder, AFolderInUseByAnotherProcessStaysUntilItsMakerIsGone) {
  ASSERT_FALSE(make_data_folder());
  const fs::path work = fs::path(std::getenv("QUOR_HOME")) / "work";
  fs::create_directories(work);
  int said[2];
  int release[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t parent = ::getpid();
  pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    quor_test::die_with_parent(parent);
    ::close(said[0]);
    ::close(release[1]);
    hold_run_folder(said[1], release[0]);
  }
  ::close(said[1]);
  ::close(release[0]);
  const std::string line = said_line(said[0]);
  auto end_maker = [&](int signal) {
    if (signal != 0) ::kill(maker, signal);
    ::close(release[1]);
    ::waitpid(maker, nullptr, 0);
  };
  if (!line.starts_with("made ")) {
    end_maker(0);
    FAIL() << line;
  }
  const fs::path folder = line.substr(5);
  EXPECT_EQ(folder.parent_path(), fs::canonical(work));
  UniqueFd dir(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  EXPECT_EQ(remove_leftover_folders(dir.get(), {{"", true}}), 0u);
  EXPECT_TRUE(fs::exists(folder / std::string(kFolderMark)));
  // Killed: the folder and its mark stay behind, no longer held.
  end_maker(SIGKILL);
  ASSERT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(remove_leftover_folders(dir.get(), {{"", true}}), 1u);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace quor
