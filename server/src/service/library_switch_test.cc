#include "service/library_switch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

Reply post_library(AppState& state, const nlohmann::json& body) {
  Request request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  return handle_settings_library(state, request);
}

std::string code_of(const Reply& reply) { return nlohmann::json::parse(reply.body)["code"]; }

TEST(LibrarySwitch, BusyAndLockedLibrariesStay) {
  TempDir dir;
  ScopedEnv home("QUOR_HOME", (dir.path / "data").string());
  AppState state;
  state.library = dir.path / "library";
  state.settings_path = dir.path / "data" / "settings.json";
  // The data folder is there, as the service's start makes it: a switch is told from it by what
  // it is, and a data folder that cannot be opened refuses every switch.
  fs::create_directories(dir.path / "data");
  write_text(state.library / "p" / "main.tex", "x");
  auto inside = std::make_shared<Project>();
  inside->id = "p";
  inside->root = state.library / "p";
  state.registry.by_id["p"] = inside;
  auto outside = std::make_shared<Project>();
  outside->id = "@elsewhere";
  outside->root = dir.path / "elsewhere";
  outside->flags.running = true;
  state.registry.by_id["@elsewhere"] = outside;
  fs::path target = dir.path / "new";

  state.library_locked = true;
  Reply locked = post_library(state, {{"path", target.string()}, {"moveProjects", true}});
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(code_of(locked), "settings.libraryLocked");
  state.library_locked = false;

  // A compile in the library refuses the switch whether or not the projects move: a switch
  // away and back would drop the entry of the project under way.
  inside->flags.running = true;
  for (bool move : {true, false}) {
    Reply busy = post_library(state, {{"path", target.string()}, {"moveProjects", move}});
    EXPECT_EQ(busy.status, 409) << move;
    EXPECT_EQ(code_of(busy), "settings.libraryBusy") << move;
    EXPECT_TRUE(fs::exists(state.library / "p" / "main.tex"));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(state.settings_path));
    EXPECT_EQ(state.registry.by_id.count("p"), 1u);
  }

  // A compile outside the library does not block the switch.
  inside->flags.running = false;
  Reply moved = post_library(state, {{"path", target.string()}, {"moveProjects", true}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(nlohmann::json::parse(moved.body)["moved"], 1);
  EXPECT_TRUE(fs::exists(target / "p" / "main.tex"));
  EXPECT_EQ(state.registry.by_id.count("p"), 0u);
  EXPECT_EQ(state.registry.by_id.count("@elsewhere"), 1u);
}

TEST(LibrarySwitch, MoveOfMissingLibraryMovesNothing) {
  TempDir dir;
  LibraryMove move = move_library_task(dir.path / "gone", dir.path);
  EXPECT_EQ(move.moved, 0u);
  EXPECT_TRUE(move.left.empty());
}

}  // namespace
}  // namespace quor
