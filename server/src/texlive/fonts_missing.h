// The font step of the missing-input detector: font families a failed compile could not find,
// taken from its output, with the installed file kpsewhich finds for each, and the fonts a
// package of the local file index provides turned into missing files.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// One font the compile could not load: found (with the file kpsewhich reports) or absent.
struct MissingFont {
  std::string name;
  std::optional<std::string> font_file;  // set exactly when an installed file was found
};

// The lookups the step needs, lent by the caller.
struct FontLookups {
  // The last path components of the files kpsewhich finds for the names, in its order.
  std::function<std::vector<std::string>(const std::vector<std::string>&)> found_by_kpsewhich;
  // The local file index of the TeX Live root, when there is one.
  std::function<std::optional<std::filesystem::path>()> index_path;
  // Wanted name -> the file name as the index spells it, for the names the index places; none
  // when the index cannot be read.
  std::function<std::optional<std::map<std::string, std::string>>(
      const std::filesystem::path&, const std::vector<std::string>&)>
      search_index;
};

// Appends `text` with white space runs made one space and trimmed, when it is not empty, has at
// most 128 characters, no control character, no double quote, backslash or backquote, and is not
// in `names` yet.
void push_font_name(std::vector<std::string>& names, std::string_view text);

// Up to eight file names a font may have: the name without spaces, with "-Regular", lower-cased,
// lower-cased with "-regular", each as ".otf" then ".ttf"; none for a name with characters other
// than ASCII letters, digits, "-" and "_" once its spaces are gone.
std::vector<std::string> font_file_candidates(std::string_view name);

// The font names of "The font "..." cannot be found" errors (continuation lines that begin with
// a parenthesised package tag joined on) and then of "not loadable: ... installed font not found"
// errors, in order, each once.
std::vector<std::string> missing_font_names(const std::vector<std::string>& lines);

// The whole step over the logical lines of a failed compile: `files` loses the fonts' own names
// (and their ".tfm") and gains the files the index names for absent fonts, whose entries go.
std::vector<MissingFont> detect_missing_fonts(const std::vector<std::string>& lines,
                                              std::vector<std::string>& files,
                                              const FontLookups& lookups);

}  // namespace quor
