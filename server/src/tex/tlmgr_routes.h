// Maintenance of the user's own TeX Live's tlmgr: whether tlmgr has an update of itself, and
// that update. With the built-in TeX none of this applies: its tree is kept by the service.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "core/reply.h"
#include "core/request.h"
#include "texlive/install.h"
#include "texlive/tlmgr.h"

namespace quor {

struct AppState;

// {"state": "na"} with the built-in TeX or without a TeX Live root on the tool search path;
// otherwise "unknown" (with "detail"), "stale" (with "local" and "remote") or "current", each
// with "admin". Never fails: every problem of the check is an "unknown".
nlohmann::json tlmgr_status_task(const std::optional<std::string>& repository);

// Runs "tlmgr update --self" (through the administrator prompt when the tree is not writable)
// under a 600 s deadline: the report of the run, or a failure text when it could not be run.
InstallOutcome tlmgr_update_task(const std::optional<std::string>& repository,
                                 bool archive_fallback);

// The report of a finished self-update run, from the runner's facts.
InstallReport self_update_report(const TlmgrRun& run);

// GET /api/tex/tlmgr.
Reply handle_tlmgr_status(AppState& state, Request& request);

// POST /api/tex/tlmgr/update: 409 "case.unmanaged" with the built-in TeX, 409 "case.busy" while
// another change of the tree runs, 400 "case.installFailed" when tlmgr cannot be run, else 200
// with the install report.
Reply handle_tlmgr_update(AppState& state, Request& request);

}  // namespace quor
