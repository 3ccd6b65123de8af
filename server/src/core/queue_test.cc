/*
 * Checks the install queue and the file index cache, partly through a table of cases and partly
 * through the exact text left on disk. The table runs queue_add_missing on maps built in place and
 * touches no file. The two save tests start from a path whose folder the test does not make, save,
 * compare the bytes, load them back and list the folder for leftovers.
 */
#include "core/queue.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/file_index.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;
using NameMap = std::map<std::string, std::vector<std::string>>;

TEST(QueueAddMissing, AddsProjectsOnceAndStopsAtTheLimit) {
  struct Case {
    const char* what;
    NameMap before;
    std::vector<std::string> names;
    std::optional<std::string> project;
    bool changed;
    NameMap after;
  };
  NameMap full;
  // The names n1000 to n1499 make exactly 500 entries, the count at which a new name is refused.
  for (int i = 0; i < 500; ++i) full["n" + std::to_string(1000 + i)] = {};
  NameMap full_after = full;
  full_after["n1000"] = {"p"};
  const Case cases[] = {
      {"two new names", {}, {"a.sty", "b.sty"}, "p", true, {{"a.sty", {"p"}}, {"b.sty", {"p"}}}},
      {"same again", {{"a.sty", {"p"}}}, {"a.sty"}, "p", false, {{"a.sty", {"p"}}}},
      {"second project appended", {{"a.sty", {"p"}}}, {"a.sty"}, "q", true,
       {{"a.sty", {"p", "q"}}}},
      {"no project", {}, {"a.sty"}, std::nullopt, true, {{"a.sty", {}}}},
      {"queued, no project", {{"a.sty", {}}}, {"a.sty"}, std::nullopt, false, {{"a.sty", {}}}},
      // The new name stops the call: the queued name after it does not get the project.
      {"full map", full, {"n1000", "new", "n1001"}, "p", true, full_after},
  };
  for (const Case& c : cases) {
    // The cases are const and the call edits its map in place, so each case works on a copy.
    NameMap map = c.before;
    EXPECT_EQ(queue_add_missing(map, c.names, c.project), c.changed) << c.what;
    EXPECT_EQ(map, c.after) << c.what;
  }
}

TEST(QueueSave, WritesTheFileFormatThroughARenameAndLoadsItBack) {
  TempDir dir;
  // Nothing is stored there yet, so this gives the empty queue, which still carries the path that
  // save_queue writes to.
  QueueStore store = load_queue(dir.path / "case" / "queue.json");
  EXPECT_EQ(store.queue.updated, 0u);
  store.queue.files["b.sty"] = {"p"};
  store.queue.packages["pkg"] = {};
  save_queue(store);
  // The stamp comes from the clock, so only a lower bound can be checked; an unstamped queue would
  // still hold 0.
  EXPECT_GT(store.queue.updated, 1700000000u);
  std::string text = read_text(dir.path / "case" / "queue.json");
  // Files were filled before packages, yet packages must come first, and no newline ends the text.
  EXPECT_EQ(text, "{\n  \"packages\": {\n    \"pkg\": []\n  },\n  \"files\": {\n    \"b.sty\": [\n"
                  "      \"p\"\n    ]\n  },\n  \"updated\": " +
                      std::to_string(store.queue.updated) + "\n}");
  QueueStore again = load_queue(dir.path / "case" / "queue.json");
  EXPECT_EQ(again.queue.files, store.queue.files);
  EXPECT_EQ(again.queue.updated, store.queue.updated);
  // A temporary sibling that was not renamed away would show up here as a second name.
  for (const auto& entry : fs::directory_iterator(dir.path / "case")) {
    EXPECT_EQ(entry.path().filename(), "queue.json");
  }
  // This also covers the reloaded packages, which are not compared above.
  EXPECT_EQ(write_queue_reply(again.queue).body,
            R"({"packages":{"pkg":[]},"files":{"b.sty":["p"]},"updated":)" +
                std::to_string(store.queue.updated) + "}");
}

TEST(FileIndexSave, RoundTripsPackagesAndNulls) {
  TempDir dir;
  FileIndexCache cache{dir.path / "case" / "file-index-v1.json", {}};
  save_file_index_cache(cache);
  EXPECT_EQ(read_text(cache.path), "{}");
  cache.entries["x.sty"] = "xpkg";
  // A null entry is a stored answer of its own: it must come back as a key without a value, not
  // vanish.
  cache.entries["gone.sty"] = std::nullopt;
  save_file_index_cache(cache);
  EXPECT_EQ(read_text(cache.path), "{\n  \"gone.sty\": null,\n  \"x.sty\": \"xpkg\"\n}");
  EXPECT_EQ(load_file_index_cache(cache.path).entries, cache.entries);
  for (const auto& entry : fs::directory_iterator(dir.path / "case")) {
    EXPECT_EQ(entry.path().filename(), "file-index-v1.json");
  }
}

}  // namespace
}  // namespace quor
