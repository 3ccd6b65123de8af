#include "texlive/install_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/toolenv.h"

namespace quor {
namespace {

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

}  // namespace
}  // namespace quor
