// The writing assistant route POST /api/p/:id/ai/assist: the project's preamble, engine and
// last-good text gathered around an edit or fix request, answered by the completion stream.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ai/prompts.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The class and packages of the main document `main` (project-relative) under `root`, read from
// at most 20000 characters before "\begin{document}" with comments removed; empty when there is
// no main document or it does not read as UTF-8. Never fails.
PreambleSummary preamble_summary(const std::filesystem::path& root,
                                 const std::optional<std::string>& main);

Reply handle_ai_assist(AppState& state, Request& request);

}  // namespace quor
