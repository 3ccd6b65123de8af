// The formats of the extra engines: building them with fmtutil-user, the stamp of the built-in
// TeX Live they were built against, and the start-up check that rebuilds formats that a changed
// built-in TeX Live made stale.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tex/engines.h"

namespace quor {

// "{size}-{seconds}" of {root}/texmf-var/web2c/xetex/xelatex.fmt (links followed; a time before
// the epoch counts 0), or "" when the file cannot be examined.
std::string format_stamp(const std::filesystem::path& root);

// Builds each format with "fmtutil-user --byfmt <format>" (tool environment, working folder the
// system's temporary folder) until `deadline`, in order, and gives the format files
// {texmf_var}/web2c/{binary}/{format}.fmt. "engines.installFailed" when fmtutil-user is not found
// or cannot be started; "engines.formatFailed" (the last 30 output lines, param "format") when a
// run fails or leaves no regular format file. The first failure ends the call.
EngineResult<std::vector<std::filesystem::path>> build_format(
    const std::filesystem::path& texmf_var, const std::vector<EngineFormat>& formats,
    std::chrono::steady_clock::time_point deadline);

// The installed extra engines whose manifest's stamp differs from the built-in TeX Live's, in
// catalogue order. Refreshes the engine folder's links on the way. Reports problems to standard
// error only ("[engines] ..."); never fails.
std::vector<std::string> stale_engines();

// Rebuilds the formats of the engines `ids` under one 600 s deadline and stores the new format
// list and stamp in each manifest; a failed engine keeps its manifest and stays stale. Reports to
// standard error only; never fails.
void rebuild_engine_formats(const std::vector<std::string>& ids);

}  // namespace quor
