// Maintenance of a MiKTeX own TeX with MiKTeX's own tools: package database, packages, file
// name database and formats, then the new TeX status; and the start of MiKTeX's console. The
// programs are looked up on the process's own PATH and run with the process's environment.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/reply.h"
#include "core/request.h"
#include "core/runner.h"

namespace quor {

struct AppState;

// A failed maintenance: its message and one of "admin", "tooOld", "offline", "noTool",
// "failed".
struct MiktexFailure {
  std::string message;
  std::string kind;
};

// The class of a failed package update from its output: the first phrase group that matches
// (administrator rights, a too old MiKTeX, the network) decides; "failed" otherwise.
std::string classify_miktex_failure(std::string_view output);

// Runs one step: appends "> <name without extension> <args>\n" to `log`, runs the program with
// PATH set to `search_path` until `deadline`, then appends its output with trailing white space
// removed and "\n". A program that cannot be started gives the failure "failed" whose message
// is the whole log followed by the system's error text.
std::variant<RunOutput, MiktexFailure> run_miktex_step(
    const std::string& search_path, std::string& log,
    std::chrono::steady_clock::time_point deadline, const std::filesystem::path& program,
    const std::vector<std::string>& args);

// The whole maintenance (one 1800 s deadline for every step): the last 60 lines of the log, or
// the failure. On success the own TeX is probed again.
std::variant<std::string, MiktexFailure> miktex_update_task();

// Starts "miktex-console" from PATH without waiting for it: none, or the failure text.
std::optional<std::string> miktex_console_task();

// POST /api/tex/miktex/update and POST /api/tex/miktex/console.
Reply handle_miktex_update(AppState& state, Request& request);
Reply handle_miktex_console(AppState& state, Request& request);

}  // namespace quor
