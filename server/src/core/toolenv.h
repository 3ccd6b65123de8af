// The tool environment every TeX program runs with, its one process-wide slot, the program
// search and the command builder through which TeX programs are started.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runner.h"

namespace quor {

// Which folders TeX programs are searched in and which TeX variables they see. Immutable once
// installed: the slot is replaced whole, so a holder of a copy always sees a consistent value.
// The empty value (no pairs, no path, unmanaged) means the user's own TeX from the process PATH.
struct ToolEnv {
  // Set in this order on every tool; names are "TEXMFHOME", "TEXMFVAR", "TEXMFCONFIG",
  // "TEXMFCACHE".
  std::vector<std::pair<std::string, std::string>> vars;
  // When present: the PATH of every tool and the list bare program names are searched in.
  std::optional<std::string> path;
  bool managed = false;  // true while the built-in TeX Live is in use
};

// The installed value, or a fresh empty ToolEnv (not stored) while the slot is empty.
// Cheap: one pointer copy under a shared lock.
std::shared_ptr<const ToolEnv> current_tool_env();

// Replaces the slot's value whole. Holders of earlier copies keep theirs.
void set_tool_env(ToolEnv env);

// Whether a value was ever installed; the slot is never emptied again.
bool tool_env_installed();

// The current ToolEnv's path when it has one, else the process PATH, else none.
std::optional<std::string> tool_search_path();

// The first "<entry>/<name>" of the ":"-separated `list` that is a regular file (links followed,
// execute permission not examined), or none. Empty entries are skipped: an empty PATH entry never
// means the working folder here. Unreadable candidates are skipped.
std::optional<std::filesystem::path> find_in_path(std::string_view list, std::string_view name);

// A command for `program` with no arguments and the current tool environment laid over the
// process environment. A bare name (one component, not beginning with "/", valid UTF-8) is
// replaced by the file find_in_path finds on tool_search_path(); anything else, or a name not
// found, is kept as given, and a missing program fails only in run_limited. Never fails.
Command tool_command(const std::filesystem::path& program);

// Lays the current tool environment over a command built elsewhere: PATH := path when present,
// then each pair of vars in order, then VARTEXFONTS := "$TEXMFVAR/fonts" unless the process's
// environment or the tool environment names it. Variables the caller sets afterwards win.
void apply_tool_env(Command& command);

// The value of the first pair of the current ToolEnv named exactly `name` (case-sensitive),
// else the process environment's value, else none.
std::optional<std::string> tool_env_var(std::string_view name);

// Whether two path texts name the same path component by component: "/" separators collapsed,
// a trailing "/" ignored and "." dropped except at the start, so "/a/./b/" equals "/a//b".
// Nothing is resolved.
bool same_path(std::string_view a, std::string_view b);

// A PATH text with first[0] and first[1] in front, followed by the entries of `old` in their
// order except those equal to one of the two as paths (component by component, so "/a/" equals
// "/a" and "/a//b" equals "/a/b"). Other repeated entries are kept; empty entries of `old` are
// dropped, so the result never holds one. None when any piece contains ":".
std::optional<std::string> build_tool_path(const std::array<std::filesystem::path, 2>& first,
                                           std::string_view old);

// Installs a ToolEnv taken from the process environment, for a host that did not run the TeX
// detection; call it only when tool_env_installed() is false. With `managed` false this is the
// empty environment. With `managed` true: PATH gets the canonical folder of the tlmgr found on
// the process PATH and the engine folder beside TEXMFHOME in front (when both are known), and
// TEXMFCACHE := TEXMFVAR when only the latter is set.
void adopt_process_tool_env(bool managed);

// The last `n` lines of `text` joined with "\n", without a final newline; a "\r" before a "\n"
// is dropped and a final "\n" starts no further line. For the "detail" of tool failures.
std::string tail_lines(std::string_view text, size_t n);

}  // namespace quor
