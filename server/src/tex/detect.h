// Which TeX the system runs: the user's own TeX found on the PATH, or the TeX Live inside the
// application's resources (the built-in TeX) with its per-user tree. The decision is expressed
// as the current ToolEnv; it is made at start (init_tex) and whenever the choice or the own TeX
// changes (switch_tex_choice, refresh_own_tex).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/settings.h"
#include "core/toolenv.h"

namespace quor {

enum class TexKind { miktex, texlive, other };

// "miktex", "texlive" or "other".
std::string_view tex_kind_name(TexKind kind);

// The kernel date below which an own TeX counts as old.
inline constexpr std::string_view kKernelFloor = "2023-06-01";

// The user's own TeX as found on a folder list.
struct OwnTex {
  TexKind kind = TexKind::other;
  std::optional<std::string> kernel;  // LaTeX kernel date, YYYY-MM-DD
  bool old = false;                   // kernel present and before kKernelFloor
  std::string bin;                    // folder of the xelatex found, as found (not resolved)
  bool operator==(const OwnTex&) const = default;
};

// The TeX state of the process, set once by init_tex. Only `own` changes afterwards, under
// `own_mutex`.
struct TexState {
  std::optional<ToolEnv> builtin_env;  // managed; none without a built-in TeX
  std::optional<uint32_t> builtin_year;
  mutable std::shared_mutex own_mutex;
  mutable std::optional<OwnTex> own;  // replaced whole under the exclusive lock
  bool forced = false;  // QUOR_TEX is exactly "bundled"

  // A copy of `own` taken under the shared lock.
  std::optional<OwnTex> own_tex() const;
};

// The name of the platform folder inside a TeX Live's bin folder on this build.
std::string_view tex_platform();

// The built-in TeX Live of the application's resources: "<exe dir>/../share/quor/texlive",
// canonical, when its bin/<platform>/xelatex is a regular file (links followed); none otherwise.
std::optional<std::filesystem::path> find_builtin_tex_root();

// The release year of a TeX Live root: the first four characters of the last space-separated
// word of the first line of release-texlive.txt, as a decimal number; none when unreadable.
std::optional<uint32_t> read_release_year(const std::filesystem::path& root);

// The per-user tree D of the built-in TeX: "<data dir>/texlive/<year>", or "<data dir>/texlive"
// when the year is unknown.
std::filesystem::path user_tree_dir(std::optional<uint32_t> year);

// The date in a latex.ltx text: the braced text after "\fmtversion" of the first
// "\edef\fmtversion" (else "\def\fmtversion"), trimmed, "/" turned into "-", when it has the
// form YYYY-MM-DD; none otherwise.
std::optional<std::string> kernel_date_of(std::string_view latex_ltx);

// Whether `text` is exactly ten bytes of the form digit x4, "-", digit x2, "-", digit x2.
bool is_date_text(std::string_view text);

// The own TeX on the ":"-separated `list`: xelatex and pdflatex must both be found. Runs the
// kpsewhich of the list (PATH := list, not the tool environment, 10 s each run, the time this
// process stood stopped left out) for latex.ltx and reads its kernel date. None when
// xelatex or pdflatex is missing.
std::optional<OwnTex> probe_own_tex(std::string_view list);

// For tests only: how long each kpsewhich run of probe_own_tex may take from now on, in place of
// 10 s.
void set_own_tex_probe_limit(std::chrono::milliseconds limit);

// Steps of init_tex before the choice: the release year of `builtin_root`, D with its one-time
// move of an unversioned tree, the built-in ToolEnv, the own TeX on the process PATH and the
// QUOR_TEX override.
std::unique_ptr<TexState> build_tex_state(const std::optional<std::filesystem::path>& builtin_root);

// The environment for `choice`: empty without a built-in TeX; the built-in one when forced,
// when "bundled", when no own TeX was found, or with "auto" when the own TeX is old.
ToolEnv choose_tool_env(const TexState& state, TexChoice choice);

// Builds the TeX state, installs the environment for the choice in settings.json and stores the
// state (a second call keeps the first state). Returns whether the built-in TeX is in use.
bool init_tex(const std::optional<std::filesystem::path>& builtin_root);

// The stored state, or null before init_tex.
const TexState* tex_state();

// Recomputes the environment for `choice` and installs it only when its managed flag differs
// from the current one, then forgets the tlmgr caches. True when it installed.
bool apply_tex_choice(TexChoice choice);

// apply_tex_choice; when it changed the environment, runs the managed start-up tasks (see
// set_managed_tex_preparer) on a detached thread.
void switch_tex_choice(TexChoice choice);

// Probes the own TeX again on the process PATH and stores it; always forgets the tlmgr caches.
void refresh_own_tex();

// The managed start-up tasks switch_tex_choice runs after a change; the service registers them
// at start (they live above this module).
void set_managed_tex_preparer(std::function<void()> prepare);

}  // namespace quor
