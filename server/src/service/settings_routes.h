// The settings endpoints: reading the settings with the facts the settings page shows, changing
// them through a partial update, and showing the service's folders in the file manager.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// One download source of the managed TeX Live that the settings may name by its id.
struct MirrorPreset {
  std::string_view id;
  std::string_view url;     // the source's "tlnet" folder
  std::string_view region;  // "cn" (mainland China) or "global"
};

// The eight presets in their fixed order: ctan, tuna, ustc, aliyun, huawei, bfsu, sjtu, nju.
std::span<const MirrorPreset> mirror_presets();

// Checks a custom download source (already trimmed by the caller). Returns none when it is
// 1 to 512 bytes without white space or quotation marks and either begins with "https://" or
// "http://", or is an absolute folder holding the regular file tlpkg/texlive.tlpdb. Otherwise
// the code: "settings.localMirrorInvalid" for an absolute folder without that file,
// "settings.badCustomMirror" for everything else. Touches the file system only for a folder.
std::optional<std::string_view> check_local_tlnet(std::string_view source);

// GET /api/settings: 200 with {"env", "presets", "settings"}. Never fails on its own account.
Reply handle_settings(AppState& state, Request& request);

// PUT /api/settings, body SettingsPatch: checks the merged settings, writes settings.json and
// answers 200 with the saved settings in their declaration order. A failed check answers 400
// and a failed write 500 "settings.saveFailed"; either leaves the file and the cache untouched.
Reply handle_settings_put(AppState& state, Request& request);

// POST /api/settings/reveal, body RevealBody: creates the named folder ("library", "appearance"
// or "quor", the data directory) when missing and answers 200 {"ok": true}; any other name is
// 400 "request.missingParam".
Reply handle_settings_reveal(AppState& state, Request& request);

}  // namespace quor
