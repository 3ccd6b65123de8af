#include "compile/build_route.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

#include "compile/joblog.h"
#include "compile/jobs.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/fail.h"
#include "core/paths.h"
#include "core/project.h"
#include "core/runner.h"
#include "core/settings.h"
#include "library/entry.h"
#include "library/prefs.h"
#include "library/project_routes.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

unsigned processors_online() {
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned current_slot_limit(AppState& state) {
  std::optional<uint64_t> parallel = lock_settings(state)->parallel;
  return compile_slot_limit(processors_online(), parallel);
}

bool wants_wait(const std::string* wait) {
  return wait != nullptr && *wait != "0" && *wait != "false";
}

// Step 2 of a build request: a `file` naming a main document becomes the entry preference.
// Every failure is ignored; the build goes on with whatever entry the project has.
void prefer_entry(AppState& state, const Project& project, const std::string* file) {
  if (file == nullptr || trim_white_space(*file).empty()) return;
  if (project.preview || is_archived(state, project)) return;
  std::string rel = normalize_rel_path(*file);
  if (!is_main_document(project.root, rel)) return;
  if (read_project_prefs(state.projects_path, project.id).entry == rel) return;
  (void)set_entry_preference(state.projects_path, project.id, rel);
}

// What the wait knows about the job it answers for.
struct WaitState {
  std::string job_id;             // empty until an event identifies the job
  std::set<std::string> earlier;  // jobs stored, or under way, before the request: never ours
  bool lost = false;              // the receiver fell behind and missed messages
  json reply = json::object();
};

// Fills what the reply lacks from the stored job: the outcome, the main file, the issues of its
// log and their summaries. Used when the job's own events were lost to the channel's capacity.
void fill_from_job(json& reply, const Job& job, const fs::path& root) {
  if (!reply.contains("ok")) reply["ok"] = job.ok;
  if (!reply.contains("entry")) reply["entry"] = job.entry;
  if (!reply.contains("issues")) {
    IssueReport report = parse_job_log(job.log, root);
    note_write_refusal(report, job.write_refused);
    note_font_map_missing(report, job.font_map_missing);
    reply["issues"] = issue_report_json(report)["issues"];
  }
  if (!job.ok && !reply.contains("errors")) reply["errors"] = error_summaries(reply["issues"]);
}

// The first job stored after the request began that is not one it must skip, once messages were
// lost; empty when none is stored yet.
std::string first_new_job(Project& project, const std::set<std::string>& earlier) {
  std::lock_guard lock(project.jobs_mutex);
  for (const std::string& id : project.jobs.order) {
    if (!earlier.contains(id)) return id;
  }
  return {};
}

Reply finish_wait(Project& project, WaitState& wait) {
  {
    // The job's last event goes out before its task lets go of it; a caller that asks for the
    // project's jobs right after this reply must not still find this job under way.
    std::unique_lock lock(project.flags_mutex);
    project.flags_changed.wait_for(lock, std::chrono::seconds(5),
                                   [&] { return project.flags.job != wait.job_id; });
  }
  json& reply = wait.reply;
  std::optional<Job> job = find_job(project, wait.job_id);
  if (job && wait.lost) fill_from_job(reply, *job, project.root);
  reply["pdf"] = job.has_value() && job->pdf.has_value();
  return json_reply(200, dump_json(reply));
}

void copy_present(json& reply, const json& event, const char* key) {
  auto it = event.find(key);
  if (it != event.end() && !it->is_null()) reply[key] = *it;
}

// Applies one event of the wait's job to the reply; true when the job ended.
bool apply_event(json& reply, const std::string& type, json& event) {
  if (type == "job.started") {
    auto entry = event.find("entry");
    reply["entry"] = entry == event.end() ? json(nullptr) : *entry;
  } else if (type == "job.done" || type == "job.failed") {
    reply["ok"] = type == "job.done";
    for (const char* key : {"engine", "ms", "error", "reason"}) copy_present(reply, event, key);
  } else if (type == "job.issues") {
    const json* issues = nullptr;
    if (auto report = event.find("report"); report != event.end() && report->is_object()) {
      if (auto it = report->find("issues"); it != report->end()) issues = &*it;
    }
    reply["issues"] = issues ? *issues : json(nullptr);
  } else if (type == "tex.stale") {
    reply["texStale"] = json{{"kernel", event.value("kernel", json(nullptr))},
                             {"want", event.value("want", json(nullptr))}};
  } else if (type == "compat.found") {
    reply["compat"] = event.value("fixes", json(nullptr));
  } else if (type == "case.missing") {
    reply["missing"] = event.value("files", json(nullptr));
  } else if (type == "engine.missing") {
    json rest = event;
    rest.erase("type");
    rest.erase("jobId");
    rest.erase("projectId");
    reply["engineMissing"] = std::move(rest);
  } else if (type == "job.end") {
    if (auto ok = reply.find("ok"); ok != reply.end() && *ok == false) {
      reply["errors"] = error_summaries(reply.value("issues", json(nullptr)));
    }
    return true;
  }
  return false;
}

std::string string_key(const json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Reply wait_for_build(AppState& state, Project& project, EventCursor cursor,
                     std::set<std::string> earlier) {
  WaitState wait{.earlier = std::move(earlier)};
  // Time the service stood stopped is no time of the compile's, nor of this wait's.
  const TimeLimit deadline(std::chrono::steady_clock::now() + compile_timeout(state) +
                           std::chrono::seconds(600));
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (deadline.passed()) {
      if (wait.lost && !wait.job_id.empty() && find_job(project, wait.job_id)) {
        return finish_wait(project, wait);
      }
      return respond_error(new_fail("build.waitTimeout", "等编译结果超时"), 504);
    }
    uint64_t expected = cursor.next;
    EventRead read = next_event(
        state.events, cursor,
        std::chrono::ceil<std::chrono::milliseconds>(deadline.end() - now));
    if (!read.text) {
      if (read.closed) return respond_error(internal_fail(), 500);
      continue;
    }
    if (cursor.next != expected + 1) {
      // Messages were overwritten before this receiver took them: the job may have ended
      // meanwhile, and then only the job table still tells its outcome.
      wait.lost = true;
      if (wait.job_id.empty()) {
        wait.job_id = first_new_job(project, wait.earlier);
        if (!wait.job_id.empty()) wait.reply["jobId"] = wait.job_id;
      }
      if (!wait.job_id.empty() && find_job(project, wait.job_id)) return finish_wait(project, wait);
    }
    json event = json::parse(*read.text, nullptr, false);
    if (!event.is_object() || string_key(event, "projectId") != project.id) continue;
    std::string type = string_key(event, "type");
    std::string job_id = string_key(event, "jobId");
    if (wait.earlier.contains(job_id)) continue;
    if (wait.job_id.empty()) {
      // Normally only the first event of a job names it; after a loss any event of a job that
      // is not an earlier one does.
      if (!wait.lost && type != "job.started" && type != "job.failed") continue;
      wait.job_id = job_id;
      wait.reply["jobId"] = job_id;
    } else if (job_id != wait.job_id) {
      continue;
    }
    if (apply_event(wait.reply, type, event)) return finish_wait(project, wait);
  }
}

std::string_view route_project_id(const Request& request) {
  const std::string* id = request.path_param("id");
  return id ? std::string_view(*id) : std::string_view();
}

unsigned compile_slot_limit(unsigned processors, std::optional<uint64_t> parallel) {
  if (processors == 0) processors = 1;
  if (!parallel) return processors;
  if (*parallel == 0) return 1;
  return static_cast<unsigned>(std::min<uint64_t>(*parallel, processors));
}

void take_compile_slot(AppState& state) {
  CompileSlots& slots = state.compile_slots;
  std::unique_lock lock(slots.mutex);
  while (slots.running >= current_slot_limit(state)) {
    slots.changed.wait_for(lock, std::chrono::seconds(1));
  }
  ++slots.running;
}

void release_compile_slot(AppState& state) {
  CompileSlots& slots = state.compile_slots;
  {
    std::lock_guard lock(slots.mutex);
    if (slots.running > 0) --slots.running;
  }
  slots.changed.notify_one();
}

void build_task(AppState& state, std::shared_ptr<Project> project) {
  while (true) {
    try {
      take_compile_slot(state);
      // Given back once the compile is over, before the job's missing-input lookup.
      bool slot_held = true;
      auto give_back = [&] {
        if (slot_held) release_compile_slot(state);
        slot_held = false;
      };
      try {
        std::string job_id = new_job_id();
        {
          std::lock_guard lock(project->flags_mutex);
          project->flags.job = job_id;
        }
        run_compile_job(state, *project, job_id, give_back);
      } catch (...) {
        give_back();
        throw;
      }
      give_back();
    } catch (...) {
      // A job that threw has already lost its events; the task carries on as after any job.
    }
    std::lock_guard lock(project->flags_mutex);
    project->flags.job.clear();
    project->flags_changed.notify_all();
    if (project->flags.rerun) {
      project->flags.rerun = false;
      continue;
    }
    project->flags.running = false;
    return;
  }
}

std::vector<std::string> error_summaries(const json& issues) {
  std::vector<std::string> lines;
  if (!issues.is_array()) return lines;
  for (const json& issue : issues) {
    if (!issue.is_object() || string_key(issue, "level") != "error") continue;
    std::string message = string_key(issue, "message");
    auto file = issue.find("file");
    auto line = issue.find("line");
    bool has_file = file != issue.end() && file->is_string();
    bool has_line = line != issue.end() && line->is_number_unsigned();
    if (has_file && has_line) {
      lines.push_back(file->get<std::string>() + ":" + std::to_string(line->get<uint64_t>()) +
                      ": " + message);
    } else if (has_file) {
      lines.push_back(file->get<std::string>() + ": " + message);
    } else {
      lines.push_back(message);
    }
  }
  return lines;
}

Reply handle_build(AppState& state, Request& request) {
  std::shared_ptr<Project> project = find_project(state, route_project_id(request));
  if (!project) return respond_error(project_not_found(), 404);
  prefer_entry(state, *project, request.query_param("file"));
  if (!project_entry(state, *project)) {
    return respond_error(no_main_file(), 400);
  }
  bool wait = wants_wait(request.query_param("wait"));
  std::set<std::string> earlier;
  EventCursor cursor;
  if (wait) {
    cursor = subscribe_events(state.events);
    std::lock_guard lock(project->jobs_mutex);
    earlier.insert(project->jobs.order.begin(), project->jobs.order.end());
  }
  bool queued = false;
  {
    std::lock_guard lock(project->flags_mutex);
    if (project->flags.running) {
      project->flags.rerun = true;
      queued = true;
      // The job under way compiles the text from before this request; the request's own job
      // is the rerun that follows it.
      if (!project->flags.job.empty()) earlier.insert(project->flags.job);
    } else {
      project->flags.running = true;
    }
  }
  if (!queued && project->id.starts_with('@')) {
    // An outside folder removed between the lookup above and the running flag: its removal saw
    // no compile, so none may start now. Either the removal (which checks the flag under the
    // registry's lock) sees this compile, or this check sees the removal.
    bool registered = false;
    {
      std::lock_guard registry_lock(state.registry.mutex);
      auto it = state.registry.by_id.find(project->id);
      registered = it != state.registry.by_id.end() && it->second == project;
    }
    if (!registered) {
      std::lock_guard lock(project->flags_mutex);
      project->flags.running = false;
      project->flags.rerun = false;
      return respond_error(project_not_found(), 404);
    }
  }
  if (!queued) {
    try {
      std::thread(build_task, std::ref(state), project).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(project->flags_mutex);
      project->flags.running = false;
      project->flags.rerun = false;
      return respond_error(internal_fail(), 500);
    }
  }
  if (!wait) return json_reply(202, dump_json(json{{"queued", queued}}));
  return wait_for_build(state, *project, cursor, std::move(earlier));
}

}  // namespace quor
