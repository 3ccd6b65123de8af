// The compile job: one complete build of one project, from its id to its last event. It chooses
// the program, runs the compile under the configured limits, parses the log, keeps the outcome
// in the project's job table (the last five jobs) and reports every stage on the event channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "compile/compile.h"
#include "compile/confine.h"
#include "compile/joblog.h"
#include "core/fail.h"
#include "texlive/records.h"

namespace quor {

struct AppState;
struct Project;

// The stored outcome of one job, kept in the project's JobTable while it is among the last five.
struct Job {
  std::string log;    // the whole job log, the engine notice in front when there is one
  std::string entry;  // the main file, relative to the project folder
  std::optional<std::filesystem::path> pdf;  // the PDF in the output folder, also after a failure
  bool ok = false;
  std::string program;  // what compiled it ("pdflatex", ..., "mock")
  std::optional<FolderIdentity> folder;  // the project folder it compiled; none when unknown
  std::optional<WriteRefusal> write_refused;  // CompileResult::write_refused of a failed job
  // A failed job's message for the font name map its compile went without (font_map_failure).
  std::optional<std::string> font_map_missing;
};

// The most jobs a project's table keeps; older ones are dropped with their output folders.
inline constexpr size_t kJobsKept = 5;

// The program a job compiles with, and what to tell the user when the project's own engine is
// not installed.
struct JobEngine {
  std::optional<std::string> notice;   // put in front of the job log; ends with a line feed
  std::string program;                 // "pdflatex", "xelatex", ..., or "mock" / "tectonic"
  std::optional<std::string> missing;  // program name of the wanted engine that was not found
};

// 400 "build.noTex" "项目里没有找到 .tex 文件": a project without a main file.
Fail no_main_file();

// The id of a job starting now: "j" and the nanoseconds since the Unix epoch of the wall clock,
// "j0" for a clock before the epoch.
std::string new_job_id();

// The program for `entry` of `project`.
JobEngine choose_job_engine(AppState& state, const Project& project, std::string_view entry);

// Stores `job` under `id` in the project's table (replacing an entry of the same id) and drops
// the oldest jobs beyond kJobsKept. Returns the dropped ids, oldest first. Holds only the job-table
// lock.
std::vector<std::string> store_job(Project& project, const std::string& id, Job job);

// The output folder of the newest stored job that succeeded with `program` on `entry` of the
// very folder `folder` (a folder made anew at the project's path is another one), whose state
// files a new compile of the same document starts from; none when there is no such job. With
// `any`, the newest such job whatever its outcome (whose folders the new compile keeps).
std::optional<std::filesystem::path> seed_source(Project& project, std::string_view program,
                                                 std::string_view entry,
                                                 const std::optional<FolderIdentity>& folder,
                                                 bool any = false);

// A copy of the stored job `id`, or none.
std::optional<Job> find_job(Project& project, const std::string& id);

// The progress callback of a job: one event per progress note, on the compiling thread.
void job_progress_event(AppState& state, const Project& project, const std::string& job_id,
                        const CompileProgress& progress);

// The "job.progress" step name of a tool: "glossary" for names holding "glossaries" or
// "nomencl", "index" for names beginning with "makeindex", else "bib".
std::string_view tool_step(std::string_view tool);

// The message of a failed compile that went without the font name map and then missed a font
// or ran out of time (CompileResult::font_map_missing; `found` the missing inputs of its log):
// the map, what kept it and what to do; none otherwise, where the map is not the cause.
std::optional<std::string> font_map_failure(const CompileResult& result,
                                            const MissingInputs& found);

// The reason code and user message of a failed compile, by the first rule that applies: the
// project folder deleted meanwhile ("failed", with a message that says so), `map_failure`
// (font_map_failure) unless a cap cut the compile short ("timeout" or "failed"), timeout,
// memory cap, file-size cap, a refused write ("failed", with its cause and advice; where the
// disk only had little room, WriteRefusal::unconfirmed, the first error of `report` and its
// place with the room beside it), anything else.
std::pair<std::string, std::string> failure_reason(
    const CompileResult& result, const std::optional<std::string>& map_failure = std::nullopt,
    const IssueReport* report = nullptr);

// What a job's report says of a write its compile met refused (CompileResult::write_refused): an
// error ahead of the others, whose message is failure_reason's; nothing without one, or where
// the disk only had little room (the source's error stays first).
void note_write_refusal(IssueReport& report, const std::optional<WriteRefusal>& refusal);

// What a job's report says of the font name map its failed compile went without
// (Job::font_map_missing): an error with that message ahead of the others; nothing without one.
void note_font_map_missing(IssueReport& report, const std::optional<std::string>& message);

// Runs one whole build of `project` and reports it on the event channel: job.started, progress
// and output while compiling, job.log, job.issues, job.done or job.failed (after the job is
// stored and, on success, after the last-good snapshot), the follow-up events, job.end last.
// A project without a main file gives only job.failed (no reason, ms 0) and job.end. Never
// throws for a failed compile; every failure is in the events and the stored job.
void run_compile_job(AppState& state, Project& project);

// The same under a job id made beforehand with new_job_id, so that the caller can tell which job
// is under way before its first event. `compiled`, when given, is called once the compile
// itself is over (its outcome stored and announced), before the missing-input lookup: the
// caller gives its compile slot back there, so that a slow lookup never holds one.
void run_compile_job(AppState& state, Project& project, const std::string& job_id,
                     const std::function<void()>& compiled = {});

}  // namespace quor
