// The pieces of a build that need no compile: the job table, the progress steps, failure
// reasons, slot limits and error summaries.
#include "compile/jobs.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "compile/build_route.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/project.h"

namespace quor {
namespace {

// Seven stores go into a table that holds five, and store_job returns the ids it evicted on each
// call. The sixth store pushes out j1 and the seventh j2, so joining the returned lists gives
// exactly those two, oldest first.
TEST(JobTable, KeepsTheLastFiveAndReportsTheDropped) {
  Project project;
  std::vector<std::string> dropped;
  for (int i = 1; i <= 7; ++i) {
    auto evicted = store_job(project, "j" + std::to_string(i), Job{.log = "log " + std::to_string(i)});
    dropped.insert(dropped.end(), evicted.begin(), evicted.end());
  }
  EXPECT_EQ(dropped, (std::vector<std::string>{"j1", "j2"}));
  EXPECT_EQ(std::vector<std::string>(project.jobs.order.begin(), project.jobs.order.end()),
            (std::vector<std::string>{"j3", "j4", "j5", "j6", "j7"}));
  // The order list and the map have to shrink together; an id left only in by_id would keep an
  // evicted job's log reachable.
  EXPECT_EQ(project.jobs.by_id.size(), 5u);
  EXPECT_FALSE(find_job(project, "j2"));
  // Asserted rather than expected, because the next check dereferences the result.
  ASSERT_TRUE(find_job(project, "j7"));
  EXPECT_EQ(find_job(project, "j7")->log, "log 7");
}

// An id is the letter j followed by a decimal clock reading, so 19 digits make 20 characters.
TEST(JobIds, WallClockNanoseconds) {
  std::string a = new_job_id();
  std::string b = new_job_id();
  ASSERT_EQ(a[0], 'j');
  EXPECT_GE(a.size(), 20u);  // nanoseconds since 1970 have 19 digits today
  // The digits are compared as numbers, and equality passes because two calls in a row may read
  // the same clock value.
  EXPECT_LE(std::stoull(a.substr(1)), std::stoull(b.substr(1)));
}

// The bare name makeindex means the index step, while the same name with a parenthesised purpose
// means the glossary step. Matching on the prefix alone would therefore put two of these rows in
// the wrong step.
TEST(JobEvents, ToolSteps) {
  struct Case {
    const char* tool;
    const char* step;
  };
  for (const Case& c : std::vector<Case>{{"makeglossaries", "glossary"},
                                         {"makeindex (glossaries)", "glossary"},
                                         {"makeindex (nomencl)", "glossary"},
                                         {"makeindex", "index"},
                                         {"bibtex", "bib"},
                                         {"biber", "bib"}}) {
    EXPECT_EQ(tool_step(c.tool), c.step) << c.tool;
  }
}

// Several causes can be set on one result, and failure_reason reports just one: the timeout is
// preferred to the memory cap, a cap to a refused write, and with nothing set the generic "failed"
// points to the log.
TEST(JobEvents, FailureReasonsInOrder) {
  CompileResult both{.timed_out = true, .limit = LimitKind::Memory};
  EXPECT_EQ(failure_reason(both).first, "timeout");
  EXPECT_EQ(failure_reason(both).second, "编译超时，已终止");
  EXPECT_EQ(failure_reason(CompileResult{.limit = LimitKind::Memory}),
            std::make_pair(std::string("memory"), std::string("内存用量超过上限，已终止")));
  EXPECT_EQ(failure_reason(CompileResult{.limit = LimitKind::FileSize}),
            std::make_pair(std::string("fileSize"), std::string("输出文件过大，已终止")));
  EXPECT_EQ(failure_reason(CompileResult{}),
            std::make_pair(std::string("failed"), std::string("编译失败，详见日志")));
  // A refused write comes after the caps, ahead of the log.
  const WriteRefusal full{"/d/press/p/j1", ENOSPC};
  EXPECT_EQ(failure_reason(CompileResult{.write_refused = full}),
            std::make_pair(std::string("failed"),
                           std::string("磁盘满了，写不进 /d/press/p/j1（No space left on device）。"
                                       "在 /d/press/p/j1 所在的磁盘上腾出空间，再重编；不用改源码。")));
  // With both causes set the size cap wins, although the same refusal alone gives "failed" and the
  // disk-full text above.
  EXPECT_EQ(failure_reason(CompileResult{.limit = LimitKind::FileSize, .write_refused = full}).first,
            "fileSize");
  // Only little room: the source's error with its place leads, the room beside it, and the
  // report's issues keep the source's error first.
  const WriteRefusal little{.folder = "/d/press/p/j1", .error = ENOSPC, .unconfirmed = true};
  IssueReport report;
  report.issues.push_back(Issue{.level = IssueLevel::Error,
                                .message = "Missing $ inserted.",
                                .file = "main.bbl",
                                .line = 5});
  report.errors = 1;
  EXPECT_EQ(failure_reason(CompileResult{.write_refused = little}, std::nullopt, &report),
            std::make_pair(std::string("failed"),
                           std::string("源码有错：Missing $ inserted.（main.bbl 第 5 行）；不过 "
                                       "/d/press/p/j1 所在的磁盘剩的空间比上一遍编译写下的文件还少，"
                                       "也可能是写不下了。先在 /d/press/p/j1 所在的磁盘上腾出空间再重编；"
                                       "还是这个错，再改源码（main.bbl 第 5 行）。")));
  // An unconfirmed refusal adds no issue of its own, so the count stays at 1 and the TeX error
  // stays in front.
  note_write_refusal(report, little);
  EXPECT_EQ(report.issues.size(), 1u);
  EXPECT_EQ(report.issues.front().message, "Missing $ inserted.");
}

// The setting is clamped to the range from 1 to the processor count, and without a setting the
// processor count itself is used: with 8 processors, 0 becomes 1, 2 stays 2 and 64 becomes 8.
TEST(CompileSlots, LimitFromProcessorsAndSetting) {
  EXPECT_EQ(compile_slot_limit(8, std::nullopt), 8u);
  EXPECT_EQ(compile_slot_limit(8, 0), 1u);
  EXPECT_EQ(compile_slot_limit(8, 2), 2u);
  EXPECT_EQ(compile_slot_limit(8, 64), 8u);
  // A processor count of 0, which std::thread::hardware_concurrency may return when it cannot
  // tell, still yields one slot.
  EXPECT_EQ(compile_slot_limit(0, std::nullopt), 1u);
}

TEST(BuildWait, ErrorSummaries) {
  nlohmann::json issues = nlohmann::json::parse(R"([
    {"level": "error", "file": "main.tex", "line": 12, "message": "M"},
    {"level": "error", "file": "main.tex", "message": "N"},
    {"level": "error", "message": "O"},
    {"level": "error", "file": "a.tex", "line": -1, "message": "P"},
    {"level": "error", "file": 3, "line": 2},
    {"level": "warning", "file": "main.tex", "line": 1, "message": "W"},
    {"level": "box", "message": "B"},
    "not an object"
  ])");
  // Each error gives one string, with the parts it lacks left out. A line of -1 is dropped but its
  // file stays; a file that is not a string counts as absent and takes its line along, so the
  // entry with neither file nor message becomes an empty string. The warning, the box and the bare
  // string give nothing.
  EXPECT_EQ(error_summaries(issues),
            (std::vector<std::string>{"main.tex:12: M", "main.tex: N", "O", "a.tex: P", ""}));
  // Input that is not an array, here null and an object, yields an empty list instead of throwing.
  EXPECT_TRUE(error_summaries(nullptr).empty());
  EXPECT_TRUE(error_summaries(nlohmann::json::object()).empty());
}

// A receiver that fell more than the channel's capacity behind has lost its job's events; the
// wait answers from the job table instead of waiting out its deadline.
TEST(BuildWait, LostEventsAreReadFromTheJobTable) {
  AppState state;
  Project project;
  project.id = "p";
  store_job(project, "j-old", Job{.log = "", .entry = "main.tex", .ok = true});
  // The cursor is taken before the first event is emitted, so everything that follows counts as
  // unread for it.
  EventCursor cursor = subscribe_events(state.events);
  // The table will hold two jobs; this set is what tells the wait that j-old is not the answer.
  std::set<std::string> earlier{"j-old"};
  emit_event(state, "p", {{"type", "job.started"}, {"jobId", "j-new"}, {"entry", "main.tex"}});
  // No job.done or job.end is emitted for j-new, so its result can be had from the table alone.
  store_job(project, "j-new",
            Job{.log = "== pdflatex \u7B2C 1 \u904D\n./main.tex:3: Undefined control sequence.\n",
                .entry = "main.tex",
                .ok = false});
  // These events belong to another project and serve only to overrun the channel; the count must
  // stay above its capacity, or the test no longer covers the loss.
  for (int i = 0; i < 300; ++i) emit_event(state, "other", {{"type", "job.output"}, {"jobId", "x"}});
  // Waiting out the deadline would answer 504 "build.waitTimeout" instead of the job.
  Reply reply = wait_for_build(state, project, cursor, earlier);
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body["jobId"], "j-new");
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["pdf"], false);
  EXPECT_EQ(body["entry"], "main.tex");
  // The summary is derived from the stored log: "./main.tex:3: ..." loses its leading "./" and
  // keeps file, line and message.
  EXPECT_EQ(body["errors"], nlohmann::json::array({"main.tex:3: Undefined control sequence."}));
}

// The answer read from the job table names a refused write as the first of its issues and errors,
// ahead of the error TeX printed for it (LuaTeX's own I/O error at a line of the source).
TEST(BuildWait, LostEventsKeepARefusedWriteFirst) {
  AppState state;
  Project project;
  project.id = "p";
  EventCursor cursor = subscribe_events(state.events);
  emit_event(state, "p", {{"type", "job.started"}, {"jobId", "j-full"}, {"entry", "main.tex"}});
  const WriteRefusal full{"/d/press/p/j-full", ENOSPC};
  store_job(project, "j-full",
            Job{.log = "== lualatex \u7B2C 1 \u904D\n[1] [2\n./main.tex:5: error:  (file io): "
                       "fflush() failed (No space left on device)\n./main.tex:5:  ==> Fatal error "
                       "occurred, no output PDF file produced!",
                .entry = "main.tex",
                .ok = false,
                .write_refused = full});
  for (int i = 0; i < 300; ++i) emit_event(state, "other", {{"type", "job.output"}, {"jobId", "x"}});
  Reply reply = wait_for_build(state, project, cursor, {});
  ASSERT_EQ(reply.status, 200) << reply.body;
  nlohmann::json body = nlohmann::json::parse(reply.body);
  const std::string cause = "磁盘满了，写不进 /d/press/p/j-full（No space left on device）。"
                            "在 /d/press/p/j-full 所在的磁盘上腾出空间，再重编；不用改源码。";
  // The size is asserted before indexing, since operator[] on a non-const nlohmann array would
  // fill missing places with null instead of failing.
  ASSERT_GE(body["issues"].size(), 2u) << body.dump();
  EXPECT_EQ(body["issues"][0]["level"], "error");
  EXPECT_EQ(body["issues"][0]["message"], cause);
  // The refusal is put in front of TeX's error and does not replace it.
  EXPECT_EQ(body["issues"][1]["file"], "main.tex") << body.dump();
  ASSERT_GE(body["errors"].size(), 2u) << body.dump();
  EXPECT_EQ(body["errors"][0], cause);
}

// Without losses, jobs that were stored or under way before the request are never answered for.
TEST(BuildWait, SkipsEarlierJobsAndAnswersAtJobEnd) {
  AppState state;
  Project project;
  project.id = "p";
  EventCursor cursor = subscribe_events(state.events);
  // Plays one whole job in order: started, stored, done or failed, end. The job is in the table
  // before its closing events go out, so a wait that reacts to them can find it there.
  auto job = [&](const std::string& id, bool ok) {
    emit_event(state, "p", {{"type", "job.started"}, {"jobId", id}, {"entry", "main.tex"}});
    store_job(project, id, Job{.entry = "main.tex", .pdf = std::filesystem::path("/x.pdf"), .ok = ok});
    // The stored job sets neither engine nor ms, so the "mock" and 5 expected in the reply come
    // from this event.
    emit_event(state, "p", {{"type", ok ? "job.done" : "job.failed"}, {"jobId", id}, {"engine", "mock"},
                            {"ms", 5}, {"error", nullptr}});
    emit_event(state, "p", {{"type", "job.end"}, {"jobId", id}});
  };
  // A start in project q that never ends; the wait on p must pass over it.
  emit_event(state, "q", {{"type", "job.started"}, {"jobId", "j-other-project"}});
  job("j-running", false);
  job("j-mine", true);
  // All events are already queued when the wait begins. It has to read past the complete run of
  // j-running, including its job.end, and stop at the end of j-mine.
  Reply reply = wait_for_build(state, project, cursor, {"j-running"});
  ASSERT_EQ(reply.status, 200);
  // The whole body is compared, so an extra key, such as the null error of the job.done event,
  // would fail the test; key order does not matter.
  EXPECT_EQ(nlohmann::json::parse(reply.body),
            nlohmann::json::parse(R"({"engine":"mock","entry":"main.tex","jobId":"j-mine","ms":5,"ok":true,"pdf":true})"));
}

}  // namespace
}  // namespace quor
