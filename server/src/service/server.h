// The service entry: turns a bound listener and the host's start options into the running local
// service, and the housekeeping routines of its start.
#pragma once

#include <filesystem>
#include <memory>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/http_server.h"

namespace quor {

// Starts the service on `listener` and serves until the process ends. In one pass it settles
// the data directory and the project library (printing a line when the settings' library is
// unusable or the old "quires" folder is moved), loads the stores the service keeps in memory,
// works out the onboarding, the compiler and the tool environment, sets the leftover trial
// folders aside, starts the housekeeping thread and builds the AppState; then the router, the
// banner and the serve loop take over.
// Returns only on failure: "server.dataFolder" (what is wrong and what to do, from
// make_data_folder) when the data directory is not this user's alone, before anything is made
// there, or cannot be made on a full or read-only disk ("无法创建项目库目录 <library>: " and the
// system's text first, then the uppermost folder that could not be made and its disk, with the
// advice for it); "server.libraryFolder" (the same, from
// settle_library_folder) when the library, named by the host, the settings or the default, does
// not pass the same rule, before anything is made for it; "server.libraryDir" (message
// "无法创建项目库目录 <library>: " and the system's text, or on a full or read-only disk the
// uppermost folder that could not be made, its disk and the advice) when the library folder
// cannot be created, before anything is served; or the failure of the serve loop. The host's
// `serving` hook is called only once all of this has passed.
Status run_server(Listener listener, ServerOptions options);

// Moves the folder ai-verify of the data directory `data` (where trial compiles keep their
// scratch folders; a killed service leaves its trials there) under a new name into the folder
// ai-verify.old, made when missing; failures ignored. Runs before the service answers, so that
// the housekeeping thread, however late it runs, never removes a trial of this run.
void set_aside_trial_leftovers(const std::filesystem::path& data);

// The body of the housekeeping thread of start-up: removes the folder ai-verify.old of the data
// directory and an install's leftovers (failures ignored), runs prepare_managed_tex, then fills
// the shared TeX caches. The project variable trees are pruned by a thread of their own. Touches
// no field of AppState.
void startup_cleanup();

// Prepares the built-in TeX's user tree while it is in use (rebuilds the stale formats of the
// extra engines, then registers the tree's font maps), then refreshes the font name map in every
// case. Never fails; problems only write a line to standard error.
void prepare_managed_tex();

}  // namespace quor
