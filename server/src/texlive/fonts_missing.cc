/*
 * Finds the font families a failed compile lacked and tells the installed ones from those a
 * package provides and those that stay absent. Names read from the error lines become candidate
 * file names, which kpsewhich is asked about in one call. The index is consulted only when some
 * name has no installed file, and a font it places moves from the font list to `files`. All
 * lookups go through the caller's functions, so nothing here runs a tool or opens a file.
 */
#include "texlive/fonts_missing.h"

#include <algorithm>
#include <utility>

#include "core/paths.h"

namespace quor {

namespace {

constexpr size_t kFontNameMax = 128;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// White space runs as one space, none at the ends.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  for (std::string_view word : split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// A line that begins with "(tag)" followed by nothing or a space gives what follows the ")".
std::string_view without_package_tag(std::string_view line) {
  if (!line.starts_with('(')) return line;
  size_t close = line.find(')');
  // An empty tag has to be refused here, because all_of accepts an empty range and "()" would be
  // cut off.
  if (close == std::string_view::npos || close == 1) return line;
  std::string_view tag = line.substr(1, close - 1);
  if (!std::all_of(tag.begin(), tag.end(), tag_char)) return line;
  std::string_view rest = line.substr(close + 1);
  // Text directly after the parenthesis means it belongs to the message: "(fontspec)x B" stays
  // whole.
  if (!rest.empty() && rest.front() != ' ') return line;
  return rest;
}

}  // namespace

void push_font_name(std::vector<std::string>& names, std::string_view text) {
  // Collapsed before the checks, so a tab between two words is a space by now and does not get the
  // name refused as a control character.
  std::string name = collapse_white_space(text);
  if (name.empty()) return;
  std::vector<std::pair<char32_t, size_t>> chars = decode_utf8(name);
  // Counts characters, not bytes: 128 Chinese characters of three bytes each still pass.
  if (chars.size() > kFontNameMax) return;
  for (const auto& [c, at] : chars) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '\\' || c == '`') return;
  }
  if (!contains(names, name)) names.push_back(std::move(name));
}

std::vector<std::string> font_file_candidates(std::string_view name) {
  std::string compact;
  for (char c : name) {
    if (c != ' ') compact += c;
  }
  bool plain = !compact.empty() && std::all_of(compact.begin(), compact.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
  std::vector<std::string> candidates;
  if (!plain) return candidates;
  std::string lower = ascii_lower(compact);
  // The order is a preference, since callers take the first candidate that is found. For a name
  // already in lower case the third stem repeats the first, so "fandol" gives 6 names instead of
  // 8.
  for (const std::string& stem : {compact, compact + "-Regular", lower, lower + "-regular"}) {
    for (const char* ext : {".otf", ".ttf"}) {
      std::string candidate = stem + ext;
      if (!contains(candidates, candidate)) candidates.push_back(std::move(candidate));
    }
  }
  return candidates;
}

std::vector<std::string> missing_font_names(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  // An error may break a font name over several lines, so the lines are searched as one text:
  // "Source Han" and "(fontspec) Serif" join to "Source Han Serif".
  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += ' ';
    joined += without_package_tag(line);
  }
  joined = collapse_white_space(joined);
  constexpr std::string_view kStart = "The font \"";
  constexpr std::string_view kEnd = "\" cannot be found";
  size_t at = 0;
  while ((at = joined.find(kStart, at)) != std::string::npos) {
    size_t begin = at + kStart.size();
    size_t end = joined.find(kEnd, begin);
    // With no closing text after this start, no later start can have one either.
    if (end == std::string::npos) break;
    push_font_name(names, std::string_view(joined).substr(begin, end - begin));
    at = end + kEnd.size();
  }
  // These errors are matched within a single line, so the original lines are used and not the
  // joined text.
  for (const std::string& line : lines) {
    if (line.find("not loadable:") == std::string::npos ||
        line.find("installed font not found") == std::string::npos) {
      continue;
    }
    size_t equals = line.find("=\"");
    if (equals == std::string::npos) continue;
    size_t begin = equals + 2;
    size_t end = line.find('"', begin);
    if (end == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(begin, end - begin);
    // Cuts off font options and paths: "Noto Serif CJK SC:mode=harf;" gives the family alone, and
    // "/usr/fonts/thing.otf" gives an empty text, which push_font_name drops.
    value = value.substr(0, value.find_first_of(":/"));
    push_font_name(names, value);
  }
  return names;
}

std::vector<MissingFont> detect_missing_fonts(const std::vector<std::string>& lines,
                                              std::vector<std::string>& files,
                                              const FontLookups& lookups) {
  std::vector<std::string> names = missing_font_names(lines);
  if (!files.empty() && !names.empty()) {
    // A name reported as a font must not be reported as a missing file too. For the font Nowhere,
    // "Nowhere" and "Nowhere.tfm" go while "Nowhere.sty" stays.
    std::erase_if(files, [&](const std::string& file) {
      return contains(names, file) ||
             (file.ends_with(".tfm") && contains(names, file.substr(0, file.size() - 4)));
    });
  }

  std::vector<std::string> all;
  for (const std::string& name : names) {
    for (std::string& candidate : font_file_candidates(name)) {
      if (!contains(all, candidate)) all.push_back(std::move(candidate));
    }
  }
  std::vector<std::string> installed;
  if (!all.empty()) installed = lookups.found_by_kpsewhich(all);
  std::vector<MissingFont> fonts;
  for (const std::string& name : names) {
    MissingFont font{name, std::nullopt};
    for (const std::string& candidate : font_file_candidates(name)) {
      // Case is ignored because the reported file may be spelled differently from the candidate;
      // the reported spelling is the one kept.
      auto hit = std::find_if(installed.begin(), installed.end(), [&](const std::string& file) {
        return ascii_lower(file) == ascii_lower(candidate);
      });
      if (hit != installed.end()) {
        font.font_file = *hit;
        break;
      }
    }
    fonts.push_back(std::move(font));
  }

  bool any_absent = std::any_of(fonts.begin(), fonts.end(),
                                [](const MissingFont& font) { return !font.font_file; });
  // The path is asked for only when a font is still absent, so a compile whose fonts are all
  // installed never touches the index.
  std::optional<std::filesystem::path> index = any_absent ? lookups.index_path() : std::nullopt;
  if (!index) return fonts;
  std::vector<std::string> wanted;
  for (const MissingFont& font : fonts) {
    if (font.font_file) continue;
    for (std::string& candidate : font_file_candidates(font.name)) wanted.push_back(std::move(candidate));
  }
  std::optional<std::map<std::string, std::string>> hits = lookups.search_index(*index, wanted);
  if (!hits) return fonts;
  // Collected first and applied afterwards, because erasing from `fonts` inside a loop over it
  // would invalidate the iteration.
  std::vector<std::pair<std::string, std::string>> provided;  // font name, file
  for (const MissingFont& font : fonts) {
    if (font.font_file) continue;
    for (const std::string& candidate : font_file_candidates(font.name)) {
      // Here the key must equal the candidate exactly, case included; the value, the index's own
      // spelling, is what goes into `files`.
      if (auto it = hits->find(candidate); it != hits->end()) {
        provided.emplace_back(font.name, it->second);
        break;
      }
    }
  }
  for (const auto& [name, file] : provided) {
    std::erase_if(fonts, [&](const MissingFont& font) { return font.name == name; });
    if (!contains(files, file)) files.push_back(file);
  }
  return fonts;
}

}  // namespace quor
