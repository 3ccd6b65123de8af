// POST /api/p/:id/snapshot: the project's snapshot of user-tree packages, taken from its newest
// successful compile (or its newest compile when none succeeded). Kept beside the compile jobs'
// table, which it reads, and the snapshot export of the managed TeX Live, which it calls.
#pragma once

#include <optional>
#include <string>

#include "core/project.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The newest job id of the table whose job is stored (and succeeded, with `ok_only`); none when
// no job qualifies. The caller holds the project's job lock.
std::optional<std::string> newest_job_id(const JobTable& jobs, bool ok_only);

Reply handle_project_snapshot(AppState& state, Request& request);

}  // namespace quor
