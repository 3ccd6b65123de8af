#include "compile/jobs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "compile/confine.h"
#include "compile/driver.h"
#include "compile/joblog.h"
#include "compile/lastgood.h"
#include "compile/missing_inputs.h"
#include "compile/seed.h"
#include "core/app_state.h"
#include "core/build_reads.h"
#include "core/events.h"
#include "core/fail.h"
#include "core/project.h"
#include "core/runner.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "library/entry.h"
#include "tex/engine.h"
#include "tex/engines.h"
#include "tex/status.h"
#include "texlive/detect.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The cause of a refused write and the advice, as one message.
std::string write_refusal_message(const WriteRefusal& refusal) {
  return write_refusal_cause(refusal) + "。" + write_refusal_advice(refusal) + "。";
}

constexpr uint64_t kOutputFileCap = 2ULL * 1024 * 1024 * 1024;

// The longest a job waits for its build folder's lock, however long its time limit (a deadline
// that stays representable).
constexpr std::chrono::seconds kLongestLockWait = std::chrono::hours(24 * 365);

json job_event(std::string_view type, const std::string& job_id) {
  return json{{"type", type}, {"jobId", job_id}};
}

// The missing-input step after every compile: the detector's compatibility fixes as
// "compat.found", then its missing files, fonts and tools as "case.missing", before and after
// their package lookup; unknown files go into the install queue (not for template previews).
void run_missing_input_steps(AppState& state, Project& project, const std::string& job_id,
                             const MissingInputs& found) {
  if (!found.compat.empty()) {
    json fixes = json::array();
    for (const CompatHit& hit : found.compat) fixes.push_back(compat_hit_json(hit));
    json event = job_event("compat.found", job_id);
    event["fixes"] = std::move(fixes);
    emit_event(state, project.id, std::move(event));
  }
  report_missing_inputs(state, project.id, job_id, found, !project.preview);
}

}  // namespace

Fail no_main_file() { return new_fail("build.noTex", "项目里没有找到 .tex 文件"); }

std::string new_job_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (ns <= 0) return "j0";
  return "j" + std::to_string(static_cast<unsigned long long>(ns));
}

JobEngine choose_job_engine(AppState& state, const Project& project, std::string_view entry) {
  std::optional<EngineChoice> choice = choose_engine(state, project, entry);
  if (!choice) return JobEngine{.program = state.compiler};
  if (choice->source != EngineSource::missing || !choice->wanted) {
    return JobEngine{.program = std::string(engine_name(choice->engine))};
  }
  std::string wanted(engine_name(*choice->wanted));
  return JobEngine{.notice = "这个项目要用 " + wanted + "，本机还没有装，先用 xelatex 试编。\n",
                   .program = "xelatex",
                   .missing = wanted};
}

std::vector<std::string> store_job(Project& project, const std::string& id, Job job) {
  std::vector<std::string> evicted;
  std::lock_guard lock(project.jobs_mutex);
  JobTable& table = project.jobs;
  table.by_id[id] = std::make_shared<Job>(std::move(job));
  table.order.push_back(id);
  while (table.order.size() > kJobsKept) {
    std::string oldest = std::move(table.order.front());
    table.order.pop_front();
    table.by_id.erase(oldest);
    evicted.push_back(std::move(oldest));
  }
  return evicted;
}

std::optional<fs::path> seed_source(Project& project, std::string_view program,
                                    std::string_view entry,
                                    const std::optional<FolderIdentity>& folder, bool any) {
  if (!folder) return std::nullopt;
  std::lock_guard lock(project.jobs_mutex);
  const JobTable& table = project.jobs;
  for (auto id = table.order.rbegin(); id != table.order.rend(); ++id) {
    auto it = table.by_id.find(*id);
    if (it == table.by_id.end() || !it->second) continue;
    const Job& job = *it->second;
    if ((any || job.ok) && job.program == program && job.entry == entry && job.folder == folder) {
      return project.build_dir / *id;
    }
  }
  return std::nullopt;
}

std::optional<Job> find_job(Project& project, const std::string& id) {
  std::lock_guard lock(project.jobs_mutex);
  auto it = project.jobs.by_id.find(id);
  if (it == project.jobs.by_id.end() || !it->second) return std::nullopt;
  return *it->second;
}

std::string_view tool_step(std::string_view tool) {
  if (tool.find("glossaries") != std::string_view::npos ||
      tool.find("nomencl") != std::string_view::npos) {
    return "glossary";
  }
  if (tool.starts_with("makeindex")) return "index";
  return "bib";
}

void job_progress_event(AppState& state, const Project& project, const std::string& job_id,
                        const CompileProgress& progress) {
  json event;
  switch (progress.kind) {
    case CompileProgress::Kind::Output:
      event = job_event("job.output", job_id);
      event["text"] = progress.text;
      break;
    case CompileProgress::Kind::Pass:
      event = job_event("job.progress", job_id);
      event["step"] = "pass";
      event["pass"] = progress.number;
      break;
    case CompileProgress::Kind::Page:
      event = job_event("job.progress", job_id);
      event["step"] = "page";
      event["page"] = progress.number;
      break;
    case CompileProgress::Kind::Tool:
      event = job_event("job.progress", job_id);
      event["step"] = tool_step(progress.text);
      event["tool"] = progress.text;
      break;
    case CompileProgress::Kind::Pdf:
      event = job_event("job.progress", job_id);
      event["step"] = "pdf";
      break;
  }
  emit_event(state, project.id, std::move(event));
}

namespace {

// The cause and advice of a failed compile whose refused write is only little room
// (WriteRefusal::unconfirmed), with the first error of `report` and its place, as one message.
std::string little_room_message(const WriteRefusal& refusal, const IssueReport* report) {
  std::string error = "编译失败，详见日志";
  std::string place;
  if (report) {
    for (const Issue& issue : report->issues) {
      if (issue.level != IssueLevel::Error) continue;
      error = "源码有错：" + issue.message;
      if (issue.file && issue.line) {
        place = "（" + *issue.file + " 第 " + std::to_string(*issue.line) + " 行）";
      } else if (issue.file) {
        place = "（" + *issue.file + "）";
      }
      break;
    }
  }
  return little_room_cause(refusal, error, place) + "。" + little_room_advice(refusal, place) + "。";
}

}  // namespace

std::pair<std::string, std::string> failure_reason(const CompileResult& result,
                                                   const std::optional<std::string>& map_failure,
                                                   const IssueReport* report) {
  if (result.failure) return {result.timed_out ? "timeout" : "failed", *result.failure};
  if (result.folder_removed) return {"failed", "项目文件夹在编译过程中被删除了"};
  if (result.aux_folders_full) return {"failed", aux_folders_full_message()};
  // The font missed, or the time XeTeX spent making a font it could not find, follows from the
  // map the compile went without.
  if (map_failure && !result.limit) return {result.timed_out ? "timeout" : "failed", *map_failure};
  if (result.timed_out) return {"timeout", "编译超时，已终止"};
  if (result.limit == LimitKind::Memory) return {"memory", "内存用量超过上限，已终止"};
  if (result.limit == LimitKind::FileSize) return {"fileSize", "输出文件过大，已终止"};
  if (result.write_refused && result.write_refused->unconfirmed) {
    return {"failed", little_room_message(*result.write_refused, report)};
  }
  if (result.write_refused) return {"failed", write_refusal_message(*result.write_refused)};
  return {"failed", "编译失败，详见日志"};
}

namespace {

// An error with `message` put ahead of the report's others.
void note_leading_error(IssueReport& report, std::string message) {
  Issue issue;
  issue.level = IssueLevel::Error;
  issue.kind = IssueKind::Other;
  issue.message = std::move(message);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(issue_key_hash(issue)));
  issue.id = std::string(hex) + "-0";
  report.issues.insert(report.issues.begin(), std::move(issue));
  ++report.errors;
}

}  // namespace

void note_write_refusal(IssueReport& report, const std::optional<WriteRefusal>& refusal) {
  // Little room alone leaves the source's error first.
  if (refusal && !refusal->unconfirmed) note_leading_error(report, write_refusal_message(*refusal));
}

void note_font_map_missing(IssueReport& report, const std::optional<std::string>& message) {
  if (message) note_leading_error(report, *message);
}

std::optional<std::string> font_map_failure(const CompileResult& result,
                                            const MissingInputs& found) {
  if (!result.font_map_missing) return std::nullopt;
  const bool font_missed = std::any_of(found.items.begin(), found.items.end(),
                                       [](const MissingItem& item) {
                                         return item.kind == MissingKind::Font;
                                       });
  if (!result.timed_out && !font_missed) return std::nullopt;
  return *result.font_map_missing +
         (result.font_map_advice ? "。" + *result.font_map_advice : std::string()) + "。";
}

void run_compile_job(AppState& state, Project& project) {
  run_compile_job(state, project, new_job_id());
}

void run_compile_job(AppState& state, Project& project, const std::string& job_id,
                     const std::function<void()>& compiled) {
  std::optional<std::string> entry = project_entry(state, project);
  if (!entry) {
    json failed = job_event("job.failed", job_id);
    failed["engine"] = state.compiler;
    failed["ms"] = 0;
    failed["error"] = no_main_file().message;
    emit_event(state, project.id, std::move(failed));
    emit_event(state, project.id, job_event("job.end", job_id));
    return;
  }

  json started = job_event("job.started", job_id);
  started["entry"] = *entry;
  emit_event(state, project.id, std::move(started));
  auto start = std::chrono::steady_clock::now();

  fs::path out = project.build_dir / job_id;
  JobEngine engine = choose_job_engine(state, project, *entry);
  std::chrono::seconds timeout = compile_timeout(state);
  RunLimits limits{.memory_bytes = memory_limit(state), .file_size_bytes = kOutputFileCap};
  // The project folder, opened once: the compile runs in it, and what it starts from is chosen by
  // its identity.
  UniqueFd folder_fd = open_project_folder(project.root);
  std::optional<FolderIdentity> folder =
      folder_fd ? folder_identity(folder_fd.get()) : std::nullopt;
  // The checks after the compile read the folder it compiled, wherever that is now.
  const fs::path compiled_folder =
      folder_fd ? inherited_folder_path(folder_fd.get()) : project.root;
  // No process empties the build folder while this job uses it; its lock is waited for no longer
  // than the compile's time limit.
  HeldBuildFolder build_folder = hold_build_folder(
      project.build_dir, std::chrono::steady_clock::now() + std::min(timeout, kLongestLockWait));
  if (build_folder.failure) {
    // A folder that the disk had no room for (or a read-only one) is told as a compile's
    // refused write is, with the advice.
    std::optional<WriteRefusal> refused;
    if (is_write_refusal(build_folder.failure->error)) {
      refused = WriteRefusal{build_folder.failure->folder, build_folder.failure->error};
    }
    const std::string message =
        refused ? write_refusal_message(*refused) : build_folder.failure->message;
    json failed = job_event("job.failed", job_id);
    failed["engine"] = engine.program;
    failed["ms"] = compile_ms(start, CompileResult{});
    failed["error"] = message;
    failed["reason"] = build_folder.failure->timed_out ? "timeout" : "failed";
    if (refused) {
      json issues = job_event("job.issues", job_id);
      IssueReport report;
      note_write_refusal(report, refused);
      issues["report"] = issue_report_json(report);
      emit_event(state, project.id, std::move(issues));
    }
    std::vector<std::string> evicted =
        store_job(project, job_id,
                  Job{.log = message + "\n", .entry = *entry, .pdf = {}, .ok = false,
                      .program = engine.program, .folder = folder, .write_refused = refused});
    emit_event(state, project.id, std::move(failed));
    for (const std::string& id : evicted) {
      std::error_code ec;
      fs::remove_all(project.build_dir / id, ec);
    }
    emit_event(state, project.id, job_event("job.end", job_id));
    return;
  }
  // An edit-and-rebuild starts from the state of the last success of the same document in the
  // same folder, as a reused folder would; a seeded compile whose first pass fails starts over
  // fresh.
  bool seeded = false;
  std::optional<fs::path> latest = seed_source(project, engine.program, *entry, folder, true);
  std::optional<fs::path> from = seed_source(project, engine.program, *entry, folder);
  if (from) {
    std::error_code ec;
    fs::create_directories(out, ec);
    seeded = !ec && seed_output_folder(*from, out) > 0;
  }
  // A failed build after it seeds nothing but the folders it made for \include'd chapters.
  if (latest && latest != from) {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (!ec) seed_folders(*latest, out);
  }
  // The PDF of the last success, against which the room of a failure is weighed.
  uint64_t earlier_pdf = 0;
  if (latest) {
    std::error_code ec;
    const uintmax_t bytes = fs::file_size(*latest / entry_pdf_name(*entry), ec);
    if (!ec) earlier_pdf = bytes;
  }
  CompileResult result = compile_run(
      engine.program, project.root, *entry, out, timeout, limits,
      [&](const CompileProgress& progress) {
        job_progress_event(state, project, job_id, progress);
      },
      seeded, folder_fd ? folder_fd.get() : -1, earlier_pdf);
  if (engine.notice) result.log = *engine.notice + result.log;
  // What is read after the compile is read within what is left of its time limit and read
  // budget: its TeX log, in pieces, then what the last good copy needs.
  BuildReads reads(start + result.setup + timeout, result.reads_left.value_or(kBuildReadBudget));
  const TexLogLines tex_log = read_build_tex_log(result, out, *entry, reads);
  // The log names the limit as this service sets it: the compile ends its log with the text.
  if (size_t at = result.log.rfind(kTimeoutText); result.timed_out && at != std::string::npos) {
    result.log.replace(at, kTimeoutText.size(), kServiceTimeoutText);
  }
  uint64_t ms = compile_ms(start, result);

  if (!result.log.empty()) {
    json log = job_event("job.log", job_id);
    log["text"] = result.log;
    emit_event(state, project.id, std::move(log));
  }
  const MissingInputs found = detect_missing_inputs(compiled_folder, *entry, tex_log, result.log,
                                                    result.ok, engine.program);
  const std::optional<std::string> map_failure =
      result.ok ? std::nullopt : font_map_failure(result, found);
  json issues = job_event("job.issues", job_id);
  IssueReport report = parse_job_log(result.log, compiled_folder);
  note_write_refusal(report, result.write_refused);
  note_font_map_missing(report, map_failure);
  note_tex_log_too_long(report, tex_log);
  issues["report"] = issue_report_json(report);
  emit_event(state, project.id, std::move(issues));

  json outcome;
  if (result.ok) {
    outcome = job_event("job.done", job_id);
    outcome["engine"] = engine.program;
    outcome["ms"] = ms;
    save_last_good(project.root, *entry, out, result.log, folder_fd ? folder_fd.get() : -1,
                   &reads);
  } else {
    auto [reason, message] = failure_reason(result, map_failure, &report);
    outcome = job_event("job.failed", job_id);
    outcome["engine"] = engine.program;
    outcome["ms"] = ms;
    outcome["error"] = message;
    outcome["reason"] = reason;
  }

  std::optional<StaleKernel> stale;
  if (!result.ok) stale = detect_stale_kernel(result.log);

  std::vector<std::string> evicted =
      store_job(project, job_id, Job{.log = result.log, .entry = *entry, .pdf = result.pdf,
                                     .ok = result.ok, .program = engine.program, .folder = folder,
                                     .write_refused = result.write_refused,
                                     .font_map_missing = map_failure});
  emit_event(state, project.id, std::move(outcome));

  if (engine.missing) {
    if (const EngineSpec* provider = engine_spec_for_program(*engine.missing)) {
      bool managed = current_tool_env()->managed;
      uint64_t bytes = 0;
      for (const EngineInfo& info : list_engines(managed).engines) {
        if (info.id == provider->id) bytes = info.bytes;
      }
      json missing = job_event("engine.missing", job_id);
      missing["program"] = *engine.missing;
      missing["engine"] = provider->id;
      missing["name"] = provider->name;
      missing["bytes"] = bytes;
      missing["managed"] = managed;
      emit_event(state, project.id, std::move(missing));
    }
  }
  if (stale) {
    TexChoice choice = lock_settings(state)->tex;
    json event = job_event("tex.stale", job_id);
    event["kernel"] = stale->kernel ? json(*stale->kernel) : json(nullptr);
    event["want"] = stale->want ? json(*stale->want) : json(nullptr);
    event["tex"] = json::parse(tex_status_json(tex_status(choice)).dump());
    emit_event(state, project.id, std::move(event));
  }
  if (compiled) compiled();
  run_missing_input_steps(state, project, job_id, found);

  for (const std::string& id : evicted) {
    std::error_code ec;
    fs::remove_all(project.build_dir / id, ec);
  }
  emit_event(state, project.id, job_event("job.end", job_id));
}

}  // namespace quor
