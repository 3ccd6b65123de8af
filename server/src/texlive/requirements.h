// What a project asks of the machine, read from its files without running TeX: the support files
// its sources load that the project does not hold, the EPS and PS graphics that need Ghostscript,
// which project file a bare name refers to, and the lines a known compatibility fix applies to.
// Everything here only reads and never fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "texlive/records.h"

namespace quor {

// Whether a Ghostscript program is reachable: gs on the tool search path or in the usual
// fixed places.
bool find_ghostscript();

// The project's files (not folders) as the bounded project walk lists them, relative with "/"
// separators, in ascending byte order. Empty when the root cannot be resolved. Here and below,
// `project_root` is any path of the project folder, also an open folder's descriptor path
// (walk_project_tree), through which the folder is read and every file of it too.
std::vector<std::string> project_file_list(const std::filesystem::path& project_root);

// The project file a bare name refers to: same last component (or the name + ".tex" for a name
// without a dot); the shallowest, then shortest, then first. None when nothing matches.
std::optional<std::string> match_project_file(const std::vector<std::string>& files,
                                              std::string_view name);

struct ProjectRequirements {
  // Support files the sources load that no project file provides, in order, each once.
  std::vector<std::string> required;
  // Project paths of the .eps/.ps graphics the sources include, in order, each once.
  std::vector<std::string> ghostscriptGraphics;
};

// Follows the sources from `entry` (project-relative): the files it inputs and the project's own
// class and package files, at most 200 sources of at most 2 MiB each, each read once.
ProjectRequirements scan_project_requirements(const std::filesystem::path& project_root,
                                              std::string_view entry);

// The lines of the project files whose lower-case path ends with one of `extensions` (the first
// that matches decides; files that are not UTF-8 are skipped) where fix `id` ("combinedblfloats"
// or "cjkutf8") applies; in file order, then line order, lines counted from 1.
std::vector<CompatHit> scan_compat(const std::filesystem::path& project_root,
                                   const std::vector<std::string>& extensions, std::string_view id);

}  // namespace quor
