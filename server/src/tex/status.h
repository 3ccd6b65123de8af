// The TeX status the web UI shows (which TeX is in use, whether the user may switch), its
// routes, and the reading of a compile log for a LaTeX kernel that is older than the packages
// demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"
#include "core/settings.h"
#include "tex/detect.h"

namespace quor {

struct AppState;

struct TexStatus {
  TexChoice choice = TexChoice::auto_;
  bool bundled = false;     // the current ToolEnv is managed
  bool switchable = false;  // state, built-in TeX, own TeX, and not forced
  bool has_bundled = false;
  std::optional<uint32_t> bundled_year;
  std::optional<OwnTex> own;
};

// The status for `choice` from the TeX state and the current ToolEnv.
TexStatus tex_status(TexChoice choice);

// The status as its JSON object, keys in the order choice, bundled, switchable, hasBundled,
// bundledYear, own, floor.
nlohmann::ordered_json tex_status_json(const TexStatus& status);

// GET /api/tex: 200 with the status for the settings' choice.
Reply handle_tex(AppState& state, Request& request);

// POST /api/tex/refresh: refresh_tex_task, then 200 with the status.
Reply handle_tex_refresh(AppState& state, Request& request);

// Probes the own TeX again and re-applies `choice`.
void refresh_tex_task(TexChoice choice);

// The dates of a log that shows a too old kernel: `kernel` installed, `want` required.
struct StaleKernel {
  std::optional<std::string> kernel;
  std::optional<std::string> want;
  bool operator==(const StaleKernel&) const = default;
};

// Whether the log (line breaks removed) shows the signs of a kernel older than the sources or
// packages require, with the dates it names; none without the signs.
std::optional<StaleKernel> detect_stale_kernel(std::string_view log);

// The ten characters after the first `marker`, "/" as "-", when they form YYYY-MM-DD.
std::optional<std::string> parse_log_date(std::string_view text, std::string_view marker);

}  // namespace quor
