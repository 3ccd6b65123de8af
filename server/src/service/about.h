// Liveness and version facts of the running service.
#pragma once

#include "core/app_state.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

// GET /api/health: {"bundledTex", "engine", "home", "ok": true}. Starts no TeX tool and takes
// only the short read locks of the tool environment and the library.
Reply handle_health(AppState& state, Request& request);

// GET /api/about: the facts of health with the build's version, build number and date, the
// operating system and architecture it was built for, and the TeX Live root and release found
// on the tool search path (null when there is none).
Reply handle_about(AppState& state, Request& request);

}  // namespace quor
