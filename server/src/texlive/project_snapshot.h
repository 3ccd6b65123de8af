// The snapshot of one project: the packages of the user tree that the project's compile read,
// found through the recorder file (.fls) the engine writes beside the compile output, exported
// into <project folder>/<project name>.quorcase so the project travels with what it needs.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "core/fail.h"
#include "texlive/snapshot.h"
#include "texlive/usertree.h"

namespace quor {

// <output folder>/<stem of the entry's last component>.fls; "main.fls" when the entry has no
// file name.
std::filesystem::path recorder_file_name(const std::filesystem::path& output_folder,
                                         const std::filesystem::path& entry);

// The last component of the project folder as text (invalid UTF-8 replaced); "project" when
// there is none.
std::string project_snapshot_name(const std::filesystem::path& root);

// The packages owning the files that the "INPUT " lines of `recorder` name inside `user_tree`,
// ascending. Both sides are resolved, so a tree reached through a link still matches; relative
// paths and files outside the tree are ignored.
std::set<std::string> recorded_packages(std::string_view recorder,
                                        const std::filesystem::path& user_tree,
                                        const FileOwners& owners);

// Reads the recorder file, maps it to packages and exports them to `archive` with the project's
// name in the manifest. "case.unmanaged" when TEXMFHOME is unset, "case.snapshotEmpty" when no
// package of the user tree was read, or the export's failure. The caller holds the busy flag.
Result<SnapshotExport> export_project_snapshot_task(const std::filesystem::path& recorder,
                                                    const std::string& project,
                                                    const std::filesystem::path& archive);

}  // namespace quor
