// The SyncTeX routes: a PDF point of a stored job to its project file and line, and a source
// line to its page and rectangle in the job's PDF.
#pragma once

#include <memory>
#include <string_view>
#include <variant>

#include "compile/synctex.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The parsed .synctex file of a job (":job" is a job id or "latest"), from `cache` while the file
// is unchanged, or the finished error reply: 404 "project.notFound", 404 "pdf.none" for a job
// that is not stored or made no PDF, 501 "synctex.unavailable" (with the service's compiler
// name) and 500 "synctex.readFailed" from the cache. The job-table lock is held only to copy the
// PDF path.
std::variant<std::shared_ptr<const SyncTexData>, Reply> load_synctex(AppState& state,
                                                                     SyncTexCache& cache,
                                                                     std::string_view project_id,
                                                                     std::string_view job);

// The cache the routes share: the parsed file last read for each project, for the life of the
// process.
SyncTexCache& route_synctex_cache();

// GET /api/p/:id/synctex/:job/edit?page=&x=&y=: {"file","line"}; 400 "request.missingParam"
// before the project is looked at, 404 "synctex.noSource" when nothing answers. The handler
// reads through route_synctex_cache, the reply function through the cache it is given.
Reply handle_synctex_edit(AppState& state, Request& request);
Reply synctex_edit_reply(AppState& state, Request& request, SyncTexCache& cache);

// GET /api/p/:id/synctex/:job/view?file=&line=: {"page","x","y","w","h"}; 400
// "request.missingParam" before the project is looked at, 404 "synctex.noSpot" when nothing
// answers.
Reply handle_synctex_view(AppState& state, Request& request);
Reply synctex_view_reply(AppState& state, Request& request, SyncTexCache& cache);

}  // namespace quor
