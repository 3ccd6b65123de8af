/*
 * Builds the list of font families by reading the faces of each font file and merging them into
 * one record per pair of family name and source. scan_fonts gathers the TeX and system folders
 * plus the data on package ownership, and collect_font_families turns them into records and sorts
 * them. The result sits in one process-wide cache whose mutex is held to copy, store or clear the
 * list but not while folders are read, so scans may overlap.
 */
#include "tex/fonts.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "core/datadir.h"
#include "core/paths.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

struct FontListCache {
  std::mutex mutex;
  // No value means that nothing is kept, while an empty vector is a kept list that happens to hold
  // no families.
  std::optional<std::vector<FontFamily>> list;  // guarded by mutex
};

FontListCache& font_list_cache() {
  static FontListCache cache;
  return cache;
}

// `path` relative to `root` with "/" separators, when `root` is a leading part of it
// (component by component); none otherwise.
std::optional<std::string> relative_within(const fs::path& root, const fs::path& path) {
  // Checked first because lexically_relative would answer for an outside path too, with one that
  // climbs through "..".
  if (!path_within(root, path)) return std::nullopt;
  std::string text = path.lexically_relative(root).generic_string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The package owning a file of the user tree: its path relative to the first tree form that it
// lies in, as listed or else resolved, looked up in `owners`.
std::optional<std::string> file_owner(const fs::path& file, const FileOwners& owners,
                                      const std::vector<fs::path>& user_trees) {
  std::error_code ec;
  fs::path canonical = fs::canonical(file, ec);
  if (ec) canonical = file;
  for (const fs::path& tree : user_trees) {
    std::optional<std::string> relative = relative_within(tree, file);
    if (!relative) relative = relative_within(tree, canonical);
    if (!relative) continue;
    // A miss does not end the search: the file may lie in a later tree form under a different
    // relative path.
    if (auto it = owners.find(*relative); it != owners.end()) return it->second;
  }
  return std::nullopt;
}

// Keeps the order first met; the result tells the caller whether a parallel list has to grow as
// well.
template <class T>
bool add_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) != list.end()) return false;
  list.push_back(value);
  return true;
}

}  // namespace

std::vector<FontDir> system_font_dirs() {
  std::vector<fs::path> candidates = {"/usr/share/fonts", "/usr/local/share/fonts"};
  if (std::optional<fs::path> home = home_dir()) {
    candidates.push_back(*home / ".local/share/fonts");
    candidates.push_back(*home / ".fonts");
  }
  std::vector<FontDir> dirs;
  for (const fs::path& folder : candidates) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) dirs.push_back(FontDir{folder, "system"});
  }
  return dirs;
}

std::vector<FontFamily> collect_font_families(const std::vector<FontDir>& folders,
                                              const FileOwners& owners,
                                              const std::vector<fs::path>& user_trees) {
  std::map<std::pair<std::string, std::string>, FontFamily> records;
  for (const FontDir& folder : folders) {
    for (const fs::path& file : list_font_files(folder.path, {"otf", "ttf", "ttc", "otc"})) {
      std::optional<std::string> owner;
      if (folder.source == "user") owner = file_owner(file, owners, user_trees);
      std::error_code ec;
      uint64_t size = fs::file_size(file, ec);
      // On failure file_size returns the largest uintmax_t, which must not reach the family's
      // total.
      if (ec) size = 0;
      FontFile open(file);
      if (!open.is_open()) continue;
      std::vector<FontFace> faces = read_file_faces(open.fd(), file);
      std::string ext = faces.empty() ? std::string() : faces.front().ext;
      // A collection extension rules the file out even when just one face was read from it.
      bool preview_file = faces.size() == 1 && ext != "ttc" && ext != "otc";
      // The records this file already added its size to.
      std::set<std::pair<std::string, std::string>> counted;
      for (const FontFace& face : faces) {
        const std::string& name = face.families.front();
        if (name.starts_with('.')) continue;
        std::pair<std::string, std::string> key{name, folder.source};
        FontFamily& family = records[key];
        // A key met for the first time gives a blank record, so an empty name marks one still to
        // be labelled.
        if (family.name.empty()) {
          family.name = name;
          family.source = folder.source;
        }
        // Both lists grow in the same step, which keeps previews[i] and preview_files[i] about the
        // same style; a later file with that style changes neither.
        if (preview_file && add_unique(family.previews, face.style)) {
          family.preview_files.push_back(file);
        }
        // A 1000-byte collection with faces of families A, A and B adds 1000 to A once and 1000 to
        // B.
        if (counted.insert(key).second) family.bytes += size;
        add_unique(family.styles, face.style);
        if (owner) add_unique(family.packages, *owner);
      }
    }
  }
  std::vector<FontFamily> list;
  list.reserve(records.size());
  for (auto& [key, family] : records) list.push_back(std::move(family));
  sort_font_list(list);
  return list;
}

void sort_font_list(std::vector<FontFamily>& list) {
  // Lower-cased names are worked out once and paired with their index, so the sort shuffles small
  // keys instead of whole records.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < list.size(); ++i) keys.emplace_back(lower_case(list[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // The comparison reads `list`, so its records may be moved out only after the sort has ended.
    return list[a.second].source < list[b.second].source;
  });
  std::vector<FontFamily> sorted;
  sorted.reserve(list.size());
  for (const auto& key : keys) sorted.push_back(std::move(list[key.second]));
  list = std::move(sorted);
}

std::vector<FontFamily> scan_fonts(bool rescan) {
  FontListCache& cache = font_list_cache();
  if (!rescan) {
    std::lock_guard lock(cache.mutex);
    if (cache.list) return *cache.list;
  }
  // kpsewhich in reach that gives no answer about the TeX font folders is no answer: a kept list
  // stays, and a list made without those folders is not kept, so the next scan asks again.
  std::optional<std::vector<FontDir>> tex = answered_font_dirs();
  std::optional<std::string> search = tool_search_path();
  // With no kpsewhich on the search path this is false, and a list of the system folders alone is
  // kept as a full answer.
  const bool unanswered = !tex && search && find_in_path(*search, "kpsewhich");
  if (unanswered) {
    // Reached with `rescan` set too, so a forced scan can still return the kept list.
    std::lock_guard lock(cache.mutex);
    if (cache.list) return *cache.list;
  }
  std::vector<FontDir> folders = tex.value_or(std::vector<FontDir>{});
  for (FontDir& dir : system_font_dirs()) folders.push_back(std::move(dir));
  FileOwners owners;
  std::vector<fs::path> user_trees;
  bool has_user = std::any_of(folders.begin(), folders.end(),
                              [](const FontDir& dir) { return dir.source == "user"; });
  if (has_user) {
    owners = scan_user_tree_packages();
    if (std::optional<std::string> home = tool_env_var("TEXMFHOME")) {
      // Both the path as given and its resolved form are needed, since files may be listed under
      // either one.
      user_trees.emplace_back(*home);
      std::error_code ec;
      fs::path canonical = fs::canonical(*home, ec);
      user_trees.push_back(ec ? fs::path(*home) : canonical);
    }
  }
  std::vector<FontFamily> list = collect_font_families(folders, owners, user_trees);
  if (unanswered) return list;
  std::lock_guard lock(cache.mutex);
  cache.list = list;
  return list;
}

void clear_font_list_cache() {
  FontListCache& cache = font_list_cache();
  std::lock_guard lock(cache.mutex);
  cache.list.reset();
}

}  // namespace quor
