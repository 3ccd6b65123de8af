// The last-good snapshot: after each successful compile, a copy of the project's own sources
// that the compile read and the layout items of that compile, so that a later failure can be
// compared with the text that last compiled.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/beneath.h"

namespace quor {

class BuildReads;

// The last-good folder of a project folder: "lastgood" in the data directory, then the
// hash_path_hex of the folder. Creates nothing.
std::filesystem::path lastgood_dir(const std::filesystem::path& project);

// The project-relative paths ("/" separators, no "." components) of the project's own sources
// named by the INPUT lines of a recorder (.fls) text, in order of first appearance: files
// outside `project`, paths through "..", and extensions other than tex, sty, cls, bib and ltx
// are left out.
std::vector<std::string> recorded_inputs(std::string_view recorder, const std::filesystem::path& project);

// The record in a last-good folder that names the project folder the snapshot came from
// (folder_record_text: its path and identity). The snapshot is kept under the folder's path,
// which another folder may have by now.
inline constexpr std::string_view kLastGoodRecord = "folder.json";

// Replaces the last-good folder of `project` with the sources that the recorder file of the
// compile of `entry` in `out` lists (each at most 1 MiB, together at most 8 MiB, UTF-8 only),
// named hash_str_hex(path) + ".txt", layout.json from `log` and the record of the folder
// compiled (kLastGoodRecord). The folder "lastgood" and every snapshot in it are this user's
// alone (private_copies_folder), the copies are written with mode 0600. Never fails: when
// anything goes wrong before the swap the previous snapshot stays as it was, and a "lastgood"
// that is a link, another user's folder or no folder gets nothing and one line on standard
// error. The swap moves the old folder aside before the new one is renamed
// in, so a snapshot is never lost in between.
// The sources are read beneath the project folder open as `project_fd` (borrowed; -1 opens
// `project`), the folder that was compiled; when the folder at `project` is no longer that one,
// or its identity cannot be taken, nothing is saved. The recorder file and the sources are read
// through `reads` (the build's budget and deadline; one of its own when none is given): each
// source file once however the recorder names it, none past the budget, and nothing is saved
// when the deadline passes meanwhile.
void save_last_good(const std::filesystem::path& project, std::string_view entry,
                    const std::filesystem::path& out, std::string_view log, int project_fd = -1,
                    BuildReads* reads = nullptr);

// The last-good folder of the project folder open as `project_fd` (borrowed; -1: the folder now
// at `project`), opened by the rule it was written by ("lastgood" and the snapshot this user's
// folders, neither reached through a link: open_copies_folder), or an invalid descriptor: only a snapshot whose record names that very
// folder is its own. A snapshot of another folder that had the path, and one without a record
// (kept before snapshots named their folder, so never proven to be this folder's), count as
// none. Between the two renames of a swap the previous snapshot is found aside. Everything read
// through the descriptor comes from that one snapshot, whatever swap follows.
UniqueFd open_last_good(const std::filesystem::path& project, int project_fd = -1);

// The folder beside the last-good folder that holds the previous snapshot during a swap.
std::filesystem::path lastgood_aside_dir(const std::filesystem::path& project);

}  // namespace quor
