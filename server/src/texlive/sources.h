// Download sources of the managed TeX Live: the eight preset mirrors, the check of a custom
// source, and the rules that turn a user's value into stored settings and stored settings into
// the repository handed to tlmgr.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/settings.h"

namespace quor {

// One download source that the settings may name by its id.
struct MirrorPreset {
  std::string_view id;
  std::string_view url;     // the source's tlnet folder, without a trailing "/"
  std::string_view region;  // "cn" (mainland China) or "global"
};

// The eight presets in their fixed order: ctan, tuna, ustc, aliyun, huawei, bfsu, sjtu, nju.
// Every list of presets (settings reply, probe candidates) follows this order.
std::span<const MirrorPreset> mirror_presets();

// The preset named exactly `id` (case-sensitive), or null.
const MirrorPreset* find_mirror_preset(std::string_view id);

// The repository address the settings ask for: a preset's url, the trimmed customMirror when
// mirror is "custom" (none when that is empty), none for "tlmgr" and anything else.
std::optional<std::string> mirror_url(const Settings& settings);

// Checks a custom source (already trimmed by the caller). None when it is 1 to 512 bytes without
// white space or quotation marks and either begins with "https://" or "http://", or is an
// absolute folder holding the regular file tlpkg/texlive.tlpdb. Otherwise the code:
// "settings.localMirrorInvalid" for an absolute folder without that file,
// "settings.badCustomMirror" for everything else. Touches the file system only for a folder.
std::optional<std::string_view> check_local_tlnet(std::string_view source);

// Whether the text holds a Unicode white-space character or a double or single quotation mark.
bool has_white_space_or_quote(std::string_view text);

// What a user's value stores: the mirror id and the custom address (empty unless "custom").
struct MirrorChoice {
  std::string mirror;
  std::string custom_mirror;
  bool operator==(const MirrorChoice&) const = default;
};

// Maps a value typed by a user (a preset id, "tlmgr", a preset URL, a URL or a local tlnet
// folder) to the settings to store, or a validation code ("settings.badMirror",
// "settings.badCustomMirror", "settings.localMirrorInvalid"). A pasted preset URL, with or
// without trailing slashes, becomes the preset id; the word "custom" itself is refused.
std::variant<MirrorChoice, std::string_view> resolve_mirror(std::string_view value);

}  // namespace quor
