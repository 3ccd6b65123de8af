// The eleven built-in templates: small, complete LaTeX projects kept as constant data, with the
// engine a project started from them records and the listing record each one shows.
#pragma once

#include <string_view>
#include <vector>

#include "templates/info.h"

namespace quor {

// One file of a built-in: a relative path with "/" between components (none empty or beginning
// with ".") and its whole UTF-8 text with LF line ends and a final newline.
struct TemplateFile {
  std::string_view path;
  std::string_view content;
};

// One entry of the built-in table.
struct BuiltinTemplate {
  std::string_view id;        // lower-case ASCII letters, digits and "-"; unique
  std::string_view name;      // display name
  std::string_view category;  // one of the seven categories
  std::string_view entry;     // "main.tex"
  std::string_view engine;    // the engine a new project from it records
  std::vector<TemplateFile> files;  // in copy order
};

// The files compiled in from the folder "builtin" (embed_builtin.cmake), named by the template id,
// "/" and the path inside the template: every path, sorted, and the content of one (null when
// there is no such file).
std::vector<std::string_view> embedded_builtin_paths();
const std::string_view* embedded_builtin_file(std::string_view path);

// The id prefix of every built-in template.
inline constexpr std::string_view kBuiltinPrefix = "builtin:";

// The table in listing order; it lives for the whole process.
const std::vector<BuiltinTemplate>& builtin_templates();

// The built-in named by `id` ("builtin:" followed by a table id, byte for byte), or null.
const BuiltinTemplate* find_builtin_template(std::string_view id);

// The listing record of a built-in: its files and bytes counted and its ".tex" files scanned
// for requirements at every call; created 0, source "builtin".
TemplateInfo builtin_template_info(const BuiltinTemplate& builtin);

}  // namespace quor
