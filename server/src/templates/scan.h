// The small TeX scanner of templates: the packages, classes and fonts a template needs and does
// not ship (its requirements), and a guess at the kind of document it is. It knows fifteen
// commands, reads braces without nesting and never expands macros.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// One command found in comment-free text: its name without the backslash and its mandatory
// arguments, each trimmed of white space; optional arguments are dropped. At least one argument.
struct TexCommand {
  std::string name;
  std::vector<std::string> args;
};

// What a template needs and does not ship: classes (as "<class>.cls") and packages in
// `packages`, font names or files in `fonts`; each at most 60 distinct items, first seen first.
struct Requirements {
  std::vector<std::string> packages;
  std::vector<std::string> fonts;
};

// The most items one list of Requirements keeps.
inline constexpr size_t kMaxRequirementItems = 60;

// The seven template categories in their fixed order.
inline constexpr std::string_view kTemplateCategories[] = {"paper",  "thesis", "report", "resume",
                                                           "slides", "poster", "other"};
bool is_template_category(std::string_view category);

// The recognised commands of comment-free `text` (strip_comments of a source), in the order in
// which they start. Linear in the text: every backslash is visited once, and a search for a
// closing "}" or "]" that found none is never repeated from a later position.
std::vector<TexCommand> parse_tex_commands(std::string_view text);

// The requirements of `texts` (whole sources, comments included) in order. `own_names` holds the
// last path component of every file the template ships, lower-cased in ASCII; a class, package
// or font file among them is not a requirement. Never fails.
Requirements scan_template_requirements(const std::vector<std::string_view>& texts,
                                        const std::set<std::string>& own_names);

// The requirements of the sources (".tex", ".sty", ".cls", ".ltx") below `folder`, read in
// path order, with every file name below it as an own name. Unreadable or non-UTF-8 sources are
// left out; a folder reached twice through links is walked once. Never fails.
Requirements scan_template_folder(const std::filesystem::path& folder);

// The category of a template: from keywords of its display name and entry path, else from the
// document class of its entry file. The entry is read only as a regular file beneath `files`
// (no link leading out, never waiting on a FIFO); otherwise no class is found. Never fails.
std::string guess_template_category(const std::filesystem::path& files, std::string_view entry,
                                    std::string_view name);

}  // namespace quor
