/*
 * Converts between what a user types, what the settings store and the repository address tlmgr
 * receives. resolve_mirror tries the preset table first, by id and then by URL, and hands only a
 * value with a slash to check_local_tlnet, passing its code on unchanged. mirror_url goes the
 * other way and does not repeat that check. The preset table is constant, so pointers into it stay
 * valid for the whole run.
 */
#include "texlive/sources.h"

#include <filesystem>
#include <system_error>

#include "core/paths.h"

namespace quor {

namespace {

// Keep each url free of a trailing slash: resolve_mirror strips the typed value before comparing,
// so a url ending in one would never match.
constexpr MirrorPreset kPresets[] = {
    {"ctan", "https://mirror.ctan.org/systems/texlive/tlnet", "global"},
    {"tuna", "https://mirrors.tuna.tsinghua.edu.cn/CTAN/systems/texlive/tlnet", "cn"},
    {"ustc", "https://mirrors.ustc.edu.cn/CTAN/systems/texlive/tlnet", "cn"},
    {"aliyun", "https://mirrors.aliyun.com/CTAN/systems/texlive/tlnet", "cn"},
    {"huawei", "https://mirrors.huaweicloud.com/CTAN/systems/texlive/tlnet", "cn"},
    {"bfsu", "https://mirrors.bfsu.edu.cn/CTAN/systems/texlive/tlnet", "cn"},
    {"sjtu", "https://mirrors.sjtug.sjtu.edu.cn/CTAN/systems/texlive/tlnet", "cn"},
    {"nju", "https://mirrors.nju.edu.cn/CTAN/systems/texlive/tlnet", "cn"},
};

std::string_view drop_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

bool has_white_space_or_quote(std::string_view text) {
  for (const auto& [c, offset] : decode_utf8(text)) {
    if (is_white_space(c) || c == '"' || c == '\'') return true;
  }
  return false;
}

std::span<const MirrorPreset> mirror_presets() { return kPresets; }

const MirrorPreset* find_mirror_preset(std::string_view id) {
  for (const MirrorPreset& preset : kPresets) {
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

std::optional<std::string> mirror_url(const Settings& settings) {
  if (const MirrorPreset* preset = find_mirror_preset(settings.mirror)) {
    return std::string(preset->url);
  }
  if (settings.mirror == "custom") {
    std::string_view custom = trim_white_space(settings.custom_mirror);
    if (custom.empty()) return std::nullopt;
    return std::string(custom);
  }
  return std::nullopt;
}

std::optional<std::string_view> check_local_tlnet(std::string_view source) {
  if (source.empty() || source.size() > 512 || has_white_space_or_quote(source)) {
    return "settings.badCustomMirror";
  }
  if (source.starts_with("https://") || source.starts_with("http://")) return std::nullopt;
  if (!source.starts_with("/")) return "settings.badCustomMirror";
  std::error_code ec;
  // With the error_code overload, a missing or unreadable path gives false instead of throwing.
  if (!std::filesystem::is_regular_file(std::filesystem::path(source) / "tlpkg" / "texlive.tlpdb",
                                        ec)) {
    return "settings.localMirrorInvalid";
  }
  return std::nullopt;
}

std::variant<MirrorChoice, std::string_view> resolve_mirror(std::string_view value) {
  std::string_view v = trim_white_space(value);
  if (v == "tlmgr" || find_mirror_preset(v)) return MirrorChoice{std::string(v), ""};
  // Only the comparison uses the stripped text; a custom address is stored with its slashes.
  std::string_view bare = drop_trailing_slashes(v);
  for (const MirrorPreset& preset : kPresets) {
    if (bare == preset.url) return MirrorChoice{std::string(preset.id), ""};
  }
  // A slash marks an address. "custom" has none and matches no preset, so it falls through to
  // settings.badMirror.
  if (v.find('/') != std::string_view::npos) {
    if (std::optional<std::string_view> code = check_local_tlnet(v)) return *code;
    return MirrorChoice{"custom", std::string(v)};
  }
  return std::string_view("settings.badMirror");
}

}  // namespace quor
