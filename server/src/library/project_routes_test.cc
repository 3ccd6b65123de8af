/*
 * Exercises the stored project preferences and the rename request against real temporary folders.
 * The preference tests write through set_entry_preference and set_project_engine and read back
 * with read_project_prefs, so they check what was stored as well as what was returned. The rename
 * test calls the handler directly with a hand-built request and an AppState whose registry holds
 * one project.
 */
#include "library/project_routes.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;

TEST(SetEntryPreference, KeepsTheEngineAndClears) {
  TempDir dir;
  // The engine is stored first so that the entry change below has another member to preserve.
  set_project_engine(dir.path, "p", "lualatex");
  Result<ProjectPrefs> set = set_entry_preference(dir.path, "p", "ch/a.tex");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->engine, "lualatex");
  EXPECT_EQ(set->entry, "ch/a.tex");
  EXPECT_EQ(read_project_prefs(dir.path, "p").entry, "ch/a.tex");

  Result<ProjectPrefs> cleared = set_entry_preference(dir.path, "p", std::nullopt);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(cleared->entry);
  EXPECT_EQ(read_project_prefs(dir.path, "p").engine, "lualatex");

  // A preferences folder that cannot be created (a file is in the way).
  fs::path blocked = dir.path / "file";
  { std::ofstream(blocked) << "x"; }
  // A regular file as the parent makes folder creation fail even for root, whom permission bits
  // would not stop.
  Result<ProjectPrefs> failed = set_entry_preference(blocked / "projects", "p", "a.tex");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.fail().code, "entry.save");
  EXPECT_EQ(failed.fail().message,
            "保存主文件设置失败：" + failed.fail().params["detail"].get<std::string>());
}

// Entry and engine changes racing on one project must both survive: each is a read-modify-write
// of the same file.
TEST(SetEntryPreference, ConcurrentEngineChangesAreNotLost) {
  TempDir dir;
  for (int round = 0; round < 20; ++round) {
    // A fresh id for each round, so values left by an earlier round cannot hide a lost write.
    std::string id = "p" + std::to_string(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is copied because the loop changes it; the rest may be captured by reference because
      // the threads are joined before it goes out of scope.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Threads 0 and 2 write the entry, 1 and 3 the engine, each the same value every time.
          // The order of the writes therefore does not matter, and a value missing at the end
          // means a stale read was written back.
          if (t % 2 == 0) {
            ASSERT_TRUE(set_entry_preference(dir.path, id, "main.tex").ok());
          } else {
            set_project_engine(dir.path, id, "xelatex");
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    ProjectPrefs prefs = read_project_prefs(dir.path, id);
    EXPECT_EQ(prefs.engine, "xelatex") << id;
    EXPECT_EQ(prefs.entry, "main.tex") << id;
  }
}

// A rename while the project compiles is refused and changes nothing; once the compile is over
// the same request goes through and drops the registry entry of the old id.
TEST(ProjectRename, WaitsForTheCompile) {
  TempDir dir;
  AppState state;
  state.library = dir.path / "library";
  state.projects_path = dir.path / "projects";
  state.history_path = dir.path / "history";
  fs::create_directories(state.library / "p");
  auto project = std::make_shared<Project>();
  project->id = "p";
  project->root = state.library / "p";
  project->build_dir = dir.path / "press" / "p";
  project->flags.running = true;
  state.registry.by_id["p"] = project;

  Request request;
  request.method = "POST";
  request.path_params = {{"id", "p"}};
  request.headers = {{"Content-Type", "application/json"}};
  request.body = R"({"name": "q"})";
  Reply busy = handle_project_rename(state, request);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(nlohmann::json::parse(busy.body),
            (nlohmann::json{{"code", "rename.busy"},
                            {"message", "正在编译，稍后再改名"},
                            {"params", nlohmann::json::object()}}));
  EXPECT_TRUE(fs::is_directory(state.library / "p"));

  // Only this flag changes between the two calls, so the different answer comes from it alone.
  project->flags.running = false;
  Reply renamed = handle_project_rename(state, request);
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(nlohmann::json::parse(renamed.body), (nlohmann::json{{"id", "q"}}));
  EXPECT_TRUE(fs::is_directory(state.library / "q"));
  EXPECT_EQ(state.registry.by_id.count("p"), 0u);
}

}  // namespace
}  // namespace quor
