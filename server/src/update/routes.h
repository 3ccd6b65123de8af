// The service's side of application updates: the one UpdateState record of the running service,
// driven through checks, downloads and the restart by the UpdaterHost that the desktop shell
// lends, shown through the routes under /api/update, and the background task that checks about
// once a day. Without a host, updates are unsupported: the status answers, every action answers
// "update.unsupported" (501).
//
// The record's mutex is held only to read or write fields: never during a call into the host,
// never together with the settings lock. The phases checking and downloading keep a second check
// or download from starting. The download and apply tasks are detached threads that refer to the
// AppState, which lives as long as the service's process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/hooks.h"
#include "core/reply.h"
#include "core/request.h"
#include "core/update.h"

namespace quor {

// "update.unsupported" "这个版本不能自动更新，请到官网下载新版本".
Fail update_unsupported();

// A copy of the record taken under its lock.
UpdateState snapshot_update_state(AppState& state);

// One check through the host; `manual` is true for the route. Phases checking, downloading and
// ready leave the record unchanged and return it. A manual failure sets phase failed and the
// error; a background failure puts the whole record back as it was.
Result<UpdateState> run_update_check(AppState& state, bool manual);

// Starts update_download_task when a release is recorded in phase available or failed (phase
// downloading, received 0, total none, error cleared) and returns the record after the start;
// downloading and ready return it unchanged; anything else "update.nothingToDownload".
Result<UpdateState> start_update_download(AppState& state);

// Awaits the host's install and records its end: phase ready, or failed with the error.
void update_download_task(std::shared_ptr<UpdaterHost> host, AppState& state);

// Stores the running count and the total, whatever the phase.
void record_update_progress(AppState& state, uint64_t received, std::optional<uint64_t> total);

// {"code","message","params"} of a failure.
nlohmann::json fail_to_value(const Fail& f);

// {"current","defaultSource","status","supported"}, the reply of the routes.
nlohmann::json update_status_json(AppState& state);

// Waits `delay` (300 ms), then asks the host to restart; a returned failure sets phase failed.
void apply_update_task(std::shared_ptr<UpdaterHost> host, AppState& state,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(300));

// GET /api/update.
Reply handle_update(AppState& state, Request& request);
// POST /api/update/check: 200 status; 501 unsupported; 502 any other failure.
Reply handle_update_check(AppState& state, Request& request);
// POST /api/update/download: 200 status; 501 unsupported; 409 any other failure.
Reply handle_update_download(AppState& state, Request& request);
// POST /api/update/apply: 200 {"ok":true} in phase ready (the restart follows in 300 ms);
// 501 unsupported; 409 "update.notReady" "新版本还没下载好".
Reply handle_update_apply(AppState& state, Request& request);

// The clock of the background task: the two waits and the wall clock, replaceable in tests.
struct UpdateTaskClock {
  std::chrono::seconds first_wait{30};
  std::chrono::seconds cycle_wait{3600};
  // Waits the duration on the monotonic clock; returning false ends the task (tests only).
  std::function<bool(std::chrono::seconds)> sleep;
  // Unix seconds, 0 before 1970.
  std::function<uint64_t()> now;
};

// The production clock: real waits that always return true, the system's wall clock.
UpdateTaskClock real_update_clock();

// One cycle of the background task: reads "updateCheck" and "updateDownload" under one hold of
// the settings; checks (not manual) when checking is on and no successful check happened in the
// last 86400 s; then, with both on, starts the download of an available release.
void update_task_cycle(AppState& state, const UpdateTaskClock& clock);

// Waits 30 s, then runs a cycle every hour, counted from the end of the cycle's work; never ends
// (unless the clock's sleep says so).
void update_task(AppState& state, UpdateTaskClock clock = real_update_clock());

}  // namespace quor
