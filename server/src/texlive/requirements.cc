/*
 * Finds out what a project needs by reading its files as text. project_file_list supplies one
 * sorted list of relative paths, and names found in sources are resolved against that list rather
 * than against the disk. scan_project_requirements walks from the entry through a stack of
 * sources, passing each text to prescan_tex and sorting the names it returns into further sources,
 * missing support files and Ghostscript graphics. scan_compat goes over the same list line by line
 * instead, without following inputs. Files that cannot be read are skipped, so results may be
 * incomplete but no error is reported.
 */
#include "texlive/requirements.h"

#include <algorithm>
#include <unordered_set>

#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "library/walk.h"
#include "tex/compat.h"
#include "tex/prescan.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Counts distinct names taken from the stack, including those that then turn out to be unreadable
// or too large.
constexpr size_t kMaxSources = 200;
constexpr uintmax_t kMaxSourceBytes = 2 * 1024 * 1024;

bool holds(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Keeps the order of first appearance, which a set would lose.
void push_once(std::vector<std::string>& list, std::string_view name) {
  if (!holds(list, name)) list.emplace_back(name);
}

// The text of a source, or none when it is missing, over the size bound or unreadable.
std::optional<std::string> read_source(const fs::path& path) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  // Checking the size first avoids loading a huge file; the read gets the same bound again because
  // the file may grow in between.
  if (ec || size > kMaxSourceBytes) return std::nullopt;
  std::optional<std::string> bytes = read_file_bytes(path, kMaxSourceBytes);
  if (!bytes) return std::nullopt;
  // Lossy conversion keeps a source in an older encoding usable, as its commands are plain ASCII.
  return lossy_utf8(*bytes);
}

// Compares whole components: "a/../b" is caught, "a..b/c" is not.
bool has_parent_component(std::string_view name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The graphic `name` as \includegraphics gave it: the project file that needs Ghostscript, if any.
std::optional<std::string> ghostscript_graphic(const std::vector<std::string>& files,
                                               std::string_view name) {
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  if (name.starts_with("./")) name.remove_prefix(2);
  std::string g(name);
  std::string lower = ascii_lower(g);
  // The extension is tested without regard to case, but the file must match exactly: "figs/a.EPS"
  // is found only under that spelling.
  if (lower.ends_with(".eps") || lower.ends_with(".ps")) {
    if (holds(files, g)) return g;
    return std::nullopt;
  }
  // These formats are looked for first because they need no Ghostscript: with both.pdf and
  // both.eps in the project, "both" yields nothing.
  for (const char* ext : {"pdf", "png", "jpg", "jpeg"}) {
    if (holds(files, g + "." + ext)) return std::nullopt;
  }
  for (const char* ext : {"eps", "ps"}) {
    if (holds(files, g + "." + ext)) return g + "." + ext;
  }
  return std::nullopt;
}

}  // namespace

bool find_ghostscript() {
  if (std::optional<std::string> path = tool_search_path()) {
    if (find_in_path(*path, "gs")) return true;
  }
  // Also reached when there is no search path at all. The error_code overload turns a missing or
  // inaccessible path into a plain no.
  for (const char* fixed : {"/opt/homebrew/bin/gs", "/usr/local/bin/gs", "/opt/local/bin/gs"}) {
    std::error_code ec;
    if (fs::is_regular_file(fixed, ec)) return true;
  }
  return false;
}

std::vector<std::string> project_file_list(const fs::path& project_root) {
  std::vector<TreeEntry> entries;
  walk_project_tree(project_root, entries);
  std::vector<std::string> files;
  for (TreeEntry& e : entries) {
    if (e.dir) continue;
    std::replace(e.path.begin(), e.path.end(), '\\', '/');
    files.push_back(std::move(e.path));
  }
  // The order matters to callers: it settles ties in match_project_file and fixes the order of
  // hits in scan_compat.
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<std::string> match_project_file(const std::vector<std::string>& files,
                                              std::string_view name) {
  // "two" matches a file two or two.tex, while "thesis.cls" matches only itself. A name containing
  // a slash matches nothing, since only last components are compared.
  bool bare = name.find('.') == std::string_view::npos;
  std::string with_tex = std::string(name) + ".tex";
  const std::string* best = nullptr;
  size_t best_depth = 0;
  for (const std::string& p : files) {
    size_t cut = p.find_last_of("/\\");
    std::string_view last = cut == std::string::npos ? std::string_view(p)
                                                     : std::string_view(p).substr(cut + 1);
    if (last != name && !(bare && last == with_tex)) continue;
    size_t depth = static_cast<size_t>(std::count_if(
        p.begin(), p.end(), [](char c) { return c == '/' || c == '\\'; }));
    // Strict comparisons leave the earlier file in place on a full tie. For "two", parts/two.tex
    // (13 characters) beats chapters/two.tex (16) at the same depth.
    if (best == nullptr || depth < best_depth ||
        (depth == best_depth && p.size() < best->size())) {
      best = &p;
      best_depth = depth;
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string out = *best;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

ProjectRequirements scan_project_requirements(const fs::path& project_root,
                                              std::string_view entry) {
  ProjectRequirements found;
  std::vector<std::string> files = project_file_list(project_root);
  std::string first(entry);
  std::replace(first.begin(), first.end(), '\\', '/');
  // Last in, first out: the source pushed last is read next, and this decides the order of the
  // results.
  std::vector<std::string> stack = {first};
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string source = std::move(stack.back());
    stack.pop_back();
    // A name is marked before it is read, so sources that input each other end here. Once the
    // limit is reached, whatever remains on the stack is drained unread.
    if (visited.size() >= kMaxSources || !visited.insert(source).second) continue;
    std::optional<std::string> text = read_source(project_root / source);
    if (!text) continue;
    Prescan scan = prescan_tex(*text);
    // A class or package the project holds becomes a source to read; otherwise its name is
    // reported as required.
    for (const std::string& name : scan.files) {
      if (std::optional<std::string> path = match_project_file(files, name)) {
        stack.push_back(*path);
      } else {
        push_once(found.required, name);
      }
    }
    for (const std::string& name : scan.inputs) {
      // Inputs that are absolute or climb with ".." are dropped, so such a name never becomes a
      // path to read.
      if (name.starts_with("/") || has_parent_component(name)) continue;
      if (holds(files, name)) {
        stack.push_back(name);
      } else if (holds(files, name + ".tex")) {
        stack.push_back(name + ".tex");
      } else if (name.find('/') == std::string::npos) {
        // Only a name without a folder may match a file elsewhere in the project. An input that
        // stays unresolved is not reported as required.
        if (std::optional<std::string> path = match_project_file(files, name)) {
          stack.push_back(*path);
        }
      }
    }
    for (const std::string& name : scan.graphics) {
      if (std::optional<std::string> path = ghostscript_graphic(files, name)) {
        push_once(found.ghostscriptGraphics, *path);
      }
    }
  }
  return found;
}

std::vector<CompatHit> scan_compat(const fs::path& project_root,
                                   const std::vector<std::string>& extensions,
                                   std::string_view id) {
  std::vector<CompatHit> hits;
  for (const std::string& file : project_file_list(project_root)) {
    std::string lower = ascii_lower(file);
    // Only the path is lowered, so an extension passed in upper case would never match.
    if (std::none_of(extensions.begin(), extensions.end(),
                     [&](const std::string& ext) { return lower.ends_with(ext); })) {
      continue;
    }
    std::optional<std::string> text = read_file_bytes(project_root / file);
    if (!text || !is_valid_utf8(*text)) continue;
    uint32_t number = 0;
    for (std::string_view line : text_lines(*text)) {
      // Counted before the test, so lines without a hit move the number on too.
      ++number;
      if (find_compat_fix(id, line)) hits.push_back(CompatHit{std::string(id), file, number});
    }
  }
  return hits;
}

}  // namespace quor
