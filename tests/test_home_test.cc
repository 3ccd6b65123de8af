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

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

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
    std::string line = std::string(QUOR_TEST_HOME_BIN) + " /bin/sh -c '" + script + "'";
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
