/*
 * Answers the two TeX status routes and reads compile logs for the signs of an outdated LaTeX
 * kernel. A route takes the choice out of the settings, tex_status combines it with the shared TeX
 * state and the current ToolEnv, and tex_status_json turns the result into the reply. The refresh
 * route probes and re-applies the choice before that. The log reading stands apart from the routes
 * and works on the text alone.
 */
#include "tex/status.h"

#include <exception>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/toolenv.h"

namespace quor {

namespace {

// The guard goes on return, so the settings are not locked while the refresh probes or the status
// is built.
TexChoice settings_choice(AppState& state) {
  SettingsGuard guard = lock_settings(state);
  return guard->tex;
}

Reply status_reply(TexChoice choice) {
  return json_reply(200, dump_json(tex_status_json(tex_status(choice))));
}

}  // namespace

TexStatus tex_status(TexChoice choice) {
  TexStatus status;
  status.choice = choice;
  const TexState* state = tex_state();
  if (state) {
    status.has_bundled = state->builtin_env.has_value();
    status.own = state->own_tex();
    if (status.has_bundled) status.bundled_year = state->builtin_year;
  }
  status.bundled = current_tool_env()->managed;
  // `state` is tested first because `forced` is read through it.
  status.switchable = state && status.has_bundled && status.own && !state->forced;
  return status;
}

nlohmann::ordered_json tex_status_json(const TexStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["choice"] = tex_choice_name(status.choice);
  out["bundled"] = status.bundled;
  out["switchable"] = status.switchable;
  out["hasBundled"] = status.has_bundled;
  out["bundledYear"] =
      status.bundled_year ? nlohmann::ordered_json(*status.bundled_year) : nlohmann::ordered_json();
  if (status.own) {
    nlohmann::ordered_json own = nlohmann::ordered_json::object();
    own["kind"] = tex_kind_name(status.own->kind);
    own["kernel"] =
        status.own->kernel ? nlohmann::ordered_json(*status.own->kernel) : nlohmann::ordered_json();
    own["old"] = status.own->old;
    own["bin"] = status.own->bin;
    out["own"] = std::move(own);
  } else {
    out["own"] = nullptr;
  }
  out["floor"] = kKernelFloor;
  return out;
}

Reply handle_tex(AppState& state, Request&) { return status_reply(settings_choice(state)); }

Reply handle_tex_refresh(AppState& state, Request&) {
  // Read once, so the refresh and the status in the answer use the same choice even if the
  // settings change in between.
  TexChoice choice = settings_choice(state);
  try {
    refresh_tex_task(choice);
  } catch (const std::exception&) {
    // The answer is the status whatever became of the refresh.
  }
  return status_reply(choice);
}

void refresh_tex_task(TexChoice choice) {
  // The probe comes before the switch, so the choice is applied after the own TeX has been looked
  // at again.
  refresh_own_tex();
  switch_tex_choice(choice);
}

std::optional<std::string> parse_log_date(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  // substr stops at the end of the text, so a log cut off inside the date gives a shorter string,
  // which is_date_text then has to refuse.
  std::string date(text.substr(at + marker.size(), 10));
  for (char& c : date) {
    if (c == '/') c = '-';
  }
  if (!is_date_text(date)) return std::nullopt;
  return date;
}

std::optional<StaleKernel> detect_stale_kernel(std::string_view log) {
  // TeX wraps long log lines in mid-word, which can split a marker or a date. With the breaks
  // gone, "2024/0", CR, LF, "6/01" reads as 2024/06/01.
  std::string joined;
  joined.reserve(log.size());
  for (char c : log) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  auto has = [&](std::string_view part) { return joined.find(part) != std::string::npos; };
  bool signs = has("l3-too-old") || (has("Support package") && has("too old")) ||
               has("Mismatched LaTeX support files") || has("You have requested release");
  if (!signs) return std::nullopt;
  // Markers are tried in order of preference. One that is absent, or whose first occurrence has no
  // date after it, passes the turn to the next.
  auto first_date = [&](std::initializer_list<std::string_view> markers) -> std::optional<std::string> {
    for (std::string_view marker : markers) {
      if (std::optional<std::string> date = parse_log_date(joined, marker)) return date;
    }
    return std::nullopt;
  };
  StaleKernel stale;
  stale.want = first_date({"You have requested release `", "files require at least "});
  stale.kernel = first_date({"but only release `", "LaTeX format is dated ", "LaTeX2e <"});
  return stale;
}

}  // namespace quor
