// The job endpoints: the stored jobs of a project, and the PDF and log of one job, with "latest"
// for the newest; the export of a job's PDF into the project folder.
#pragma once

#include <string>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;
struct Project;

// The job id that `reference` names: the newest stored job for "latest" when the table holds
// one, else the reference itself (which may name no stored job).
std::string resolve_job_id(Project& project, const std::string& reference);

// GET /api/p/:id/jobs: {"jobs": [{entry, jobId, ok, pdf} ..., newest first], "running"}.
Reply handle_jobs(AppState& state, Request& request);

// GET /api/p/:id/pdf/:job: the job's PDF, sent from the open file as the client reads it,
// never read whole; 404 "pdf.none", or "pdf.readFailed" when it cannot be opened.
Reply handle_job_pdf(AppState& state, Request& request);

// GET /api/p/:id/log/:job: the job's log, two line feeds and "[ok=true]" or "[ok=false]";
// 404 "job.notFound".
Reply handle_job_log(AppState& state, Request& request);

// POST /api/p/:id/export/:job: copies the job's PDF to pdf_name(entry) at the top of the project
// folder through a temporary sibling and a rename, so a link at that name is replaced, never
// written through; {"path": name}. 403 from the write guard, 404 "pdf.none", 400 "build.noTex",
// 500 "export.writeFailed".
Reply handle_job_export(AppState& state, Request& request);

}  // namespace quor
