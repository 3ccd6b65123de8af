// Onboarding: whether this run is a fresh installation, an upgrade or neither, and the record
// onboarding.json of the version whose onboarding the user completed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

// The "seen" version of the record at `path`, or none. Never fails: a missing or unreadable
// file, text that is not one JSON value, "seen" neither a string nor null or given twice, and a
// null or missing "seen" all read as none. A one-element array ["x"] reads like {"seen":"x"}.
std::optional<std::string> read_onboarding_seen(const std::filesystem::path& path);

// The onboarding of this run: current when `seen` is this version, upgrade for another version;
// without a version, upgrade when the library holds projects or the data directory holds one of
// settings.json, folders.json, appearance, press, case (links followed), fresh otherwise.
uint8_t onboarding_kind(const std::optional<std::string>& seen, std::size_t project_count,
                        const std::filesystem::path& data_dir);

// GET /api/onboarding: {"kind": "fresh"|"upgrade"|null, "previous", "version"}.
Reply handle_onboarding(AppState& state, Request& request);

// POST /api/onboarding/done: writes {"seen": version} through a unique temporary sibling and
// marks the kind current, all under the onboarding lock; answers {"ok": true}, or 500
// "onboarding.saveFailed" with the kind unchanged when the folder or file cannot be written.
Reply handle_onboarding_done(AppState& state, Request& request);

}  // namespace quor
