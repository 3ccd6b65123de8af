// The font inventory: the fonts of the TeX trees (with the user-tree package that brought each
// file) and of the operating system, grouped by family and source, with their styles, sizes on
// disk and, for faces that sit alone in a file, the file to fetch for a preview. The last list is
// kept process-wide until a font map refresh empties it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tex/fontfile.h"
#include "texlive/usertree.h"

namespace quor {

// One family from one source.
struct FontFamily {
  std::string name;                   // the first family name of its faces
  std::vector<std::string> styles;    // distinct styles, in the order first met
  std::vector<std::string> packages;  // distinct owning user-tree packages, in the order first met
  std::vector<std::string> previews;  // distinct styles that have a single-face file of their own
  std::vector<std::filesystem::path> preview_files;  // parallel to previews: the first such file
  std::string source;                 // "user", "tex" or "system"
  uint64_t bytes = 0;  // sizes of the family's files, each file counted once per family
};

// The operating system's font folders that exist: /usr/share/fonts, /usr/local/share/fonts, and
// with HOME set and not empty ~/.local/share/fonts and ~/.fonts, each labelled "system".
std::vector<FontDir> system_font_dirs();

// The families of the font files in `folders` (extensions otf, ttf, ttc, otc), sorted with
// sort_font_list. A file of a "user" folder is matched against `owners` by its path relative to
// the first of `user_trees` it lies in, as listed or else resolved. Faces whose first family name
// begins with "." are left out. Never fails: unreadable folders, files and faces drop out.
std::vector<FontFamily> collect_font_families(const std::vector<FontDir>& folders,
                                              const FileOwners& owners,
                                              const std::vector<std::filesystem::path>& user_trees);

// Stable sort by the Unicode lower case of the name, then by source, both as bytes.
void sort_font_list(std::vector<FontFamily>& list);

// The inventory of the TeX font folders (font_dirs) and the system's. Without `rescan` a kept
// list is returned as a copy without touching the disk; with `rescan`, or when none is kept, the
// folders are scanned and the new list is kept. Scans run without a lock; the later store wins.
// When kpsewhich, in reach, gives no answer about the TeX font folders (answered_font_dirs), a
// kept list is returned as it is, and with none the list of the other folders is not kept.
std::vector<FontFamily> scan_fonts(bool rescan);

// Forgets the kept list, so that the next scan_fonts reads the folders again.
void clear_font_list_cache();

}  // namespace quor
