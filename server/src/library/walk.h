// The one bounded walk of a project folder behind every whole-project view (file list, tree
// fingerprint, symbol and compatibility scans) and the file-tree order of its items.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// The name prefix of the temporary sibling a save writes before renaming it over the file. Such
// names are never listed: a save in progress must not show in the file tree or its fingerprint.
inline constexpr std::string_view kSaveTempPrefix = ".quor-save-";

// One item of a walk.
struct TreeEntry {
  std::string path;  // relative to the project root, "/" between components, invalid UTF-8 replaced
  bool dir = false;  // a folder, links followed; false when the type cannot be read
};

// Appends the items below `folder` to `entries`, depth first, each folder's item before its
// contents. Never lists or enters ".git", ".quor", "press", "target", ".DS_Store", "node_modules"
// or ".quor-archived" at any depth, nor a name beginning with kSaveTempPrefix; lists a symbolic link only when its target lies inside `root`
// and never enters it. Reads nothing when `depth` is 7 or `entries` already holds more than 500
// items; a folder once opened is read to its end. Unreadable folders and entries are left out.
// Callers pass the canonical project root as both `root` and `folder`, and depth 0. A walk through
// an open folder's descriptor path ("/proc/self/fd/<n>") passes that path as `root` and `folder`
// and the folder's resolved path as `links_within`, where links must then lead; `root` when empty.
void walk_project_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                        std::vector<TreeEntry>& entries, unsigned depth,
                        const std::filesystem::path& links_within = {});

// walk_project_files of the whole project folder at `root`, which may be any path of it: also an
// open folder's descriptor path ("/proc/self/fd/<n>"), through which the folder is read wherever
// it is now, and not another folder that took its old path. Links must lead into the folder's
// resolved place. Lists nothing when `root` does not resolve (a deleted folder).
void walk_project_tree(const std::filesystem::path& root, std::vector<TreeEntry>& entries);

// Sorts stably into the file-tree order: every folder before every file, then by the bytes of
// `path` (a prefix before the longer path).
void sort_tree_entries(std::vector<TreeEntry>& entries);

}  // namespace quor
