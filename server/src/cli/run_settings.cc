/*
 * Lays a download source chosen for one run over the saved settings, and words the messages about
 * sources, missing TeX and unsaved settings. apply_mirror_override stores a changed copy in the
 * context, and cli_settings hands out that copy when there is one. The other mirror functions read
 * through cli_settings, so the override must be applied before they are called.
 */
#include "cli/run_settings.h"

#include <unistd.h>

#include <variant>

#include "cli/output.h"
#include "core/paths.h"
#include "tex/detect.h"
#include "texlive/sources.h"

namespace quor {

namespace fs = std::filesystem;

std::optional<CliError> apply_mirror_override(CliContext& ctx,
                                              const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto resolved = resolve_mirror(*value);
  if (const std::string_view* code = std::get_if<std::string_view>(&resolved)) {
    return validate_mirror(ctx.program, *code, *value);
  }
  const MirrorChoice& choice = std::get<MirrorChoice>(resolved);
  // The copy starts from the base settings, so a second override replaces the first and does not
  // build on it. ctx.settings stays unchanged.
  Settings copy = ctx.settings;
  copy.mirror = choice.mirror;
  copy.custom_mirror = choice.custom_mirror;
  std::lock_guard<std::mutex> lock(ctx.override_mutex);
  ctx.settings_override = std::move(copy);
  return std::nullopt;
}

// Returns a copy, so the caller can use it after the lock is released.
Settings cli_settings(CliContext& ctx) {
  std::lock_guard<std::mutex> lock(ctx.override_mutex);
  return ctx.settings_override ? *ctx.settings_override : ctx.settings;
}

std::optional<std::string> cli_mirror_url(CliContext& ctx) { return mirror_url(cli_settings(ctx)); }

bool cli_mirror_is_preset(CliContext& ctx) { return cli_settings(ctx).mirror != "custom"; }

// Only words the error for a code from resolve_mirror; it does not test the value itself. Any code
// but the two named ones gives "settings.badMirror" with the preset ids.
CliError validate_mirror(std::string_view program, std::string_view code, std::string_view value) {
  std::string v(value);
  if (code == "settings.localMirrorInvalid") {
    return cli_error("settings.localMirrorInvalid",
                     v + " 不是可用的本机下载源：里面没有 tlpkg/texlive.tlpdb",
                     "给 tlnet 目录本身（含 tlpkg/ 的那一层）的绝对路径", 2);
  }
  if (code == "settings.badCustomMirror") {
    return cli_error("settings.badCustomMirror", "下载源地址 " + v + " 不对",
                     "要 http(s):// 开头的网址，或本机 tlnet 目录的绝对路径；不能有空格和引号", 2);
  }
  std::string ids;
  for (const MirrorPreset& preset : mirror_presets()) {
    if (!ids.empty()) ids += "、";
    ids += preset.id;
  }
  return with_next(cli_error("settings.badMirror", "不认识下载源 " + v,
                             "预置的有 " + ids + "；tlmgr 表示跟随 TeX Live 自己的设置；也可以直接给地址",
                             2),
                   std::string(program) + " mirror");
}

std::string describe_mirror(CliContext& ctx) {
  Settings settings = cli_settings(ctx);
  std::optional<std::string> url = mirror_url(settings);
  if (!url) return "TeX Live 自己设置的源";
  // A preset is shown by its id with the URL in brackets, any other source by its URL alone.
  if (find_mirror_preset(settings.mirror)) return settings.mirror + "（" + *url + "）";
  return *url;
}

std::string join_output_lines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  for (std::string_view line : text_lines(text)) {
    std::string_view trimmed = trim_white_space(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += " / ";
    out += lines[i];
  }
  return out;
}

CliError tex_not_found_error() {
  std::string hint = "装 TeX Live（sudo apt install texlive-xetex texlive-lang-chinese）";
  // Another program is worth naming only when it has a built-in TeX beside it.
  if (find_builtin_tex_root()) {
    std::error_code ec;
    // On Linux this link leads to the running program. If it cannot be resolved, the hint simply
    // stays at the TeX Live advice.
    fs::path self = fs::canonical("/proc/self/exe", ec);
    if (!ec) {
      hint += "，或改用澄笺自带的命令 " + shell_quote(lossy_utf8(self.string())) + "，它用内置的 TeX";
    }
  }
  return cli_error("tex.notFound", "没有找到 TeX：PATH 里没有 xelatex，也没有 tectonic", hint, 3);
}

CliError settings_save_failed(const fs::path& path, std::string_view detail) {
  return cli_error("settings.saveFailed",
                   "设置写不进 " + lossy_utf8(path.string()) + "：" + std::string(detail),
                   std::nullopt, 3);
}

}  // namespace quor
