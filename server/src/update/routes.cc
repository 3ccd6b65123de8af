/*
 * Moves the update record from phase to phase. A check or download claims its phase under the
 * record's mutex, releases it for the call into the host, then takes it again to store the
 * outcome. The routes and the periodic cycle go through the same two start functions, so they
 * cannot both begin the same work. The check and download routes answer from a fresh snapshot
 * rather than from the record those functions return, so the reply may already show a later state.
 */
#include "update/routes.h"

#include <thread>
#include <utility>

#include "core/settings.h"
#include "update/version.h"

namespace quor {

namespace {

using json = nlohmann::json;

const char* phase_text(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::latest: return "latest";
    case UpdatePhase::available: return "available";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::ready: return "ready";
    case UpdatePhase::failed: return "failed";
  }
  return "idle";
}

uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count cast to unsigned would become a time far in the future.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// An absent value is written as null, so its key stays in the reply.
template <class T>
json or_null(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

Reply status_reply(AppState& state) { return json_reply(200, dump_json(update_status_json(state))); }

}  // namespace

Fail update_unsupported() {
  return new_fail("update.unsupported", "这个版本不能自动更新，请到官网下载新版本");
}

UpdateState snapshot_update_state(AppState& state) {
  std::lock_guard lock(state.update_state_mutex);
  return state.update_state;
}

Result<UpdateState> run_update_check(AppState& state, bool manual) {
  // The local copy of the pointer keeps the host alive for the whole call.
  std::shared_ptr<UpdaterHost> host = state.updater;
  if (!host) return update_unsupported();
  UpdateState before;
  {
    std::lock_guard lock(state.update_state_mutex);
    UpdatePhase p = state.update_state.phase;
    // The test and the change to checking happen under one hold of the mutex, so of two
    // simultaneous callers only one goes on to the host.
    if (p == UpdatePhase::checking || p == UpdatePhase::downloading || p == UpdatePhase::ready) {
      return state.update_state;
    }
    // Copied before the phase and error are touched, so that a quiet failure can bring back even
    // an earlier failed phase with its error.
    before = state.update_state;
    state.update_state.phase = UpdatePhase::checking;
    state.update_state.error.reset();
  }
  std::string source;
  {
    // The source is copied out in its own scope, which releases the settings before the host is
    // called.
    SettingsGuard settings = lock_settings(state);
    source = settings->update_source;
  }
  Result<std::optional<Release>> found = host->check(std::move(source));
  std::lock_guard lock(state.update_state_mutex);
  UpdateState& record = state.update_state;
  if (found) {
    record.phase = *found ? UpdatePhase::available : UpdatePhase::latest;
    // A check that finds nothing also clears a release recorded earlier.
    record.release = std::move(*found);
    // Set only on success, so a failed check does not put off the next one.
    record.checked_at = unix_now();
    return record;
  }
  if (manual) {
    // The release from an earlier check stays in the record, which lets start_update_download
    // still accept it in phase failed.
    record.phase = UpdatePhase::failed;
    record.error = fail_to_value(found.fail());
  } else {
    record = std::move(before);
  }
  return found.fail();
}

Result<UpdateState> start_update_download(AppState& state) {
  std::shared_ptr<UpdaterHost> host = state.updater;
  if (!host) return update_unsupported();
  {
    std::lock_guard lock(state.update_state_mutex);
    UpdateState& record = state.update_state;
    if (record.phase == UpdatePhase::downloading || record.phase == UpdatePhase::ready) {
      return record;
    }
    // Phase failed is accepted so that a broken download can be tried again, but only while a
    // release is recorded.
    if (!record.release ||
        (record.phase != UpdatePhase::available && record.phase != UpdatePhase::failed)) {
      return new_fail("update.nothingToDownload", "还没查到新版本，先检查更新");
    }
    // Set before the thread starts; set afterwards, it could overwrite the ready or failed that a
    // quick task had already stored.
    record.phase = UpdatePhase::downloading;
    record.received = 0;
    record.total.reset();
    record.error.reset();
  }
  // The host is captured by value so that it outlives this call.
  std::thread([host, &state] { update_download_task(host, state); }).detach();
  // The task may already have moved on, so this copy can show progress or even the final phase.
  return snapshot_update_state(state);
}

void update_download_task(std::shared_ptr<UpdaterHost> host, AppState& state) {
  // Each progress report takes the record's mutex, so install has to be called without holding it.
  Status done = host->install([&state](uint64_t received, std::optional<uint64_t> total) {
    record_update_progress(state, received, total);
  });
  std::lock_guard lock(state.update_state_mutex);
  if (done) {
    state.update_state.phase = UpdatePhase::ready;
  } else {
    state.update_state.phase = UpdatePhase::failed;
    state.update_state.error = fail_to_value(done.fail());
  }
}

void record_update_progress(AppState& state, uint64_t received, std::optional<uint64_t> total) {
  std::lock_guard lock(state.update_state_mutex);
  state.update_state.received = received;
  state.update_state.total = total;
}

json fail_to_value(const Fail& f) {
  return json{{"code", f.code}, {"message", f.message}, {"params", f.params}};
}

json update_status_json(AppState& state) {
  std::shared_ptr<UpdaterHost> host = state.updater;
  // Everything below works on this copy, so the mutex is not held while the JSON is built.
  UpdateState s = snapshot_update_state(state);
  json release = nullptr;
  if (s.release) {
    release = json{{"version", s.release->version},
                   {"notes", or_null(s.release->notes)},
                   {"date", or_null(s.release->date)}};
  }
  json status = {{"checkedAt", or_null(s.checked_at)},
                 {"error", s.error ? *s.error : json(nullptr)},
                 {"phase", phase_text(s.phase)},
                 {"received", s.received},
                 {"release", release},
                 {"total", or_null(s.total)}};
  std::optional<std::string> source = host ? host->default_endpoint() : std::nullopt;
  return json{{"current", std::string(kAppVersion)},
              {"defaultSource", or_null(source)},
              {"status", status},
              {"supported", host != nullptr}};
}

void apply_update_task(std::shared_ptr<UpdaterHost> host, AppState& state,
                       std::chrono::milliseconds delay) {
  // The apply route answers right after starting the thread; the wait gives that reply time to go
  // out before the restart.
  std::this_thread::sleep_for(delay);
  Status restarted = host->restart();
  // Success leaves the record in phase ready; only a failure is written back.
  if (restarted) return;
  std::lock_guard lock(state.update_state_mutex);
  state.update_state.phase = UpdatePhase::failed;
  state.update_state.error = fail_to_value(restarted.fail());
}

Reply handle_update(AppState& state, Request&) { return status_reply(state); }

Reply handle_update_check(AppState& state, Request&) {
  Result<UpdateState> r = run_update_check(state, true);
  if (!r) {
    // The code is read before the failure is moved into the reply.
    int status = r.fail().code == "update.unsupported" ? 501 : 502;
    return respond_error(std::move(r.fail()), status);
  }
  return status_reply(state);
}

Reply handle_update_download(AppState& state, Request&) {
  Result<UpdateState> r = start_update_download(state);
  if (!r) {
    int status = r.fail().code == "update.unsupported" ? 501 : 409;
    return respond_error(std::move(r.fail()), status);
  }
  return status_reply(state);
}

Reply handle_update_apply(AppState& state, Request&) {
  std::shared_ptr<UpdaterHost> host = state.updater;
  if (!host) return respond_error(update_unsupported(), 501);
  if (snapshot_update_state(state).phase != UpdatePhase::ready) {
    return respond_error(new_fail("update.notReady", "新版本还没下载好"), 409);
  }
  std::thread([host, &state] { apply_update_task(host, state); }).detach();
  return json_reply(200, R"({"ok":true})");
}

UpdateTaskClock real_update_clock() {
  UpdateTaskClock clock;
  clock.sleep = [](std::chrono::seconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  clock.now = unix_now;
  return clock;
}

void update_task_cycle(AppState& state, const UpdateTaskClock& clock) {
  bool check = false, download = false;
  {
    SettingsGuard settings = lock_settings(state);
    check = settings->update_check;
    download = settings->update_download;
  }
  UpdateState snap = snapshot_update_state(state);
  // Due when no check has succeeded yet or a full day has passed: a check at 1000000 is due again
  // from 1086400. The first comparison keeps the addition from wrapping. If the wall clock is set
  // back, the next check waits until it has caught up.
  bool due = !snap.checked_at ||
             (*snap.checked_at <= UINT64_MAX - 86400 && clock.now() >= *snap.checked_at + 86400);
  // The result can be dropped because a failure restores the record, checked_at included, and the
  // next cycle finds the check still due.
  if (check && due) {
    (void)run_update_check(state, false);
  }
  // The phase is read again since the check may have changed it, and a release found earlier or by
  // hand counts too. After a failed download the phase is failed, so this cycle does not repeat it
  // until a later check reports the release as available again.
  if (check && download && snapshot_update_state(state).phase == UpdatePhase::available) {
    (void)start_update_download(state);
  }
}

void update_task(AppState& state, UpdateTaskClock clock) {
  // The clock is asked before the first cycle too, so a false here ends the task without any
  // check.
  if (!clock.sleep(clock.first_wait)) return;
  while (true) {
    update_task_cycle(state, clock);
    if (!clock.sleep(clock.cycle_wait)) return;
  }
}

}  // namespace quor
