#include "texlive/install_routes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/toolenv.h"
#include "texlive/case_guard.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

std::string code_of(const std::variant<CaseBusy, Reply>& answer) {
  if (!std::holds_alternative<Reply>(answer)) return "admitted";
  return nlohmann::json::parse(std::get<Reply>(answer).body)["code"];
}

TEST(CaseGuard, RefusesTheUsersOwnTexAndASecondOperation) {
  AppState state;
  ToolEnv own;
  set_tool_env(own);
  EXPECT_EQ(code_of(case_guard(state)), "case.unmanaged");
  EXPECT_FALSE(state.case_busy);
  ToolEnv managed;
  managed.managed = true;
  set_tool_env(managed);
  {
    auto first = case_guard(state);
    EXPECT_EQ(code_of(first), "admitted");
    EXPECT_TRUE(state.case_busy);
    EXPECT_EQ(code_of(case_guard(state)), "case.busy");
    set_tool_env(own);
    EXPECT_EQ(code_of(case_guard(state)), "case.unmanaged");
    set_tool_env(managed);
  }
  EXPECT_FALSE(state.case_busy);
  // An exception out of the guarded work releases the flag as well.
  try {
    auto held = case_guard(state);
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.case_busy);
  EXPECT_EQ(code_of(case_guard(state)), "admitted");
}

// The lock file opens for this user alone, also when it was made open to others before: no other
// user can open it and hold its lock against every install.
TEST(CaseLock, TheLockFileIsThisUsersAlone) {
  const fs::path lock = case_lock_path();
  fs::create_directories(lock.parent_path());
  { std::ofstream made(lock); }
  fs::permissions(lock, fs::perms(0644));
  EXPECT_TRUE(try_case_lock());
  EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// A process forked while the lock is held (the keeper of a tool run on another thread, say)
// holds a copy of its descriptor for as long as it lives; the lock is free all the same as soon
// as its holder goes.
TEST(CaseLock, FreeWhenTheHolderGoesWhileAForkedCopyLives) {
  AppState state;
  std::optional<CaseBusy> busy = claim_case_busy(state);
  ASSERT_TRUE(busy);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[1]);
    char byte;
    while (::read(pipe_fds[0], &byte, 1) < 0) {
    }
    _exit(0);
  }
  ::close(pipe_fds[0]);
  busy.reset();
  EXPECT_TRUE(try_case_lock());
  EXPECT_TRUE(claim_case_busy(state));
  ::close(pipe_fds[1]);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace quor
