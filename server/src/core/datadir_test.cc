#include "core/datadir.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

// One environment variable for a child: a value, or none to unset it.
struct EnvVar {
  const char* name;
  std::optional<std::string> value;
};

struct ChildResult {
  std::string out;  // what the function returned
  std::string err;  // what the child wrote to standard error
};

// Runs `fn` in a forked child with the given environment, so that the environment and the
// once-per-process migration start afresh for every case and never touch this process.
ChildResult run_in_child(const std::vector<EnvVar>& env, const std::function<std::string()>& fn) {
  TempDir dir;
  fs::path err_path = dir.path / "stderr";
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, STDERR_FILENO);
    for (const EnvVar& v : env) {
      if (v.value) {
        ::setenv(v.name, v.value->c_str(), 1);
      } else {
        ::unsetenv(v.name);
      }
    }
    std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(pipefd[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipefd[1]);
  ChildResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  result.err = read_text(err_path);
  return result;
}

std::string locations() {
  std::optional<fs::path> home = home_dir();
  return data_dir().string() + "|" + default_library().string() + "|" +
         (home ? home->string() : "<none>");
}

TEST(DataDir, FromTheEnvironment) {
  TempDir home;  // the branch through HOME may run the migration: give it an empty home
  const std::string h = home.path.string();
  struct Case {
    const char* name;
    std::vector<EnvVar> env;
    std::string expected;  // data_dir|default_library|home_dir
  };
  const Case cases[] = {
      {"QUOR_HOME wins over HOME", {{"QUOR_HOME", "/q/data"}, {"HOME", h}},
       "/q/data|/q/data/quires|" + h},
      {"QUOR_HOME taken as given", {{"QUOR_HOME", "rel/d/"}, {"HOME", std::nullopt}},
       "rel/d/|rel/d/quires|<none>"},
      {"empty QUOR_HOME", {{"QUOR_HOME", ""}, {"HOME", h}}, "|quires|" + h},
      {"HOME only", {{"QUOR_HOME", std::nullopt}, {"HOME", h}},
       h + "/.quor|" + h + "/Documents/Quor|" + h},
      {"empty HOME", {{"QUOR_HOME", std::nullopt}, {"HOME", ""}}, ".quor|.quor/quires|<none>"},
      {"no HOME", {{"QUOR_HOME", std::nullopt}, {"HOME", std::nullopt}},
       ".quor|.quor/quires|<none>"},
  };
  for (const Case& c : cases) {
    ChildResult r = run_in_child(c.env, locations);
    EXPECT_EQ(r.out, c.expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

class LegacyMoveTest : public ::testing::Test {
 protected:
  void make_dir(const fs::path& rel) { fs::create_directories(home.path / rel); }
  void make_file(const fs::path& rel, const std::string& text) { write_text(home.path / rel, text); }
  bool exists(const fs::path& rel) { return fs::exists(home.path / rel); }
  std::string read(const fs::path& rel) { return read_text(home.path / rel); }
  ChildResult run_data_dir() {
    return run_in_child({{"QUOR_HOME", std::nullopt}, {"HOME", home.path.string()}},
                        [] { return data_dir().string(); });
  }
  std::string moved_line(const std::string& from, const std::string& to) {
    return "  已从旧名目录 " + (home.path / from).string() + " 搬到 " +
           (home.path / to).string() + "\n";
  }

  TempDir home;
};

TEST_F(LegacyMoveTest, BothFoldersMove) {
  make_file(".vorn/settings.json", "{}");
  make_file("Documents/Vorn/paper/main.tex", "x");
  ChildResult r = run_data_dir();
  EXPECT_EQ(r.out, (home.path / ".quor").string());
  EXPECT_EQ(read(".quor/settings.json"), "{}");
  EXPECT_EQ(read("Documents/Quor/paper/main.tex"), "x");
  EXPECT_FALSE(exists(".vorn"));
  EXPECT_FALSE(exists("Documents/Vorn"));
  EXPECT_EQ(r.err, moved_line(".vorn", ".quor") + moved_line("Documents/Vorn", "Documents/Quor"));
}

TEST_F(LegacyMoveTest, NothingMovesOntoAnExistingFolderOrFromAFile) {
  make_file(".vorn/old", "old");
  make_file(".quor/new", "new");
  make_file("Documents/Vorn", "a regular file");
  ChildResult r = run_data_dir();
  EXPECT_EQ(read(".vorn/old"), "old");
  EXPECT_EQ(read(".quor/new"), "new");
  EXPECT_FALSE(exists(".quor/old"));
  EXPECT_FALSE(exists("Documents/Quor"));
  EXPECT_EQ(r.err, "");
}

TEST_F(LegacyMoveTest, SecondMoveIsTriedWhenTheFirstIsNot) {
  make_file(".quor/new", "new");
  make_dir(".vorn");
  make_dir("Documents/Vorn/p");
  ChildResult r = run_data_dir();
  EXPECT_TRUE(exists(".vorn"));
  EXPECT_TRUE(exists("Documents/Quor/p"));
  EXPECT_EQ(r.err, moved_line("Documents/Vorn", "Documents/Quor"));
}

TEST_F(LegacyMoveTest, SymbolicLinkToAFolderIsFollowed) {
  make_dir("elsewhere/data");
  make_file("elsewhere/data/s", "s");
  fs::create_directory_symlink(home.path / "elsewhere/data", home.path / ".vorn");
  run_data_dir();
  EXPECT_EQ(read(".quor/s"), "s");
}

TEST_F(LegacyMoveTest, NotWithQuorHome) {
  make_dir(".vorn");
  ChildResult r = run_in_child({{"QUOR_HOME", (home.path / "d").string()},
                                {"HOME", home.path.string()}},
                               [] { return data_dir().string() + default_library().string(); });
  EXPECT_TRUE(exists(".vorn"));
  EXPECT_FALSE(exists(".quor"));
  EXPECT_EQ(r.err, "");
}

TEST_F(LegacyMoveTest, OncePerProcessAndConcurrentCallersWait) {
  make_dir(".vorn");
  const fs::path h = home.path;
  ChildResult r = run_in_child({{"QUOR_HOME", std::nullopt}, {"HOME", h.string()}}, [h] {
    // Every caller returns only after the move: the folder it names exists by then.
    std::vector<std::thread> threads;
    std::vector<int> saw(8, 0);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] { saw[i] = fs::is_directory(data_dir()) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    // A former folder that appears later is left alone by later calls.
    fs::create_directory(h / "Documents");
    fs::create_directory(h / "Documents" / "Vorn");
    data_dir();
    std::string out;
    for (int s : saw) out += std::to_string(s);
    return out;
  });
  EXPECT_EQ(r.out, "11111111");
  EXPECT_TRUE(exists("Documents/Vorn"));
  EXPECT_FALSE(exists("Documents/Quor"));
  EXPECT_EQ(r.err, moved_line(".vorn", ".quor"));
}


// The group rule reads every account: one whose entry is longer than the first buffer (a
// 20,000-byte comment) stands before an account whose primary group is the folder's group, and
// the group, which has that member besides its owner, still does not pass. Played in a child with
// its own /etc/passwd, bound over the real one in a mount namespace of its own.
TEST(DataDir, TheGroupRuleReadsEveryAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string accounts = read_text("/etc/passwd");
  TempDir dir;
  for (bool long_entry : {false, true}) {
    SCOPED_TRACE(long_entry ? "after a long entry" : "alone");
    const fs::path file = dir.path / "passwd";
    write_text(file, accounts + (long_entry ? "long:x:4343:4343:" + std::string(20000, 'x') +
                                                  ":/nonexistent:/bin/false\n"
                                            : "") +
                         "intruder:x:4344:0::/nonexistent:/bin/false\n");
    pid_t child = ::fork();
    if (child == 0) {
      // Exit 3: group 0 has other members here already; the case says nothing.
      if (!group_is_owners_alone(0, 0)) _exit(3);
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        _exit(4);
      }
      _exit(group_is_owners_alone(0, 0) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "group 0 has other members on this machine";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the group passed; 4: no mount namespace";
  }
}

// Whether a library candidate overlaps the data folder, for candidates around this program's
// data folder. The candidate's links are resolved first, but the resolution leaves a link behind a
// folder that is not there yet and a ".." ("missing/../link" is only shortened to "link"): the
// walk then meets the link itself, which counts as overlapping whatever it leads to (making the
// library there would follow it). A folder not made yet, or a file in the way, is no overlap.
TEST(DataDir, LibraryOverlapsTheDataFolder) {
  const fs::path data = data_dir();
  ASSERT_TRUE(fs::is_directory(data)) << data;
  TempDir dir;
  fs::create_symlink(data, dir.path / "to-data");
  fs::create_symlink(data.parent_path(), dir.path / "to-holder");
  fs::create_directory(dir.path / "elsewhere");
  fs::create_symlink(dir.path / "elsewhere", dir.path / "to-elsewhere");
  write_text(dir.path / "file", "x");
  struct Case {
    fs::path candidate;
    bool overlaps;
  };
  const Case cases[] = {
      {data, true},
      {data / "quires", false},
      {data / "other", true},
      {dir.path / "to-data", true},
      {dir.path / "missing/../to-data", true},
      {dir.path / "missing/../to-data/quires", true},
      {dir.path / "missing/../to-holder", true},
      {dir.path / "missing/../to-elsewhere", true},
      {dir.path / "missing/../to-elsewhere/library", true},
      {dir.path / "elsewhere", false},
      {dir.path / "new", false},
      {dir.path / "missing/../new", false},
      {dir.path / "new/library", false},
      {dir.path / "file/library", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(library_overlaps_data_folder(c.candidate), c.overlaps) << c.candidate;
  }
}

}  // namespace
}  // namespace quor
