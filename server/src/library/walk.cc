/*
 * Lists a project folder into a flat vector, depth first. walk_project_tree resolves the root and
 * hands over to walk_project_files, which sets up one Walker whose walk method calls itself for
 * sub-folders. The levels share the caller's vector, and its size also serves as the stop count.
 * Directory reading gives no fixed order, so a caller that needs one runs sort_tree_entries
 * afterwards.
 */
#include "library/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kMaxDepth = 7;
constexpr size_t kOpenLimit = 500;

// Names are compared whole and by case, for files and folders alike: ".Git" and "Target" are
// listed.
constexpr std::array<std::string_view, 7> kSkipped = {
    ".git", ".quor", "press", "target", ".DS_Store", "node_modules", ".quor-archived"};

bool is_skipped(std::string_view name) {
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end() ||
         name.starts_with(kSaveTempPrefix);
}

bool is_dir_followed(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The walk works on plain strings: a project walk may list thousands of names, and building a
// filesystem path per name would cost more than reading the folder.
struct Walker {
  const fs::path& root_path;  // where a listed link must lead
  std::string root;  // with a trailing "/"
  std::vector<TreeEntry>& entries;

  void walk(const std::string& folder, unsigned depth) {
    // The count is tested here and not per item, so a list of exactly 500 still opens one more
    // folder.
    if (depth == kMaxDepth || entries.size() > kOpenLimit) return;
    // Each level keeps its folder open during the recursion, at most seven from depth 0.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || is_skipped(name)) continue;
      std::string full = folder;
      if (full.back() != '/') full += '/';
      full += name;

      unsigned char type = e->d_type;
      // Some file systems report no type. lstat does not follow links, so a link still reaches the
      // checks below.
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::lstat(full.c_str(), &st) == 0) {
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
      }
      bool may_enter = true;
      bool is_dir = false;
      if (type == DT_LNK) {
        char resolved[PATH_MAX];
        if (::realpath(full.c_str(), resolved) == nullptr) continue;  // dangling
        if (!path_within(root_path, fs::path(resolved))) continue;    // leaves the project
        // Entering links could loop, as with one that points to its own parent.
        may_enter = false;
        is_dir = is_dir_followed(full);
      } else if (type == DT_DIR) {
        is_dir = true;
      } else if (type == DT_UNKNOWN) {
        is_dir = is_dir_followed(full);
      }

      std::string_view rel = full;
      // With root "/p/", "/p/sub/a.tex" becomes "sub/a.tex"; full keeps its raw bytes for opening.
      if (full.compare(0, root.size(), root) == 0) rel.remove_prefix(root.size());
      entries.push_back({lossy_utf8(rel), is_dir});
      if (is_dir && may_enter) walk(full, depth + 1);
    }
  }
};

}  // namespace

void walk_project_files(const fs::path& root, const fs::path& folder,
                        std::vector<TreeEntry>& entries, unsigned depth,
                        const fs::path& links_within) {
  std::string root_text = root.string();
  if (root_text.empty() || root_text.back() != '/') root_text += '/';
  // Both choices are const paths, so root_path refers to the caller's object and no temporary.
  Walker walker{links_within.empty() ? root : links_within, std::move(root_text), entries};
  walker.walk(folder.string(), depth);
}

void walk_project_tree(const fs::path& root, std::vector<TreeEntry>& entries) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(root, ec);
  if (ec) return;
  walk_project_files(root, root, entries, 0, resolved);
}

void sort_tree_entries(std::vector<TreeEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const TreeEntry& a, const TreeEntry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.path < b.path;
  });
}

}  // namespace quor
