// The build route: POST /api/p/:id/build starts or folds a build of a project, and optionally
// waits for its job's outcome. One build task per project, a process-wide bound on compiles
// running at once (the compile slots), and one rerun for any number of requests meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;
struct Project;

// The number of compiles allowed at once for `processors` online and the setting `parallel`:
// the processors when unset, 1 for 0, else the smaller of the two.
unsigned compile_slot_limit(unsigned processors, std::optional<uint64_t> parallel);

// Takes a compile slot, waiting while all are held; the limit is read again at least every
// second, so a change of `parallel` takes effect without a release.
void take_compile_slot(AppState& state);

// Gives a slot back and wakes one waiter.
void release_compile_slot(AppState& state);

// The build task of a project: runs a job while holding a slot (given back when the compile is
// over, before the job's missing-input lookup), then again while a rerun was
// asked for meanwhile; clears the running flag when done. Exceptions of a job are swallowed
// after its slot is released. Keeps `state` and `project` alive for its whole run.
void build_task(AppState& state, std::shared_ptr<Project> project);

// "file:line: message", "file: message" or "message" for each issue object of level "error" in
// `issues`; nothing when `issues` is not an array.
std::vector<std::string> error_summaries(const nlohmann::json& issues);

// The wait of a build request on `cursor`, subscribed before the request touched the flags: the
// first job of the project that is not in `earlier` (jobs stored or under way before the
// request) is the request's own; its events build the reply, answered at its job.end. When the
// receiver falls behind and loses messages, the job table tells the outcome of a job that ended
// meanwhile.
Reply wait_for_build(AppState& state, Project& project, EventCursor cursor,
                     std::set<std::string> earlier);

// The `:id` of a project route; empty (which no project has) when the route has none.
std::string_view route_project_id(const Request& request);

// POST /api/p/:id/build with the query parameters `file` and `wait`: 202 {"queued"} without a
// wait; with one, 200 and the report of the request's own job once it ended, 504
// "build.waitTimeout" after the compile timeout plus ten minutes, 500 "internal" when the event
// channel closes. 404 "project.notFound", 400 "build.noTex" before anything starts.
Reply handle_build(AppState& state, Request& request);

}  // namespace quor
