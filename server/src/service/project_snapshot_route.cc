/*
 * Answers a request for a project's package snapshot by choosing one of its compile jobs and
 * handing that job's recorder file to the snapshot export. The job id and its entry are copied out
 * under the project's job lock, so the lock is not held during the export. The export itself runs
 * only once the case guard has granted its busy token.
 */
#include "service/project_snapshot_route.h"

#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "compile/jobs.h"
#include "core/fail.h"
#include "texlive/case_guard.h"
#include "texlive/project_snapshot.h"

namespace quor {

std::optional<std::string> newest_job_id(const JobTable& jobs, bool ok_only) {
  for (auto id = jobs.order.rbegin(); id != jobs.order.rend(); ++id) {
    auto job = jobs.by_id.find(*id);
    if (job == jobs.by_id.end() || !job->second) continue;
    if (!ok_only || job->second->ok) return *id;
  }
  return std::nullopt;
}

Reply handle_project_snapshot(AppState& state, Request& request) {
  const std::string* id = request.path_param("id");
  std::shared_ptr<Project> project = id ? find_project(state, *id) : nullptr;
  if (!project) return respond_error(project_not_found(), 404);
  if (std::optional<Reply> refused = ensure_writable(state, *project)) return std::move(*refused);
  std::optional<std::string> job_id;
  std::string entry;
  {
    // Both lookups and the read of the entry share one lock: newest_job_id returns only ids it
    // found in by_id, so at() cannot throw while the table stays unchanged.
    std::lock_guard lock(project->jobs_mutex);
    job_id = newest_job_id(project->jobs, true);
    if (!job_id) job_id = newest_job_id(project->jobs, false);
    if (job_id) entry = project->jobs.by_id.at(*job_id)->entry;
  }
  if (!job_id) {
    return respond_error(new_fail("case.snapshotNeedsBuild",
                                  "先编译一次，才知道这个项目用到了哪些宏包"),
                         409);
  }
  std::variant<CaseBusy, Reply> guard = case_guard(state);
  if (Reply* refused = std::get_if<Reply>(&guard)) return std::move(*refused);
  std::string name = project_snapshot_name(project->root);
  std::string file_name = name + ".quorcase";
  fs::path recorder = recorder_file_name(project->build_dir / *job_id, entry);
  Result<SnapshotExport> exported = SnapshotExport{};
  try {
    // The token belongs to this block, so it is destroyed as soon as the export returns or throws.
    CaseBusy busy = std::move(std::get<CaseBusy>(guard));
    exported = export_project_snapshot_task(recorder, name, project->root / file_name);
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
  if (!exported) return respond_error(exported.fail(), 400);
  ordered_json reply;
  reply["bytes"] = exported->bytes;
  reply["files"] = exported->files;
  reply["packages"] = exported->packages;
  reply["path"] = file_name;
  return json_reply(200, dump_json(reply));
}

}  // namespace quor
