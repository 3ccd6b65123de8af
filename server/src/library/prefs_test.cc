/*
 * Exercises the preference functions against real files in a temporary folder: the exact stored
 * text, the reading of malformed content, id checks, moves and concurrent updates. The write
 * functions return a std::error_code, which converts to false on success, so EXPECT_FALSE around a
 * write means that it worked.
 */
#include "library/prefs.h"

#include <stdlib.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;

TEST(ProjectPrefs, MissingFileAndEmptyWrite) {
  TempDir data;
  fs::path projects = data.path / "projects";
  ProjectPrefs prefs = read_project_prefs(projects, "paper");
  EXPECT_FALSE(prefs.engine);
  EXPECT_FALSE(prefs.entry);
  EXPECT_FALSE(write_project_prefs(projects, "paper", {}));
  // Neither the read nor the empty write may create the folder.
  EXPECT_FALSE(fs::exists(projects));
}

TEST(ProjectPrefs, FileFormatAndKeyOrder) {
  TempDir data;
  fs::create_directories(data.path / "projects");
  std::ofstream(data.path / "projects" / "paper.json") << R"({"engine": "lualatex"})";
  ProjectPrefs prefs = read_project_prefs(data.path / "projects", "paper");
  EXPECT_EQ(prefs.engine, "lualatex");
  EXPECT_FALSE(prefs.entry);

  prefs.entry = "main.tex";
  ASSERT_FALSE(write_project_prefs(data.path / "projects", "paper", prefs));
  // Compares the whole text, which fixes the two-space indent, the key order and the absence of a
  // final newline.
  EXPECT_EQ(read_text(data.path / "projects" / "paper.json"),
            "{\n  \"engine\": \"lualatex\",\n  \"entry\": \"main.tex\"\n}");

  // A write replaces both fields: the engine stored before disappears because this value has none.
  ASSERT_FALSE(write_project_prefs(data.path / "projects", "paper", {std::nullopt, "a.tex"}));
  EXPECT_EQ(read_text(data.path / "projects" / "paper.json"), "{\n  \"entry\": \"a.tex\"\n}");

  // Clearing the last field removes the file; no temporary file is left behind.
  ASSERT_FALSE(write_project_prefs(data.path / "projects", "paper", {}));
  EXPECT_TRUE(fs::is_empty(data.path / "projects"));
}

TEST(ProjectPrefs, MalformedFilesReadAsEmpty) {
  TempDir data;
  fs::create_directories(data.path / "projects");
  // In turn: cut-off JSON, a number as engine, a repeated key, text after the object, an array at
  // the top level, and a byte that is not valid UTF-8.
  for (const char* content :
       {"{", R"({"engine": 7})", R"({"engine":"a","engine":"b"})", R"({"entry":"a.tex"} x)",
        R"(["xelatex"])", "\xFF"}) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the read below.
    std::ofstream(data.path / "projects" / "p.json", std::ios::trunc) << content;
    ProjectPrefs prefs = read_project_prefs(data.path / "projects", "p");
    EXPECT_FALSE(prefs.engine) << content;
    EXPECT_FALSE(prefs.entry) << content;
  }
  // A null field and an unknown key are both accepted, and the entry beside them survives.
  std::ofstream(data.path / "projects" / "p.json", std::ios::trunc)
      << R"({"engine": null, "entry": "a.tex", "other": [1]})";
  EXPECT_EQ(read_project_prefs(data.path / "projects", "p").entry, "a.tex");
}

TEST(ProjectPrefs, IdsAreFileNamesAsTheyStand) {
  TempDir data;
  fs::path projects = data.path / "projects";
  for (const char* id : {"@thesis", "~article", "v1.2"}) {
    set_project_engine(projects, id, "xelatex");
    EXPECT_TRUE(fs::is_regular_file(projects / (std::string(id) + ".json"))) << id;
    EXPECT_EQ(read_project_prefs(projects, id).engine, "xelatex");
  }
  // Texts that are no project id never become a path.
  EXPECT_EQ(write_project_prefs(projects, std::string("a\0/../../x", 10), {"xelatex", {}}),
            std::errc::invalid_argument);
  // Joined unchecked, this id would name escape.json beside the projects folder, which is the path
  // tested next.
  EXPECT_EQ(write_project_prefs(projects, "../escape", {"xelatex", {}}),
            std::errc::invalid_argument);
  EXPECT_FALSE(fs::exists(data.path / "escape.json"));
}

TEST(ProjectPrefs, MoveReplacesAndIgnoresMissing) {
  TempDir data;
  fs::path projects = data.path / "projects";
  move_project_prefs(projects, "nothing", "other");
  EXPECT_FALSE(fs::exists(projects));

  set_project_engine(projects, "old", "pdflatex");
  set_project_engine(projects, "new", "lualatex");
  move_project_prefs(projects, "old", "new");
  EXPECT_FALSE(fs::exists(projects / "old.json"));
  // The engine that "old" had wins over the "lualatex" stored under "new".
  EXPECT_EQ(read_project_prefs(projects, "new").engine, "pdflatex");
}

// Each thread changes only its own field of the same file. Without one lock around read and write,
// the engine thread could read entry f298.tex, the other thread store f299.tex, and the engine
// thread then write f298.tex back.
TEST(ProjectPrefs, ConcurrentChangesKeepEveryField) {
  TempDir data;
  fs::path projects = data.path / "projects";
  constexpr int kRounds = 300;
  std::thread engines([&] {
    for (int i = 0; i < kRounds; ++i) set_project_engine(projects, "p", "e" + std::to_string(i));
  });
  std::thread entries([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_FALSE(update_project_prefs(projects, "p", [&](ProjectPrefs& prefs) {
        prefs.entry = "f" + std::to_string(i) + ".tex";
      }));
    }
  });
  engines.join();
  entries.join();
  ProjectPrefs prefs = read_project_prefs(projects, "p");
  // With 300 rounds the last values are e299 and f299.tex, whichever thread finishes first.
  EXPECT_EQ(prefs.engine, "e" + std::to_string(kRounds - 1));
  EXPECT_EQ(prefs.entry, "f" + std::to_string(kRounds - 1) + ".tex");
  // Only p.json may remain, so none of the 600 updates left a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(projects), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quor
