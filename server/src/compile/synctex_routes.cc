/*
 * Answers the two SyncTeX lookups with JSON. Each reply function checks its query parameters, gets
 * the job's parsed data through load_for and load_synctex, and runs one lookup on it; the first
 * step that fails decides the error reply. The handlers add nothing but the process-wide cache, so
 * a caller can pass a cache of its own to the reply functions.
 */
#include "compile/synctex_routes.h"

#include <mutex>
#include <optional>
#include <string>

#include "compile/job_routes.h"
#include "compile/jobs.h"
#include "core/app_state.h"
#include "core/fail.h"
#include "core/project.h"

namespace quor {

namespace {

// `names` lists what the route requires, not what was absent; a value that does not parse gets the
// same answer.
Reply missing_params(std::string_view names) {
  Fail f = new_fail("request.missingParam", "缺少 " + std::string(names));
  return respond_error(add_param(std::move(f), "names", std::string(names)), 400);
}

std::string path_param_or_empty(const Request& request, std::string_view name) {
  const std::string* value = request.path_param(name);
  return value ? *value : std::string();
}

std::variant<std::shared_ptr<const SyncTexData>, Reply> load_for(AppState& state,
                                                                 SyncTexCache& cache,
                                                                 const Request& request) {
  return load_synctex(state, cache, path_param_or_empty(request, "id"),
                      path_param_or_empty(request, "job"));
}

}  // namespace

std::variant<std::shared_ptr<const SyncTexData>, Reply> load_synctex(AppState& state,
                                                                     SyncTexCache& cache,
                                                                     std::string_view project_id,
                                                                     std::string_view job) {
  std::shared_ptr<Project> project = find_project(state, project_id);
  if (!project) return respond_error(project_not_found(), 404);
  // Resolved before the lock below is taken, so the id is looked up again there; a job gone by
  // then ends in "pdf.none".
  std::string id = resolve_job_id(*project, std::string(job));
  std::optional<fs::path> pdf;
  {
    std::lock_guard lock(project->jobs_mutex);
    auto it = project->jobs.by_id.find(id);
    // An unknown id, a null entry and a job without a PDF all leave `pdf` empty and share one 404.
    if (it != project->jobs.by_id.end() && it->second) pdf = it->second->pdf;
  }
  if (!pdf) return respond_error(new_fail("pdf.none", "没有该任务的 PDF"), 404);
  return cache.load(project->id, project->root, synctex_path_for(*pdf), state.compiler);
}

SyncTexCache& route_synctex_cache() {
  static SyncTexCache cache;
  return cache;
}

Reply synctex_edit_reply(AppState& state, Request& request, SyncTexCache& cache) {
  std::optional<double> page = query_number(request, "page");
  std::optional<double> x = query_number(request, "x");
  std::optional<double> y = query_number(request, "y");
  // Tests presence, not value: page=0 passes here and ends in "synctex.noSource".
  if (!page || !x || !y) return missing_params("page, x, y");
  auto loaded = load_for(state, cache, request);
  // Past this check the variant holds the data, so std::get<0> below cannot throw.
  if (Reply* error = std::get_if<Reply>(&loaded)) return std::move(*error);
  std::optional<SyncSource> found = synctex_edit(*std::get<0>(loaded), *page, *x, *y);
  if (!found) return respond_error(new_fail("synctex.noSource", "这里对应不到项目里的源码"), 404);
  ordered_json answer;
  answer["file"] = found->file;
  answer["line"] = found->line;
  return json_reply(200, dump_json(answer));
}

Reply handle_synctex_edit(AppState& state, Request& request) {
  return synctex_edit_reply(state, request, route_synctex_cache());
}

Reply synctex_view_reply(AppState& state, Request& request, SyncTexCache& cache) {
  const std::string* file = request.query_param("file");
  std::optional<uint32_t> line = query_u32(request, "line");
  // An empty `file` is present and goes on to "synctex.noSpot", while an empty `line` is no number
  // and stops here.
  if (!file || !line) return missing_params("file, line");
  auto loaded = load_for(state, cache, request);
  if (Reply* error = std::get_if<Reply>(&loaded)) return std::move(*error);
  std::optional<SyncSpot> spot = synctex_view(*std::get<0>(loaded), *file, *line);
  if (!spot) return respond_error(new_fail("synctex.noSpot", "PDF 里找不到这一行"), 404);
  // Keys keep their insertion order in the body. A box at (100, 100), 100 wide, 10 high and 0 deep
  // gives x 100, y 90, w 100, h 10.
  ordered_json answer;
  answer["page"] = spot->page;
  answer["x"] = spot->x;
  answer["y"] = spot->y;
  answer["w"] = spot->w;
  answer["h"] = spot->h;
  return json_reply(200, dump_json(answer));
}

Reply handle_synctex_view(AppState& state, Request& request) {
  return synctex_view_reply(state, request, route_synctex_cache());
}

}  // namespace quor
