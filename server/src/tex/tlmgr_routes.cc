/*
 * Serves the check for a newer tlmgr and the self-update of the user's own TeX Live. The handlers
 * read the download source from the settings and pass it to a task, which returns JSON or an
 * InstallOutcome for the handler to turn into a reply. The update holds the case busy claim while
 * tlmgr runs and gives it up before answering; the check takes no claim.
 */
#include "tex/tlmgr_routes.h"

#include <chrono>
#include <exception>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "texlive/case_guard.h"
#include "texlive/root.h"
#include "texlive/sources.h"
#include "texlive/tlmgr.h"
#include "texlive/tools.h"

namespace quor {

namespace {

constexpr auto kSelfUpdateTime = std::chrono::seconds(600);

// The repository of the chosen download source and whether a historic archive may stand in
// for it (every source but a custom address). The settings are locked once for each.
std::optional<std::string> chosen_repository(AppState& state) {
  SettingsGuard settings = lock_settings(state);
  return mirror_url(*settings);
}

bool archive_fallback_allowed(AppState& state) {
  SettingsGuard settings = lock_settings(state);
  return settings->mirror != "custom";
}

}  // namespace

nlohmann::json tlmgr_status_task(const std::optional<std::string>& repository) {
  if (current_tool_env()->managed) return {{"state", "na"}};
  if (!find_texlive_root()) return {{"state", "na"}};
  bool admin = tex_needs_admin(false);
  SelfUpdateState check = check_tlmgr_self_update(repository);
  // A failure text or a SelfUpdate is answered here; whatever else the check returns falls through
  // to "current".
  if (auto* failure = std::get_if<std::string>(&check)) {
    return {{"state", "unknown"}, {"admin", admin}, {"detail", *failure}};
  }
  if (auto* update = std::get_if<SelfUpdate>(&check)) {
    return {{"state", "stale"}, {"admin", admin}, {"local", update->local},
            {"remote", update->remote}};
  }
  return {{"state", "current"}, {"admin", admin}};
}

// The order matters: `offline` is worked out from `ok` and `cancelled`, and `tlmgrUpdated` from
// `ok`.
InstallReport self_update_report(const TlmgrRun& run) {
  InstallReport report;
  report.ok = run.success;
  report.admin = run.elevated;
  // The runner marks a run through the prompt as cancelled when the prompt was dismissed.
  report.cancelled = run.elevated && !run.success && run.cancelled;
  // A failed run counts as offline only if it did not end at the prompt and named no repository
  // year. A timeout with a year present is therefore an ordinary failure.
  report.offline = !report.ok && !report.cancelled && !run.repo_year &&
                   (run.timed_out || classify_network_failure(run.output));
  report.log = tail_lines(run.output, 40);
  report.archive = run.archive;
  report.repoYear = run.repo_year;
  // tlmgr also succeeds when it had nothing to do, so success alone does not show an update; the
  // message in its output tells the two apart.
  report.tlmgrUpdated =
      report.ok && run.output.find("no self-updates for tlmgr available") == std::string::npos;
  return report;
}

InstallOutcome tlmgr_update_task(const std::optional<std::string>& repository,
                                 bool archive_fallback) {
  std::optional<std::filesystem::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::string("找不到 tlmgr：本机 TeX 不是 TeX Live？");
  std::optional<std::filesystem::path> root = texlive_root_from_tlmgr(*tlmgr);
  // Without a root nothing can be probed, and the tree then counts as not writable.
  bool writable = root && probe_writable(*root / "tlpkg");
  // The steady clock keeps the time limit unaffected by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + kSelfUpdateTime;
  TlmgrOutcome outcome = run_tlmgr_commands(*tlmgr, {{"update", "--self"}}, false, writable,
                                            repository, archive_fallback, deadline);
  if (auto* message = std::get_if<std::string>(&outcome)) return *message;
  if (auto* start = std::get_if<TlmgrStartError>(&outcome)) {
    return "无法运行 tlmgr：" + start_error_text(start->fail);
  }
  return self_update_report(std::get<TlmgrRun>(outcome));
}

Reply handle_tlmgr_status(AppState& state, Request&) {
  std::optional<std::string> repository = chosen_repository(state);
  try {
    return json_reply(200, dump_json(tlmgr_status_task(repository)));
  } catch (const std::exception&) {
    return respond_error(internal_fail(), 500);
  }
}

Reply handle_tlmgr_update(AppState& state, Request&) {
  // Tested before the claim, so a refusal for the built-in TeX neither sets the busy flag nor
  // touches the lock file.
  if (current_tool_env()->managed) {
    return respond_error(new_fail("case.unmanaged", "用的是内置 TeX，用不着更新 tlmgr"), 409);
  }
  // None also comes back when another process holds the case lock, so an install from the command
  // line gives the same 409.
  std::optional<CaseBusy> busy = claim_case_busy(state);
  if (!busy) return respond_error(new_fail("case.busy", "已有一次安装在进行"), 409);
  std::optional<std::string> repository = chosen_repository(state);
  bool archive_fallback = archive_fallback_allowed(state);
  InstallOutcome outcome;
  try {
    outcome = tlmgr_update_task(repository, archive_fallback);
  } catch (const std::exception&) {
    // As on the normal way out, the claim goes before the reply, so a client that retries at once
    // is not refused by this very request.
    busy.reset();
    return respond_error(internal_fail(), 500);
  }
  busy.reset();  // the flag is down before the answer goes out
  if (auto* report = std::get_if<InstallReport>(&outcome)) return write_install_reply(*report);
  const std::string& message = std::get<std::string>(outcome);
  return respond_error(add_param(new_fail("case.installFailed", message), "detail", message), 400);
}

}  // namespace quor
