/*
 * Answers the install and reinstall requests and settles what depends on them. Both handlers parse
 * the body, sort the names and drop repeats, claim the one busy slot, open the install record and
 * run a worker in the same call, then turn its outcome into a reply. The plain install worker also
 * edits the shared queue under its lock; both workers end by refreshing the font maps. The claim
 * has to come before the record, so that the record is closed again while the claim is still held.
 */
#include "texlive/install_routes.h"

#include <algorithm>
#include <mutex>

#include "core/app_state.h"
#include "core/body.h"
#include "core/bodies.h"
#include "core/fail.h"
#include "core/queue.h"
#include "core/toolenv.h"
#include "tex/fontmap.h"
#include "texlive/fontmaps.h"
#include "texlive/lookup.h"
#include "texlive/progress.h"
#include "texlive/removal.h"
#include "texlive/tools.h"

namespace quor {

namespace {

// The length 3 given to the view keeps the leading NUL in the set; without it the view would end
// at that NUL, be empty, and let slashes through. "a.b" passes, while "..", ".x" and "a/b" do not.
bool valid_project_id_text(const std::string& id) {
  return !id.empty() && id.size() <= 255 && id.front() != '.' &&
         id.find_first_of(std::string_view("\0/\\", 3)) == std::string::npos;
}

// The answer to a finished install or reinstall worker: its report, or its failure message.
Reply install_outcome_reply(const InstallOutcome& outcome) {
  // A report goes out as a report even when its ok is false; only the plain message alternative
  // becomes a 400.
  if (auto* report = std::get_if<InstallReport>(&outcome)) return write_install_reply(*report);
  const std::string& message = std::get<std::string>(outcome);
  return respond_error(add_param(new_fail("case.installFailed", message), "detail", message), 400);
}

Reply install_crashed() {
  return respond_error(new_fail("case.installCrashed", "安装过程异常中断"), 500);
}

// Ends the install record when the worker leaves, however it leaves.
struct InstallRecordEnd {
  ~InstallRecordEnd() { end_install(); }
};

// The progress record's last phase: the packages are in, the queue and font maps follow.
void enter_finish_phase() {
  with_install_progress([](InstallProgress& p) {
    // The clock restarts together with the phase, so it times this phase and not the whole run.
    p.phase = "finish";
    p.phase_clock = Clock::now();
  });
}

// After packages came in: fontspec's name map is rebuilt, and with the user tree in use the font
// maps that installed packages declare are switched on; a failure there is added to the log.
void refresh_maps_after_install(InstallReport& report, bool user_tree) {
  // The name map is rebuilt for a failed report too; only the font maps below depend on ok.
  refresh_font_map();
  if (!user_tree || !report.ok) return;
  FontMapsOutcome maps = setup_case_font_maps();
  // The failure only lengthens the log: report.ok stays true, since the packages themselves are
  // in.
  if (auto* failed = std::get_if<std::string>(&maps)) report.log += "\n" + *failed;
}

}  // namespace

InstallOutcome install_packages_task(AppState& state, const InstallTask& task) {
  // Read once and used for both the run and the map refresh, so the two agree on the mode even if
  // the tool environment changes meanwhile.
  bool managed = current_tool_env()->managed;
  InstallOutcome outcome = run_case_install(task.names, task.seed_files, managed, task.repository,
                                            task.archive_fallback);
  if (auto* report = std::get_if<InstallReport>(&outcome)) {
    {
      // Held for the edit and the save together, and released before the font maps are refreshed,
      // so other queue requests do not wait for that.
      std::lock_guard lock(state.queue_mutex);
      Queue& queue = state.queue.queue;
      bool changed = false;
      if (report->ok) {
        // The compound |= evaluates its right side each time; a short-circuiting || would stop
        // erasing after the first hit.
        for (const std::string& name : task.names) changed |= queue.packages.erase(name) > 0;
        for (const std::string& name : report->also) changed |= queue.packages.erase(name) > 0;
        for (const std::string& file : task.seed_files) changed |= queue.files.erase(file) > 0;
      } else if (report->offline) {
        // With the source out of reach, nothing leaves the queue; the wanted names are put into it
        // for the task's project instead.
        changed = queue_add_missing(queue.packages, task.names, task.project);
      }
      if (changed) save_queue(state.queue);
    }
    enter_finish_phase();
    refresh_maps_after_install(*report, managed);
  }
  return outcome;
}

Reply handle_case_install(AppState& state, Request& request) {
  BodyResult<InstallBody> body = parse_body<InstallBody>(request);
  if (!body) return std::move(body.rejection);
  std::vector<std::string> names = body.value->packages;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> seed_files;
  {
    // The index lock is taken first and the queue lock inside it. Code that needs both at once has
    // to keep this order, or two threads can block each other.
    std::lock_guard cache_lock(state.file_index_mutex);
    std::map<std::string, std::vector<std::string>> queued;
    {
      std::lock_guard queue_lock(state.queue_mutex);
      queued = state.queue.queue.packages;
    }
    for (const std::string& name : names) {
      // A name is known when it is queued or is the package of some cached file. A cached file
      // without a package holds an empty optional and equals no name. One unknown name refuses the
      // whole request, before anything is claimed.
      bool known = queued.contains(name) ||
                   std::any_of(state.file_index.entries.begin(), state.file_index.entries.end(),
                               [&](const auto& e) { return e.second == name; });
      if (!known) {
        return respond_error(
            add_param(new_fail("case.unknownPackage", name + " 不在缺字清单里"), "package", name),
            400);
      }
    }
    for (const auto& [file, package] : state.file_index.entries) {
      // The binary search relies on the sort above. If a.sty and b.sty both map to a requested
      // package, both become seed files, and a successful run drops both from the queue.
      if (package && std::binary_search(names.begin(), names.end(), *package)) {
        seed_files.push_back(file);
      }
    }
  }
  // Outside user mode an install goes into the installation itself, which needs an
  // administrator when its package folder is not writable.
  if (body.value->auto_ && tex_needs_admin(current_tool_env()->managed)) {
    return respond_error(new_fail("case.autoNeedsAdmin", "要管理员授权，未自动安装"), 409);
  }
  // Claimed only after the checks above, so a refused request never blocks another operation.
  std::optional<CaseBusy> busy = claim_case_busy(state);
  if (!busy) return respond_error(busy_fail(), 409);
  begin_install(names);
  // Declared after the claim and therefore destroyed before it: the record ends while the slot is
  // still taken, and cannot close the record of a following install.
  InstallRecordEnd record_end;
  DownloadSource source = current_download_source(state);
  InstallTask task;
  task.names = names;
  task.seed_files = std::move(seed_files);
  // An unusable project id is dropped rather than refused; the install goes on without a project.
  if (body.value->project && valid_project_id_text(*body.value->project)) {
    task.project = body.value->project;
  }
  task.repository = source.repository;
  task.archive_fallback = source.allow_fallback;
  InstallOutcome outcome;
  try {
    outcome = install_packages_task(state, task);
  } catch (...) {
    return install_crashed();
  }
  return install_outcome_reply(outcome);
}

InstallOutcome reinstall_packages_task(const ReinstallTask& task) {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return std::string("没有设置 TEXMFHOME");
  // Checked for the names before anything is run; a refusal is returned as a plain message, which
  // the handler answers with 400.
  std::variant<RemovableSet, std::string> removable = check_removable(*home, task.names);
  if (auto* refused = std::get_if<std::string>(&removable)) return *refused;
  InstallOutcome outcome =
      install_packages(task.names, true, task.repository, task.archive_fallback, true);
  if (auto* report = std::get_if<InstallReport>(&outcome)) {
    // A cancelled run keeps its phase as it was, but the refresh below still runs and rebuilds the
    // name map.
    if (!report->cancelled) enter_finish_phase();
    refresh_maps_after_install(*report, true);
  }
  return outcome;
}

Reply handle_case_packages_reinstall(AppState& state, Request& request) {
  BodyResult<PackagesBody> body = parse_body<PackagesBody>(request);
  if (!body) return std::move(body.rejection);
  std::variant<CaseBusy, Reply> admitted = case_guard(state);
  if (auto* refusal = std::get_if<Reply>(&admitted)) return std::move(*refusal);
  // Moved into a local so that the claim lasts until the handler returns.
  CaseBusy busy = std::move(std::get<CaseBusy>(admitted));
  std::vector<std::string> names = body.value->packages;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  begin_install(names);
  InstallRecordEnd record_end;
  DownloadSource source = current_download_source(state);
  InstallOutcome outcome;
  try {
    outcome = reinstall_packages_task({names, source.repository, source.allow_fallback});
  } catch (...) {
    return install_crashed();
  }
  return install_outcome_reply(outcome);
}

}  // namespace quor
