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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/runner.h"
#include "core/workfolder.h"

namespace quor {

// What tells one folder from every other folder that had or will have its path: its device and
// inode, and its birth time and inode generation where the file system keeps them (an inode
// number is reused at once by the next folder made, a birth time is only as fine as the clock's
// tick, and the generation is drawn anew for each use of an inode).
struct FolderIdentity {
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::optional<std::pair<int64_t, uint32_t>> birth;  // seconds, nanoseconds
  std::optional<uint32_t> generation;

  bool operator==(const FolderIdentity&) const = default;
};

// Opens the project folder `project_dir` (links followed) once for a build: every program of the
// build runs in the folder this descriptor names, and the build's TeX variable tree and what it
// starts from are chosen by that folder's identity, so a folder moved away or made anew at the
// path meanwhile changes nothing of the build. Invalid when the folder cannot be opened (errno
// tells why).
UniqueFd open_project_folder(const std::filesystem::path& project_dir);

// The identity of the folder open as `fd` (opened by open_project_folder); none when it is no
// folder or cannot be examined, `error` then being the errno (0 for "no folder").
std::optional<FolderIdentity> folder_identity(int fd, int* error = nullptr);

// The text of a record that names the folder `folder` at `path`, in the form of the records
// beside the TeX variable trees (JSON: path, device, inode, birth time, generation).
std::string folder_record_text(const std::filesystem::path& path, const FolderIdentity& folder);

// The folder a record's text (folder_record_text) names; none when the text is no such record.
std::optional<FolderIdentity> folder_of_record(const std::string& text);

// The TeX variable tree of the project in `project_dir`: "<data folder>/texmf-projects/<name>",
// the name being the SHA-256 (64 hexadecimal digits) of the folder's canonical path (absolute
// and lexically normal when it does not resolve), separators included. Not created here.
std::filesystem::path project_var_tree(const std::filesystem::path& project_dir);

// The TeX variable tree one compile uses, held for the compile's length: a shared lock on the
// tree (FolderLock), taken with the trees' folder locked. While any compile, in any process,
// holds a tree, no process sets it aside, moves it, hands it to another folder or prunes it.
// A tree made for one compile alone is removed when it is let go.
class HeldTree {
 public:
  HeldTree() = default;
  HeldTree(std::filesystem::path path, FolderLock lock, bool own)
      : path_(std::move(path)), lock_(std::move(lock)), own_(own) {}
  // A tree in a run folder of the compile's own (RunFolder), outside the trees' folder: for a
  // compile that could not have the trees' folder's lock in time. Removed with the run folder.
  // `project_tree`, when given, is the project's own tree, held shared by `lock`: the compile
  // reads its caches (private_tree_reads) while it writes its own.
  HeldTree(RunFolder folder, std::filesystem::path project_tree, FolderLock lock);
  HeldTree(HeldTree&& other) noexcept
      : path_(std::move(other.path_)), lock_(std::move(other.lock_)),
        own_(std::exchange(other.own_, false)), private_(std::move(other.private_)),
        reads_(std::move(other.reads_)) {}
  HeldTree& operator=(HeldTree&&) = delete;
  ~HeldTree();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  FolderLock lock_;   // shared; none only when the trees' folder cannot be opened
  bool own_ = false;  // made for this compile alone, under a name no folder's tree has
  RunFolder private_;  // the tree of a compile that went without the trees' folder
  std::filesystem::path reads_;  // the project's own tree that a private tree reads, if any
};

// The project's own tree that the private tree `tree` (HeldTree) of a compile reads, while that
// compile holds it; none for every other tree.
std::optional<std::filesystem::path> private_tree_reads(const std::filesystem::path& tree);

// The confinement of one compile and the tree it holds; `confinement` is meant for the
// compile's programs while `tree` is held.
struct CompileConfinement {
  Confinement confinement;
  HeldTree tree;
  // What kept the compile from its tree: the trees' folder is a link, another user's or no
  // folder, or its lock was not had by the deadline. The compile does not run then.
  std::optional<FolderTrouble> failure;
  // The trees' folder's lock was not had within kBuildLockWait: the compile runs in a tree of its
  // own in a run folder (HeldTree), and this line, naming the lock, says so.
  std::optional<std::string> warning;
};

// The confinement of a compile that writes into `out_dir` and runs in the project folder open as
// `project_fd`, whose canonical path is `project_dir`. Writes are allowed beneath the output
// folder (write_beneath[0]), the project folder itself by its descriptor (write_beneath_fd: the
// rule holds for that very folder, wherever it is moved) and the project's own variable tree
// (write_beneath[1]), then the character devices a compile uses (/dev/null, /dev/zero,
// /dev/full, /dev/random, /dev/urandom), not the rest of /dev: no terminal, the controlling one
// included. Reads are not restricted. confine_compile_command points the TeX variables into the
// tree.
//
// The tree is project_var_tree(project_dir), and it belongs to that very folder, not to its
// path: its record beside the tree ("<tree>.project", out of the compile's reach) holds the
// folder's path and identity (FolderIdentity, taken from `project_fd`). A tree whose record does
// not match the folder in hand (another folder had the path before, the record is missing or of
// the former kind) is discarded and a new, empty one made with a new record, unless a compile
// holds it: the compile then gets a tree of its own under another name, removed once it ends.
// The folder is examined before the trees' folder is locked: one that does not answer delays its
// own compile only. The trees' folder ("<data folder>/texmf-projects") is private
// (make_private_folder), never reached through a link, and locked through its lock file
// "texmf-projects" among the data folder's locks (core/data_locks.h), waited for until
// `deadline` and no longer than kBuildLockWait, and not at all while a holder waited for in vain
// before still holds it (HolderWait, core/data_locks.h): when another process holds it longer, the
// compile gets an empty tree of its own in a run folder (RunFolder, core/workfolder.h), gone once it is
// let go, and `warning` names the lock. That compile still reads the caches of the project's own
// tree (private_tree_reads), held shared without the trees' folder's lock, when the tree's record
// names this very folder. `failure` tells when the trees' folder cannot be used, or
// the deadline came first.
CompileConfinement compile_confinement(const std::filesystem::path& out_dir, int project_fd,
                                       const std::filesystem::path& project_dir,
                                       LockDeadline deadline = std::nullopt);

// Carries the variable tree of the project folder that was at `from` along to its new place
// `to` (the folder itself already moved), with its record; whatever was the tree at `to`'s name
// is removed. A tree without a valid record stays where it is (no compile ever uses it), and so
// does a tree a compile holds, or while a compile holds the tree at `to`'s name: the folder then
// gets a new tree at its next compile.
void move_project_var_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Keeps the output folder `out`, which the builds of one project path reuse, only for the
// folder open as `project_fd` (at `project_dir`): unless the record "<out>.folder" beside it
// names that very folder, `out` is removed first, so a build starts from earlier builds of the
// same folder only; the record then names this one (none is kept when the folder cannot be
// examined, -1 included). The caller keeps other builds of the path out meanwhile.
void keep_output_for_folder(const std::filesystem::path& out, int project_fd,
                            const std::filesystem::path& project_dir);

// Removes the variable trees (and their records) of project folders that no longer exist (the
// path is gone or names another folder now), trees without a valid record, trees and records of
// the former naming and leftovers of earlier removals; a tree whose folder cannot be examined is
// kept, and so is a tree a compile holds (HeldTree). Removal goes by descriptor, holds a few
// descriptors whatever the depth and never follows a link. The folders are examined with the
// trees' folder unlocked (a folder that does not answer holds up this pruning only), and a tree
// goes only while its record is still the one examined. For the housekeeping at start-up.
void prune_project_var_trees();

// The job-log line of a compile that ran without confinement because the kernel has no
// Landlock; written once per compile.
inline constexpr std::string_view kUnconfinedText =
    "注意：本机内核不支持 Landlock，这次编译的程序没有文件写入限制。\n";

// Sets the confinement of one compile child and its environment: TMPDIR is the output folder
// (write_beneath[0]); when the confinement names a variable tree (write_beneath[1], as
// compile_confinement lays it out), TEXMFVAR is that tree, VARTEXFONTS its "fonts" folder,
// TEXMFCACHE that tree followed by the project's own tree for a private tree (private_tree_reads)
// and the shared cache folders (luaotfload writes to the first it can write and reads all), and the shared variable tree is added at the end of TEXMFAUXTREES
// (after any trees the command already names there), so that what the service put there is
// still found. Before a LuaTeX child: fills the shared caches (fill_shared_tex_caches) and copies
// the shared luaotfload font database into the tree when it has none or an older one
// (luaotfload loads its database only from the folder it writes to), and a private tree the
// project's own tree's database when that is newer; each file goes to a
// temporary sibling and is renamed into place, so a compile never reads half a copy. A compile
// may have changed the tree, so the copy walks by descriptor and follows no link: one in the
// place of a folder on the way is replaced by a folder. The fill is not waited for: one in
// progress (in this process or another) is left to itself and the compile goes on without it.
void confine_compile_command(Command& command, const Confinement& confinement);

// What one call of fill_shared_tex_caches did.
struct CacheFill {
  std::optional<std::string> failure;  // what went wrong, for a compile's log; none when all went well
  // The fills' folder could not be used (a link, another user's, no folder) or its lock was not
  // had by the deadline: the compile does not run then.
  std::optional<FolderTrouble> blocked;
};

// Fills the shared caches of the current tool environment that every project's compile reads,
// from the service's own runs with its own input, never a project's: luaotfload's font database
// when no cache folder has one, and luaotfload's caches of the Latin Modern fonts LaTeX uses by
// default (a small document of the service's, run by lualatex in a private scratch folder)
// when they are missing. At most once per process and tool environment; later callers wait for
// a fill in progress. `starting`, when given, is called once before the first program runs.
// Each run has a bound of its own (300 s); failures are reported and otherwise let go, compiles
// then build what they need in their own trees. The scratch folder (mkdtemp, in the data
// folder's "fontcache-fill", which only this user may open) is locked while the fill uses it and
// removed after; folders that earlier fills cut short left behind are removed first, unless a
// running fill holds them. Nothing of it waits on a lock that another user can take, and both a
// fill in progress in this process and the fills' folder's lock are waited for until `deadline`
// at most: past it, `blocked` names the fills' lock ("<data folder>/locks/fontcache-fill"). When the fills' folder is in the
// way (`blocked`) nothing is done through it, and the next call tries again.
CacheFill fill_shared_tex_caches(const std::function<void()>& starting = {},
                                 LockDeadline deadline = std::nullopt);

// Removes the trees this process made for single compiles (HeldTree), held or not: for a process
// that is ending at once, whose compiles end with it (an interrupted `quor build`). A tree that
// another thread is letting go at that moment is waited for, and no tree is let go after it.
void discard_own_trees();

}  // namespace quor
