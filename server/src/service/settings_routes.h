// The settings endpoints: reading the settings with the facts the settings page shows, changing
// them through a partial update, and showing the service's folders in the file manager.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"
#include "texlive/probe.h"
#include "texlive/sources.h"

namespace quor {

struct AppState;

// The TeX Live facts of GET /api/settings: {"archive", "texRoot", "texVersion",
// "tlmgrRepository"}, each text or null: what known_texlive_facts answers within its wait.
nlohmann::json settings_tex_task();

// GET /api/settings: 200 with {"env", "presets", "settings"}. Never fails on its own account.
Reply handle_settings(AppState& state, Request& request);

// PUT /api/settings, body SettingsPatch: checks the merged settings, writes settings.json and
// answers 200 with the saved settings in their declaration order. A failed check answers 400
// and a failed write 500 "settings.saveFailed"; either leaves the file and the cache untouched.
Reply handle_settings_put(AppState& state, Request& request);

// The blocking part of the probe route: adds ("tlmgr", TeX Live's configured repository) when
// there is one and probes every candidate at once (probe_candidates).
std::map<std::string, std::optional<uint64_t>> probe_mirrors_task(
    std::vector<ProbeCandidate> candidates);

// POST /api/settings/mirrors/probe, body ProbeBody {"custom"}: the milliseconds each source
// took to answer (null when it did not), by id: the eight presets, "custom" when the body's
// source passes check_local_tlnet, "tlmgr" when TeX Live names a repository.
Reply handle_mirrors_probe(AppState& state, Request& request);

// POST /api/settings/reveal, body RevealBody: creates the named folder ("library", "appearance"
// or "quor", the data directory) when missing and answers 200 {"ok": true}; any other name is
// 400 "request.missingParam".
Reply handle_settings_reveal(AppState& state, Request& request);

}  // namespace quor
