// Tests run in folders of their own: never in the user's home, whose data folder the user's own
// service may hold locked, and the folders go when the program ends.
#include <pwd.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/datadir.h"
#include "inprocess_service.h"
#include "library/unpack_child.h"
#include "made_archives.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Set in the copy of this program that AProgramThatLeavesThroughExitRemovesItsFolders runs: it
// leaves through _exit, as the programs with an in-process service do.
constexpr const char* kLeaving = "QUOR_TEST_LEAVING";
[[maybe_unused]] ::testing::Environment* const kLeave =
    std::getenv(kLeaving) ? ::testing::AddGlobalTestEnvironment(new quor_test::LeaveAfterTests)
                          : nullptr;

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// What a program started by the test sees, and whether its folders exist once it has ended.
struct Seen {
  fs::path home, data, runtime;
};

void expect_own_folders(const Seen& seen, const std::string& who) {
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  fs::path real_home = fs::weakly_canonical(user->pw_dir);
  ASSERT_FALSE(seen.home.empty()) << who;
  ASSERT_FALSE(seen.data.empty()) << who;
  EXPECT_NE(fs::weakly_canonical(seen.home), real_home) << who;
  EXPECT_NE(fs::weakly_canonical(seen.data), real_home / ".quor") << who;
  EXPECT_EQ(seen.home.parent_path(), seen.data.parent_path()) << who;
  EXPECT_EQ(seen.runtime.parent_path(), seen.home.parent_path()) << who;
  EXPECT_TRUE(seen.home.parent_path().string().starts_with(
      fs::temp_directory_path().string()))
      << who << ": " << seen.home;
}

// Runs the shell command `line`, its output appended to `out`; its exit status, or -1 when it
// could not run or a signal ended it.
int shell_status(const std::string& line, std::string& out) {
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A lasting folder, as the one of an in-process service.
struct Lasting {
  quor_test::TempDir dir{"quor-lasting-"};
};

}  // namespace

TEST(TestHome, ProgramsAndScriptsRunInFoldersOfTheirOwn) {
  // This program itself.
  Seen self{env_or_empty("HOME"), env_or_empty("QUOR_HOME"), env_or_empty("XDG_RUNTIME_DIR")};
  expect_own_folders(self, "test program");
  EXPECT_TRUE(fs::is_directory(self.home));
  EXPECT_TRUE(fs::is_directory(self.data));
  struct stat runtime{};
  ASSERT_EQ(::stat(self.runtime.c_str(), &runtime), 0);
  EXPECT_EQ(runtime.st_mode & 0777, 0700u);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "TEXMFVAR"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }

  // A script run through the wrapper: folders of its own, not this program's, gone when it ends.
  auto wrapped = [](const std::string& script, std::string& out) {
    return shell_status(std::string(QUOR_TEST_HOME_BIN) + " /bin/sh -c '" + script + "'", out);
  };
  std::string out;
  ASSERT_EQ(wrapped("touch \"$HOME/made\" && printf \"%s\\n%s\\n%s\" \"$HOME\" "
                    "\"$QUOR_HOME\" \"$XDG_RUNTIME_DIR\"",
                    out),
            0)
      << out;
  size_t first = out.find('\n');
  size_t second = out.find('\n', first + 1);
  ASSERT_NE(second, std::string::npos) << out;
  Seen script{out.substr(0, first), out.substr(first + 1, second - first - 1),
              out.substr(second + 1)};
  expect_own_folders(script, "script");
  EXPECT_NE(script.home, self.home);
  EXPECT_FALSE(fs::exists(script.home.parent_path())) << "left behind: " << script.home;

  // The wrapper exits as its command did.
  std::string ignored;
  EXPECT_EQ(wrapped("exit 7", ignored), 7);
}

// What a program with an in-process service leaves to its end: its home, and a lasting folder
// whose data folder holds a tree an import set aside (its removal runs in the background). Runs
// only in the copy of this program that the test below starts.
TEST(Leaving, FoldersAndTreesOutliveTheTests) {
  if (!std::getenv(kLeaving)) GTEST_SKIP() << "runs in the copy that leaves through _exit";
  const fs::path& lasting = quor_test::lasting_service<Lasting>().dir.path;
  ::setenv("QUOR_HOME", (lasting / "data").c_str(), 1);
  // 16,384 folders deep in the tree before the work allowance refuses it.
  std::string bytes =
      quor_test::read_text(quor_test::made_archives() / "deep-folders-50-notex.tar.gz");
  fs::create_directories(lasting / "out");
  quor::Status unpacked =
      quor::unpack_upload(quor::UnpackKind::kProject, bytes, lasting / "upload", lasting / "out");
  EXPECT_FALSE(unpacked);
  EXPECT_TRUE(fs::is_directory(quor::data_dir() / "discard"));
}

// A test program removes every folder it made before it ends, also when it leaves through _exit
// with a removal still at work in the background: its copy, run with a temporary folder of its
// own, leaves that folder empty.
TEST(TestHome, AProgramThatLeavesThroughExitRemovesItsFolders) {
  // In memory where it can be: the removal of the copy's 16,384 folders runs at idle I/O
  // priority, and on a busy disk it took minutes; what is checked is only that none is left.
  quor_test::TempDir tmp("quor-tmpdir-", quor_test::memory_temp_parent());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string line = "TMPDIR='" + tmp.path.string() + "' " + kLeaving + "=1 '" +
                           self.string() + "' --gtest_filter=Leaving.* 2>&1";
  std::string out;
  ASSERT_EQ(shell_status(line, out), 0) << out;
  ASSERT_NE(out.find("[       OK ] Leaving.FoldersAndTreesOutliveTheTests"), std::string::npos)
      << out;
  std::string left;
  for (const auto& item : fs::directory_iterator(tmp.path)) {
    left += " " + item.path().filename().string();
  }
  EXPECT_EQ(left, "") << "left behind in " << tmp.path;
}
