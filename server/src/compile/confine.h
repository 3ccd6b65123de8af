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

// The TeX variable tree of the project in `project_dir`: "<data folder>/texmf-projects/<name>",
// the name being the SHA-256 (64 hexadecimal digits) of the folder's canonical path (absolute
// and lexically normal when it does not resolve), separators included. Not created here.
std::filesystem::path project_var_tree(const std::filesystem::path& project_dir);

// The confinement of a compile that writes into `out_dir` and runs in `project_dir`, with the
// project's own variable tree (project_var_tree): compile_confinement_in(out_dir, project_dir,
// project_var_tree(project_dir)). The tree belongs to that very folder, not to its path: its
// record beside the tree ("<tree>.project", out of the compile's reach) holds the folder's path,
// device, inode, birth time and inode generation. A tree whose record does not match the folder in hand (another
// folder had the path before, the record is missing or of the former kind) is discarded first
// and a new, empty one made with a new record.
Confinement compile_confinement(const std::filesystem::path& out_dir,
                                const std::filesystem::path& project_dir);

// Carries the variable tree of the project folder that was at `from` along to its new place
// `to` (the folder itself already moved), with its record; whatever was the tree at `to`'s name
// is removed. A tree without a valid record stays where it is (no compile ever uses it).
void move_project_var_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// The confinement of a compile whose TeX variable tree is `var_tree`. Writes are allowed beneath
// exactly three folders, in this order in `write_beneath`: the output folder, the project folder
// and `var_tree` (made here when missing, by descriptor: a link in its place is removed, never
// followed), then to the character devices a compile uses (/dev/null, /dev/zero, /dev/full,
// /dev/random, /dev/urandom), not the rest of /dev: no terminal, the controlling one included.
// Reads are not restricted. confine_compile_command points the TeX variables into
// `var_tree`. For a caller that keeps the tree elsewhere (a scratch folder that is removed
// afterwards, say).
Confinement compile_confinement_in(const std::filesystem::path& out_dir,
                                   const std::filesystem::path& project_dir,
                                   const std::filesystem::path& var_tree);

// Removes the variable trees (and their records) of project folders that no longer exist (the
// path is gone or names another folder now), trees without a valid record, trees and records of
// the former naming and leftovers of earlier removals; a tree whose folder cannot be examined is
// kept. Removal goes by descriptor, holds a few descriptors whatever the depth and never follows
// a link. The folders are examined with the trees' folder unlocked (a folder that does not answer
// holds up this pruning only), and a tree goes only while its record is still the one examined.
// For the housekeeping at start-up.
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
// temporary sibling and is renamed into place, so a compile never reads half a copy. A compile
// may have changed the tree, so the copy walks by descriptor and follows no link: one in the
// place of a folder on the way is replaced by a folder.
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
