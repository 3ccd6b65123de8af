// Removing an installed extra engine from the built-in TeX Live's user tree: its kanji maps, its
// files as its manifest records them, the manifest, and the tree's file name database.
#pragma once

#include <optional>
#include <string_view>

#include "core/reply.h"
#include "core/request.h"
#include "tex/engines.h"
#include "texlive/case_guard.h"

namespace quor {

struct AppState;

// The blocking work of an uninstall; `busy` is the claimed busy flag of the managed TeX Live,
// cleared when the task ends. "engines.unknown" for an id outside the catalogue,
// "engines.builtin" for XeTeX and pdfTeX, "engines.installFailed" when the built-in TeX Live
// cannot be located. An engine without a manifest counts as not installed: success, nothing
// touched. Files the manifest names outside the engine folder and the user trees are left in
// place and reported on standard error.
std::optional<EngineError> uninstall_engine_task(CaseBusy busy, std::string_view id);

// POST /api/engines/:id/uninstall: 200 {"ok": true}; 409 "engines.unmanaged" with the user's own
// TeX and 409 "case.busy" while an install or uninstall runs (both before the id is looked at);
// 400 for an EngineError.
Reply handle_engine_uninstall(AppState& state, Request& request);

}  // namespace quor
