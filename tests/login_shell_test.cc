// Every start of quor asks the user's login shell for PATH: login files that hang, read the
// terminal, print without end or leave a child holding the pipe must not hold up a command.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runner.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

TEST(LoginShell, QuorHelpIsNeverHeldUp) {
  struct Case {
    const char* shell;
    const char* profile;
    const char* leftover;  // a process of the login file that must be gone
  };
  // The first case is a plain login file: its time is what quor help costs on this machine now.
  const std::vector<Case> cases = {
      {"/bin/sh", "echo welcome\n", nullptr},
      {"/bin/bash", "echo welcome\nsleep 45.75\n", "sleep 45.75"},
      {"/bin/dash", "yes quor-login-endless\n", "yes quor-login-endless"},
      {"/bin/bash", "read line < /dev/tty\n", nullptr},
      {"/bin/dash", "sleep 45.25 &\n", "sleep 45.25"},
  };
  double plain = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shell) + ": " + c.profile);
    quor_test::TempDir home;
    std::ofstream(home.path / ".profile") << c.profile;
    Command command{QUOR_BIN,
                    {"help"},
                    {},
                    {{"HOME", home.path.string()},
                     {"SHELL", c.shell},
                     {"QUOR_HOME", (home.path / "data").string()},
                     {"PATH", "/usr/bin:/bin"}}};
    auto start = std::chrono::steady_clock::now();
    Result<RunOutput> ran = run_limited(command, start + std::chrono::seconds(120));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(ran.ok());
    EXPECT_TRUE(ran->success) << ran->output;
    if (&c == &cases.front()) plain = seconds;
    // The 3 s deadline on top of an ordinary run, with room for a busy machine, and still far
    // below the 45 s a login file that held quor up would cost.
    EXPECT_LT(seconds, plain + 30.0);
    if (c.leftover != nullptr) {
      EXPECT_FALSE(quor_test::process_running_in_home(c.leftover, home.path)) << c.leftover;
    }
  }
}

}  // namespace
}  // namespace quor
