// The symbol index of a project: the outline of its document followed through includes from the
// main file, its \label keys and its bibliography entries, each with the file and line where it
// stands. A light scan of the sources, rebuilt on every request; nothing in it fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

struct OutlineItem {
  uint8_t level = 0;  // 0 \part … 5 \paragraph, 6 a frame title
  std::string title;  // after clean_title; never empty
  std::string file;   // project-relative, "/" between folders
  uint64_t line = 0;  // of the command's backslash, from 1
};

struct LabelItem {
  std::string key;
  std::string file;
  uint64_t line = 0;
};

struct BibItem {
  std::string key;
  std::string type;  // lower case
  std::optional<std::string> title;
  std::optional<std::string> author;
  std::optional<std::string> year;
  std::string file;
  uint64_t line = 0;  // of the entry's "@"
};

struct SymbolIndex {
  std::vector<OutlineItem> outline;
  std::vector<LabelItem> labels;
  std::vector<BibItem> bib;
};

// Each list holds at most this many items.
inline constexpr size_t kMaxSymbols = 5000;

// A heading or bibliography value as plain words: commands dropped except \LaTeX and \TeX (kept
// as those words), an escaped character kept ("\\" a blank), braces and "$" dropped, "~" a
// blank, white space collapsed to single blanks and trimmed.
std::string clean_title(std::string_view text);

// The balanced group opening with "{" exactly at `pos` (a backslash makes the next character
// plain): its content and the position after its "}", or none without a closing brace.
std::optional<std::pair<std::string_view, size_t>> braced_group(std::string_view text, size_t pos);

// The file an include argument `name` designates, read from the folder `base` inside the project
// `root` (canonical): `name` itself, else `name` with ".tex", whichever is first a regular file
// (links followed) whose canonical path lies inside `root`, as a path relative to `root` with "/"
// separators. None for an empty name, a name containing "..", or no fitting file, so a link
// inside the project never brings in a file from elsewhere.
std::optional<std::string> resolve_include(const std::filesystem::path& root,
                                           const std::filesystem::path& base,
                                           std::string_view name);

// Appends the outline items of the file `rel` and, in place, of the files it includes (\input,
// \include, \subfile, \subfileinclude, \import, \subimport), each file once, at most 12 levels
// below the main file (depth 0) and 300 files.
void scan_outline(const std::filesystem::path& root, const std::string& rel,
                  std::set<std::string>& visited, std::vector<OutlineItem>& items, unsigned depth);

// Appends the \label definitions of one comment-free TeX text.
void scan_labels(std::string_view text, const std::string& file, std::vector<LabelItem>& out);

// Appends the entries of one BibTeX text.
void scan_bib(std::string_view text, const std::string& file, std::vector<BibItem>& out);

// The work of the three scanners above in this process, for tests and measurements.
struct SymbolScanWork {
  uint64_t bytes = 0;  // text bytes looked at, each search counted over the stretch it covered
};
SymbolScanWork symbol_scan_work();

// The index of the project at the canonical `root`: the outline from `main` (none: empty), the
// labels of every .tex file and the entries of every .bib file (any letter case) of the project
// walk, in file-tree order. Files above 4 MiB or not UTF-8 are left out.
SymbolIndex symbols_task(const std::filesystem::path& root, const std::optional<std::string>& main);

// {"outline", "labels", "bib"} with every item's members in declaration order; absent
// bibliography members are left out.
nlohmann::ordered_json symbol_index_json(const SymbolIndex& index);

// GET /api/p/:id/symbols: 200 with the index; 404 "project.notFound".
Reply handle_symbols(AppState& state, Request& request);

}  // namespace quor
