/*
 * Chooses the .tex file that a project is built around and tells whether a given file can be such
 * a document. A stored choice is tried first where there is one and the project is not a preview;
 * otherwise detection goes from main.tex to the 00README.json list and then to the \documentclass
 * of the files directly in the root. The class is read from text whose comments are already cut,
 * so a commented-out command does not count. Nothing is cached: each call looks at the disk again,
 * and a missing or unreadable file moves the search on instead of raising an error.
 */
#include "library/entry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/app_state.h"
#include "library/fileread.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "library/prefs.h"
#include "core/project.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Counts text left after comments are cut, so a long licence header in comments uses up only one
// byte, its line feed, per line.
constexpr size_t kClassScanBytes = 32768;

// stat follows links, so a link to a regular file counts, while a dangling link, a folder or a
// FIFO named like a .tex file does not.
bool is_regular_file_followed(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The position after any Unicode white space at `pos`.
size_t skip_space(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &c);
    // utf8proc returns a negative length for invalid UTF-8; stopping here keeps it from being cast
    // to a huge step.
    if (n <= 0 || !is_white_space(static_cast<char32_t>(c))) break;
    pos += static_cast<size_t>(n);
  }
  return pos;
}

// The text with TeX comments cut from every line, each line ended by a line feed; stops after the
// line that brings it to kClassScanBytes.
std::string strip_comments_prefix(std::string_view source) {
  std::string out;
  size_t pos = 0;
  while (pos < source.size() && out.size() < kClassScanBytes) {
    size_t end = source.find('\n', pos);
    std::string_view line =
        source.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? source.size() : end + 1;
    // Only a carriage return directly before a line feed is dropped; one at the very end of the
    // text stays.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%') break;
      out += line[i];
      // A backslash makes the next character plain, so "\%" is text and "\\%" a comment.
      if (line[i] == '\\' && i + 1 < line.size()) out += line[++i];
    }
    // Added even for a line that was all comment, so words on neighbouring lines never run
    // together.
    out += '\n';
  }
  return out;
}

struct Candidate {
  std::string name;  // as answered: invalid UTF-8 replaced
  fs::path path;     // the real file
};

// Lists in the order readdir gives, which is unspecified, so a caller that needs a stable choice
// must sort. A root that cannot be opened gives an empty list.
std::vector<Candidate> tex_candidates(const fs::path& root) {
  std::vector<Candidate> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return out;
  while (dirent* e = ::readdir(dir.get())) {
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    if (!is_tex_path(raw)) continue;
    fs::path path = root / std::string(raw);
    if (!is_regular_file_followed(path)) continue;
    // The path is built from the raw bytes, so the file can still be opened when its name had to
    // be altered for the answer.
    out.push_back({lossy_utf8(raw), std::move(path)});
  }
  return out;
}

// A source list is a few lines; anything longer is not read.
constexpr size_t kReadmeLimit = size_t{1} << 20;

std::optional<std::string> readme_toplevel(const fs::path& root) {
  auto bytes = read_file_bytes(root / "00README.json", kReadmeLimit);
  if (!bytes) return std::nullopt;
  // With exceptions off, malformed JSON yields a discarded value, which the object test below
  // turns away.
  nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto sources = value.find("sources");
  if (sources == value.end() || !sources->is_array()) return std::nullopt;
  for (const auto& element : *sources) {
    if (!element.is_object()) continue;
    auto filename = element.find("filename");
    auto usage = element.find("usage");
    if (filename == element.end() || !filename->is_string()) continue;
    if (usage == element.end() || !usage->is_string() || *usage != "toplevel") continue;
    const std::string& name = filename->get_ref<const std::string&>();
    // The length test comes first because size() - 4 would wrap round for a shorter name and make
    // compare throw.
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tex") != 0) continue;
    // The explicit length 3 keeps the NUL in the set. Without separators the name can only mean an
    // entry directly in the root; an absolute path would otherwise replace the root when joined.
    if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) continue;
    if (is_regular_file_followed(root / name)) return name;
  }
  return std::nullopt;
}

}  // namespace

bool is_tex_path(std::string_view path) {
  std::string_view name = last_path_component(path);
  if (name.empty() || name == "..") return false;
  size_t dot = name.rfind('.');
  // A dot at the start marks a hidden name, not an extension: ".tex" is refused, "a/B.TEX"
  // accepted and "x.tex.bak" refused by its last extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(ext[0]) == 't' && lower(ext[1]) == 'e' && lower(ext[2]) == 'x';
}

// Gives the class of the first \documentclass with a non-blank name:
// "\documentclass[a[1]]{article}" takes the depth 1, 2, 1, 0 and yields "article". A command with
// empty braces is passed over for the next one, but one with an unclosed bracket or no brace ends
// the search with nothing.
std::optional<std::string> documentclass_name(std::string_view source) {
  const std::string text = strip_comments_prefix(source);
  constexpr std::string_view kCommand = "\\documentclass";
  for (size_t at = text.find(kCommand); at != std::string::npos;
       at = text.find(kCommand, at + kCommand.size())) {
    size_t pos = at + kCommand.size();
    if (pos < text.size() && is_ascii_letter(text[pos])) continue;  // another command
    pos = skip_space(text, pos);
    if (pos < text.size() && text[pos] == '[') {
      int depth = 1;
      ++pos;
      while (pos < text.size() && depth > 0) {
        char c = text[pos++];
        if (c == '\\') {
          // Skips the escaped character, so "\]" does not close the options. This may step past
          // the end, but the depth is then still above 0 and the function returns before pos is
          // used.
          ++pos;
        } else if (c == '[') {
          ++depth;
        } else if (c == ']') {
          --depth;
        }
      }
      if (depth > 0) return std::nullopt;
      pos = skip_space(text, pos);
    }
    if (pos >= text.size() || text[pos] != '{') return std::nullopt;
    size_t close = text.find('}', pos + 1);
    if (close == std::string::npos) return std::nullopt;
    std::string_view name =
        trim_white_space(std::string_view(text).substr(pos + 1, close - pos - 1));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::vector<std::string> top_level_tex_names(const fs::path& root) {
  std::vector<std::string> names;
  for (auto& c : tex_candidates(root)) names.push_back(std::move(c.name));
  return names;
}

std::optional<std::string> detect_entry(const fs::path& root) {
  if (is_regular_file_followed(root / "main.tex")) return "main.tex";
  if (auto named = readme_toplevel(root)) return named;
  std::vector<Candidate> candidates = tex_candidates(root);
  if (candidates.empty()) return std::nullopt;
  // Sorting makes the choice independent of directory order. Names that became equal through
  // replaced bytes keep the order they were read in.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  // Points into candidates, which must not change from here on.
  const Candidate* any_class = nullptr;
  for (const Candidate& c : candidates) {
    std::string text;
    if (read_utf8_file(c.path, text)) continue;
    auto cls = documentclass_name(text);
    if (!cls) continue;
    // These two classes mark parts of a larger work, so they win only when no other class is
    // found. With a.tex as standalone, b.tex without a class and c.tex as article, the answer is
    // c.tex; without c.tex it is a.tex.
    if (*cls != "subfiles" && *cls != "standalone") return c.name;
    if (any_class == nullptr) any_class = &c;
  }
  return any_class ? any_class->name : candidates.front().name;
}

// A preference that is no longer a usable .tex file falls back to detection. One that holds is
// returned in normalized form, and unlike a detected entry it may lie in a subfolder.
std::optional<std::string> pick_entry(const fs::path& root,
                                      const std::optional<std::string>& preferred) {
  if (!preferred) return detect_entry(root);
  std::string rel = normalize_rel_path(*preferred);
  if (is_tex_path(rel)) {
    auto path = safe_project_path(root, rel);
    if (path && is_regular_file_followed(*path)) return rel;
  }
  return detect_entry(root);
}

std::optional<std::string> project_entry(AppState& state, const Project& project) {
  if (project.preview) return detect_entry(project.root);
  return pick_entry(project.root, read_project_prefs(state.projects_path, project.id).entry);
}

bool is_main_document(const fs::path& root, std::string_view rel) {
  std::string normalized = normalize_rel_path(rel);
  if (!is_tex_path(normalized)) return false;
  auto path = safe_project_path(root, normalized);
  if (!path || !is_regular_file_followed(*path)) return false;
  std::string text;
  if (read_utf8_file(*path, text)) return false;
  auto cls = documentclass_name(text);
  // A file without a \documentclass gives false here too, though detect_entry may still name such
  // a file as its last resort.
  return cls && *cls != "standalone" && *cls != "subfiles";
}

}  // namespace quor
