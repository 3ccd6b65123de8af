/*
 * Runs the missing-inputs step against a throwaway TeX Live tree and checks the events it
 * publishes, the cache entries it adds and the files it queues. Each case builds a fresh setup,
 * subscribes to the events, calls the step and then drains what arrived. The package manager is a
 * stub that fails, so the outcomes hinge on the small file index and on the system's kpsewhich.
 */
#include "compile/missing_inputs.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/events.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quor_test::TempDir;
using quor_test::write_text;

// Stops at the first read that brings no text within its 50 ms wait, so a call takes at least that
// long once the events run out.
std::vector<json> drain(AppState& state, EventCursor& cursor) {
  std::vector<json> events;
  while (true) {
    EventRead read = next_event(state.events, cursor, std::chrono::milliseconds(50));
    if (!read.text) return events;
    events.push_back(json::parse(*read.text));
  }
}

// A TeX Live root whose tlmgr always fails and whose file index knows a few files.
struct MissingInputsSetup {
  // Declared first because the initialisers of `bin` and `index` use its path.
  TempDir dir;
  fs::path bin = dir.path / "texlive" / "bin" / "x86_64-linux";
  fs::path index = dir.path / "texlive" / "tlpkg" / "quor-file-index.txt";
  AppState state;
  MissingInputsSetup() {
    fs::create_directories(bin);
    fs::create_directories(dir.path / "texlive" / "texmf-dist");
    write_text(bin / "tlmgr", "#!/bin/sh\nexit 1\n");
    fs::permissions(bin / "tlmgr", fs::perms::owner_all);
    fs::create_symlink("/usr/bin/kpsewhich", bin / "kpsewhich");
    // Each index line is a package, a tab, then its files separated by spaces.
    write_text(index, "pkga\ta.sty\npkgh\thint.sty article.cls\n");
    ToolEnv env;
    // The stub folder comes first, so its tlmgr is found ahead of one installed on the system.
    env.path = bin.string() + ":/usr/bin:/bin";
    set_tool_env(env);
    state.file_index.path = dir.path / "case" / "file-index-v1.json";
    state.queue.path = dir.path / "case" / "queue.json";
  }
};

TEST(MissingInputsStep, PendingThenResolvedEventsWithIndexHints) {
  MissingInputsSetup s;
  MissingInputs found;
  found.files = {"a.sty", "zz.sty"};
  // One hint for each outcome: hint.sty is indexed but not installed, article.cls is indexed and
  // installed, and nope.sty is not indexed. Only the first reaches the resolved event.
  found.hints = {"hint.sty", "article.cls", "nope.sty"};
  MissingItem gs;
  gs.file = "ghostscript";
  gs.kind = MissingKind::Tool;
  gs.lookup = LookupState::Absent;
  gs.neededBy = {"fig.eps"};
  found.items = {gs};
  // Subscribed before the step runs, so that the cursor sees both events.
  EventCursor cursor = subscribe_events(s.state.events);
  report_missing_inputs(s.state, "p", "j1", found, true);
  std::vector<json> events = drain(s.state, cursor);
  ASSERT_EQ(events.size(), 2u);
  json tool = {{"file", "ghostscript"}, {"kind", "tool"}, {"lookup", "absent"},
               {"neededBy", {"fig.eps"}}};
  EXPECT_EQ(events[0], (json{{"type", "case.missing"}, {"jobId", "j1"}, {"projectId", "p"},
                             {"resolved", false},
                             {"files", {{{"file", "a.sty"}, {"kind", "file"}, {"lookup", "pending"}},
                                        {{"file", "zz.sty"}, {"kind", "file"}, {"lookup", "pending"}},
                                        tool}}}));
  EXPECT_EQ(events[1]["resolved"], true);
  EXPECT_EQ(events[1]["files"],
            (json{{{"file", "a.sty"}, {"kind", "file"}, {"lookup", "found"}, {"package", "pkga"}},
                  {{"file", "zz.sty"}, {"kind", "file"}, {"lookup", "absent"}},
                  {{"file", "hint.sty"}, {"kind", "file"}, {"lookup", "found"}, {"package", "pkgh"}},
                  tool}));
  EXPECT_EQ(s.state.file_index.entries.at("hint.sty"), "pkgh");
  EXPECT_FALSE(s.state.file_index.entries.contains("article.cls"));
  // zz.sty came back absent, not unknown, so nothing is queued even with `queue_unknown` true.
  EXPECT_TRUE(s.state.queue.queue.files.empty());
}

TEST(MissingInputsStep, UnknownFilesAreQueuedExceptForPreviews) {
  struct Case {
    bool queue_unknown;
    std::map<std::string, std::vector<std::string>> files;
  };
  for (const Case& c : {Case{true, {{"zz.sty", {"p"}}}}, Case{false, {}}}) {
    MissingInputsSetup s;
    // Without the index, and with tlmgr failing, nothing can settle zz.sty: it ends as unknown
    // here, where the test above gets absent.
    fs::remove(s.index);
    MissingInputs found;
    found.files = {"zz.sty"};
    EventCursor cursor = subscribe_events(s.state.events);
    report_missing_inputs(s.state, "p", "j", found, c.queue_unknown);
    std::vector<json> events = drain(s.state, cursor);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["files"][0]["lookup"], "unknown");
    EXPECT_EQ(s.state.queue.queue.files, c.files);
    // The queue file appears only if the step saved the queue, so a preview must leave none
    // behind.
    EXPECT_EQ(fs::exists(s.state.queue.path), c.queue_unknown);
  }
  // Empty findings return before any event, even with queueing allowed.
  MissingInputsSetup s;
  EventCursor cursor = subscribe_events(s.state.events);
  report_missing_inputs(s.state, "p", "j", MissingInputs{}, true);
  EXPECT_TRUE(drain(s.state, cursor).empty());
}

}  // namespace
}  // namespace quor
