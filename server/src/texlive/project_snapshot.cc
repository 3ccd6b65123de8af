/*
 * Turns the list of files a TeX run opened into the set of user-tree packages that own them, and
 * exports that set as a snapshot. The export task reads the recorder text, gets the owner table of
 * the tree under TEXMFHOME, hands both to the path matcher and fails when no package comes out.
 * The two naming helpers work on path text alone and do not touch the disk.
 */
#include "texlive/project_snapshot.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The canonical form of `path`, or `path` itself when it cannot be resolved (a file gone).
fs::path resolved_or_as_is(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace

fs::path recorder_file_name(const fs::path& output_folder, const fs::path& entry) {
  std::string name = entry.filename().string();
  std::string stem = "main";
  if (!name.empty() && name != "." && name != "..") {
    size_t dot = name.rfind('.');
    // A dot at index 0 belongs to the name, so ".tex" stays whole, while "a.b.tex" loses only its
    // last suffix and gives "a.b".
    stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  }
  return output_folder / (stem + ".fls");
}

std::string project_snapshot_name(const fs::path& root) {
  std::string name = lossy_utf8(root.filename().string());
  if (name.empty() || name == "." || name == "..") {
    // For "/lib/thesis/" filename() is empty and the parent "/lib/thesis" supplies "thesis"; "/"
    // is its own parent, so the name stays empty and "project" is returned.
    name = lossy_utf8(root.parent_path().filename().string());  // a root written with a final "/"
  }
  return name.empty() || name == "." || name == ".." ? "project" : name;
}

std::set<std::string> recorded_packages(std::string_view recorder, const fs::path& user_tree,
                                        const FileOwners& owners) {
  std::set<std::string> packages;
  const fs::path tree = resolved_or_as_is(user_tree);
  size_t start = 0;
  while (start < recorder.size()) {
    size_t end = recorder.find('\n', start);
    if (end == std::string_view::npos) end = recorder.size();
    std::string_view line = recorder.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("INPUT ")) continue;
    // Trimming drops the "\r" of a CRLF line, which would otherwise stay in the path and defeat
    // the owner lookup.
    std::string_view rest = trim_white_space(line.substr(6));
    if (rest.empty() || rest.front() != '/') continue;
    fs::path file = resolved_or_as_is(fs::path(rest));
    if (!path_within(tree, file) || file == tree) continue;
    // The owner table is keyed by tree-relative paths with "/" separators, so the resolved path is
    // cut down to that form first.
    std::string relative = lossy_utf8(file.lexically_relative(tree).generic_string());
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (auto owner = owners.find(relative); owner != owners.end()) {
      packages.insert(owner->second);
    }
  }
  return packages;
}

Result<SnapshotExport> export_project_snapshot_task(const fs::path& recorder,
                                                    const std::string& project,
                                                    const fs::path& archive) {
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return case_unmanaged_fail();
  std::string text;
  // An unreadable or non-UTF-8 recorder counts as empty, so it ends in the empty-snapshot failure
  // below.
  if (read_regular_file(recorder, text, kStateFileLimit) || !is_valid_utf8(text)) text.clear();
  std::set<std::string> packages =
      recorded_packages(text, fs::path(*home), user_tree_owners(fs::path(*home)));
  if (packages.empty()) return snapshot_empty_fail();
  return export_case_snapshot(std::vector<std::string>(packages.begin(), packages.end()), project,
                              archive);
}

}  // namespace quor
