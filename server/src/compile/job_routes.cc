/*
 * Answers the HTTP requests about a project's compile jobs: the list, one job's log, one job's
 * PDF, and the copy of that PDF into the project folder. Each handler first finds the project from
 * the route and replies 404 without one. The single-job handlers then pass the path parameter
 * through resolve_job_id and look the result up with find_job, so a stale or unknown id shows up
 * as a missing job there. Job table and running flag have separate mutexes, which are never held
 * together here.
 */
#include "compile/job_routes.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compile/build_route.h"
#include "compile/compile.h"
#include "compile/jobs.h"
#include "core/app_state.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/project.h"
#include "library/entry.h"

namespace quor {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

Fail pdf_none() { return new_fail("pdf.none", "没有可用的 PDF"); }

std::string job_param(const Request& request) {
  const std::string* job = request.path_param("job");
  return job ? *job : std::string();
}

// Opens a regular file for reading without waiting on a FIFO or a device.
std::error_code open_regular_file(const fs::path& path, std::shared_ptr<const ReplyFile>& file) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once; O_CLOEXEC keeps the
  // descriptor out of programs this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved before close, which may overwrite it.
    std::error_code error(errno, std::generic_category());
    ::close(fd);
    return error;
  }
  // A directory also opens with O_RDONLY, so the type is tested, and on the descriptor, not the
  // path: the file checked is the file sent.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::make_error_code(std::errc::invalid_argument);
  }
  // From here the descriptor belongs to the ReplyFile and is not closed in this function. `file`
  // stays untouched on every error path.
  file = std::make_shared<const ReplyFile>(fd, static_cast<uint64_t>(info.st_size));
  return {};
}

// Copies `source` to `target` through a fresh temporary sibling renamed over it.
std::error_code copy_replacing(const fs::path& source, const fs::path& target) {
  // A sibling lies in the target's folder, since rename cannot move a file between file systems.
  fs::path temp = unique_temp_path(target, "pdf.tmp");
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::none, ec);
  if (!ec) fs::rename(temp, target, ec);
  if (ec) {
    // The clean-up has its own error code, so `ec` still tells why the copy or rename failed.
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return ec;
}

}  // namespace

std::string resolve_job_id(Project& project, const std::string& reference) {
  if (reference == "latest") {
    std::lock_guard lock(project.jobs_mutex);
    if (!project.jobs.order.empty()) return project.jobs.order.back();
  }
  return reference;
}

Reply handle_jobs(AppState& state, Request& request) {
  std::shared_ptr<Project> project = find_project(state, route_project_id(request));
  if (!project) return respond_error(project_not_found(), 404);
  bool running = false;
  {
    // Flag and rows are read under separate locks, so `running` may be slightly older than the
    // list.
    std::lock_guard lock(project->flags_mutex);
    running = project->flags.running;
  }
  ordered_json rows = ordered_json::array();
  {
    std::lock_guard lock(project->jobs_mutex);
    for (auto it = project->jobs.order.rbegin(); it != project->jobs.order.rend(); ++it) {
      auto job = project->jobs.by_id.find(*it);
      // An id without a stored job is skipped, so the list can be shorter than `order`.
      if (job == project->jobs.by_id.end() || !job->second) continue;
      ordered_json row;
      row["entry"] = job->second->entry;
      row["jobId"] = *it;
      row["ok"] = job->second->ok;
      // Tells only that a path is recorded; the file itself is first tried when the PDF is
      // requested.
      row["pdf"] = job->second->pdf.has_value();
      rows.push_back(std::move(row));
    }
  }
  ordered_json body;
  body["jobs"] = std::move(rows);
  body["running"] = running;
  return json_reply(200, dump_json(body));
}

Reply handle_job_log(AppState& state, Request& request) {
  std::shared_ptr<Project> project = find_project(state, route_project_id(request));
  if (!project) return respond_error(project_not_found(), 404);
  std::optional<Job> job = find_job(*project, resolve_job_id(*project, job_param(request)));
  if (!job) return respond_error(new_fail("job.notFound", "没有该任务"), 404);
  Reply reply;
  // A successful job with the log "done" gives "done", an empty line, then "[ok=true]".
  reply.body = job->log + "\n\n[ok=" + (job->ok ? "true" : "false") + "]";
  reply.set_header("content-type", "text/plain; charset=utf-8");
  return reply;
}

Reply handle_job_pdf(AppState& state, Request& request) {
  std::shared_ptr<Project> project = find_project(state, route_project_id(request));
  if (!project) return respond_error(project_not_found(), 404);
  std::optional<Job> job = find_job(*project, resolve_job_id(*project, job_param(request)));
  if (!job || !job->pdf) return respond_error(pdf_none(), 404);
  // Sent from the open file as the client reads it: a PDF of any size costs a buffer, not its
  // size, per request.
  Reply reply;
  if (std::error_code ec = open_regular_file(*job->pdf, reply.file)) {
    std::string text = ec.message();
    return respond_error(add_detail(new_fail("pdf.readFailed", "读取 PDF 失败: " + text), text), 404);
  }
  reply.set_header("content-type", "application/pdf");
  return reply;
}

Reply handle_job_export(AppState& state, Request& request) {
  std::shared_ptr<Project> project = find_project(state, route_project_id(request));
  if (!project) return respond_error(project_not_found(), 404);
  // The write guard comes before the job lookup, so a refused project gets that answer even for an
  // unknown job.
  if (std::optional<Reply> refused = ensure_writable(state, *project)) return std::move(*refused);
  std::optional<Job> job = find_job(*project, resolve_job_id(*project, job_param(request)));
  if (!job || !job->pdf) return respond_error(pdf_none(), 404);
  std::optional<std::string> entry = job->entry;
  // A job stored with an empty entry takes the project's current one; without either there is no
  // name for the PDF.
  if (entry->empty()) entry = project_entry(state, *project);
  if (!entry) return respond_error(no_main_file(), 400);
  std::string name = pdf_name(*entry);
  // An error here can also come from reading the job's PDF, and is still reported as
  // "export.writeFailed".
  if (std::error_code ec = copy_replacing(*job->pdf, project->root / name)) {
    std::string text = ec.message();
    Fail failed = add_detail(new_fail("export.writeFailed", "写入 PDF 失败: " + text), text);
    if (std::optional<std::string> advice = pdf_copy_refusal_advice(
            project->root / name, write_refusal_errno(ec), "，再导出")) {
      failed = add_param(std::move(failed), "hint", *advice);
    }
    return respond_error(std::move(failed), 500);
  }
  return json_reply(200, dump_json(json{{"path", name}}));
}

}  // namespace quor
