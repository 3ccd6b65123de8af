/*
 * Takes an installed extra engine out again, guided by its manifest, and answers the HTTP request
 * for it. The handler admits only the managed TeX Live and one task at a time, then moves the
 * claimed busy flag into the task. Once a manifest is found, later failures are logged or passed
 * over and do not become an error reply.
 */
#include "tex/engine_uninstall.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/toolenv.h"
#include "tex/engine_files.h"
#include "texlive/container.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kKanjiTime = std::chrono::seconds(600);
constexpr auto kLsRTime = std::chrono::seconds(20);

}  // namespace

std::optional<EngineError> uninstall_engine_task(CaseBusy busy, std::string_view id) {
  // Owns the claim for the whole body, so each return and an exception release it.
  CaseBusy held = std::move(busy);
  const EngineSpec* entry = find_engine_spec(id);
  if (!entry) {
    return with_param(engine_error("engines.unknown", std::string(id)), "engine", std::string(id));
  }
  if (entry->builtin) {
    return with_param(engine_error("engines.builtin", entry->id), "engine", entry->name);
  }
  auto located = locate_builtin_tex();
  if (auto* text = std::get_if<std::string>(&located)) {
    return engine_error("engines.installFailed", *text);
  }
  const BuiltinTex& builtin = std::get<BuiltinTex>(located);
  std::optional<Manifest> manifest = read_engine_manifest(builtin.engine_dir, entry->id);
  // A manifest that cannot be parsed also ends here, as success.
  if (!manifest) return std::nullopt;
  if (manifest->kanji) {
    auto deadline = std::chrono::steady_clock::now() + kKanjiTime;
    // Runs while the map files are still in place; a failure does not stop the removal.
    if (auto error = set_kanji_maps(entry->kanji_maps, false, deadline)) {
      std::fprintf(stderr, "[engines] 撤销 %s 的日文字体映射失败：%s\n", entry->name.c_str(),
                   error->message.c_str());
    }
  }
  for (const std::string& refused : remove_engine_files(builtin, *manifest)) {
    std::fprintf(stderr, "[engines] %s 的清单列出了引擎目录和用户目录以外的 %s，没有删除\n",
                 entry->name.c_str(), refused.c_str());
  }
  std::error_code ec;
  // Goes after the files it lists, so an interrupted run can be repeated.
  fs::remove(builtin.engine_dir / (entry->id + ".json"), ec);
  refresh_ls_r(builtin.texmf_home, std::chrono::steady_clock::now() + kLsRTime);
  return std::nullopt;
}

Reply handle_engine_uninstall(AppState& state, Request& request) {
  if (!current_tool_env()->managed) {
    return respond_error(
        new_fail("engines.unmanaged", "用的是本机自己的 TeX，引擎请用 tlmgr 管理"), 409);
  }
  std::optional<CaseBusy> busy = claim_case_busy(state);
  if (!busy) return respond_error(new_fail("case.busy", "已有一次安装在进行"), 409);
  const std::string* id = request.path_param("id");
  // A missing parameter becomes an empty id, which is answered as unknown.
  std::string engine = id ? *id : std::string();
  std::optional<EngineError> error;
  try {
    error = uninstall_engine_task(std::move(*busy), engine);
  } catch (const std::exception&) {
    return respond_error(internal_fail(), 500);
  }
  if (error) return engines_error_response(std::move(*error));
  return json_reply(200, R"({"ok":true})");
}

}  // namespace quor
