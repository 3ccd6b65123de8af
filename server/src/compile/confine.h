// Where a compile's programs may write, and which TeX variable tree they write to: a compile
// runs untrusted code (LuaTeX runs any Lua), so nothing it may write is ever read as input or
// code by a compile of another project.
//
// Every project has a TeX variable tree of its own in the data folder: its compiles keep their
// generated fonts, luaotfload's font caches and any format they build there, and only that
// project's compiles search it. The user's shared variable tree and cache (kpathsea's TEXMFVAR
// and TEXMFCACHE of the tool environment, where the service's own runs leave formats, font
// maps, the luaotfload font database and font caches) are still searched, but a compile can no
// longer write them; the service fills them itself, outside any project's compile
// (fill_shared_tex_caches).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/runner.h"

namespace quor {

// The TeX variable tree of the project in `project_dir`: "<data folder>/texmf-projects/<hash>",
// named after the project folder's absolute path. Not created here.
std::filesystem::path project_var_tree(const std::filesystem::path& project_dir);

// The confinement of a compile that writes into `out_dir` and runs in `project_dir`, with the
// project's own variable tree (project_var_tree): compile_confinement_in(out_dir, project_dir,
// project_var_tree(project_dir)). Records the project folder's path beside the tree
// ("<tree>.project") for prune_project_var_trees.

Confinement compile_confinement(const std::filesystem::path& out_dir,
                                const std::filesystem::path& project_dir);

// The confinement of a compile whose TeX variable tree is `var_tree`. Writes are allowed beneath
// exactly three folders, in this order in `write_beneath`: the output folder, the project folder
// and `var_tree` (made here when missing), then to the character devices a compile
// uses (/dev/null, /dev/zero, /dev/full, /dev/random, /dev/urandom, /dev/tty), not the rest of
// /dev. Reads are not restricted. confine_compile_command points the TeX variables into
// `var_tree`. For a caller that keeps the tree elsewhere (a scratch folder that is removed
// afterwards, say).
Confinement compile_confinement_in(const std::filesystem::path& out_dir,
                                   const std::filesystem::path& project_dir,
                                   const std::filesystem::path& var_tree);

// Removes the variable trees (and their records) of project folders that no longer exist; a
// tree without a record, or whose folder cannot be examined, is kept. For the housekeeping at
// start-up.
void prune_project_var_trees();

// The job-log line of a compile that ran without confinement because the kernel has no
// Landlock; written once per compile.
inline constexpr std::string_view kUnconfinedText =
    "注意：本机内核不支持 Landlock，这次编译的程序没有文件写入限制。\n";

// Sets the confinement of one compile child and its environment: TMPDIR is the output folder
// (write_beneath[0]); when the confinement names a variable tree (write_beneath[2], as
// compile_confinement_in lays it out), TEXMFVAR is that tree, VARTEXFONTS its "fonts" folder,
// TEXMFCACHE that tree followed by the shared cache folders (luaotfload writes to the first it
// can write and reads all), and the shared variable tree is added at the end of TEXMFAUXTREES
// (after any trees the command already names there), so that what the service put there is
// still found. Before a LuaTeX child: fills the shared caches (fill_shared_tex_caches) and copies
// the shared luaotfload font database into the tree when it has none or an older one
// (luaotfload loads its database only from the folder it writes to); each file goes to a
// temporary sibling and is renamed into place, so a compile never reads half a copy.
void confine_compile_command(Command& command, const Confinement& confinement);

// Fills the shared caches of the current tool environment that every project's compile reads,
// from the service's own runs with its own input, never a project's: luaotfload's font database
// when no cache folder has one, and luaotfload's caches of the Latin Modern fonts LaTeX uses by
// default (a small document of the service's, run by lualatex in a private temporary folder)
// when they are missing. At most once per process and tool environment; later callers wait for
// a fill in progress. Each run has a bound of its own (300 s); failures are let go, compiles
// then build what they need in their own trees.
void fill_shared_tex_caches();

}  // namespace quor
