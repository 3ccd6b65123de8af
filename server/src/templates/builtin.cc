/*
 * Looks up built-in templates by prefixed id and turns a table entry into its listing record, then
 * into JSON. Sizes and requirements are worked out from the embedded contents, not stored in the
 * table.
 */
#include "templates/builtin.h"

#include <set>

#include "core/paths.h"
#include "templates/scan.h"

namespace quor {

const BuiltinTemplate* find_builtin_template(std::string_view id) {
  // The prefix is required, so a bare "poster" finds nothing while "builtin:poster" does.
  if (!id.starts_with(kBuiltinPrefix)) return nullptr;
  id.remove_prefix(kBuiltinPrefix.size());
  for (const BuiltinTemplate& t : builtin_templates()) {
    // The pointer stays valid because it refers to the process-wide table, not to a copy.
    if (t.id == id) return &t;
  }
  return nullptr;
}

TemplateInfo builtin_template_info(const BuiltinTemplate& builtin) {
  TemplateInfo info;
  info.id = std::string(kBuiltinPrefix) + std::string(builtin.id);
  info.builtin = true;
  info.name = builtin.name;
  info.category = std::string(builtin.category);
  info.entry = "main.tex";
  info.created = 0;
  info.source = "builtin";
  std::set<std::string> own_names;
  std::vector<std::string_view> texts;
  for (const TemplateFile& file : builtin.files) {
    ++info.files;
    info.bytes += file.content.size();
    std::string_view path = file.path;
    size_t slash = path.rfind('/');
    // Names are gathered without folder and in lower case: "front/cover.tex" becomes "cover.tex".
    own_names.insert(ascii_lower(slash == std::string_view::npos ? path : path.substr(slash + 1)));
    if (path.ends_with(".tex")) texts.push_back(file.content);
  }
  Requirements req = scan_template_requirements(texts, own_names);
  info.packages = std::move(req.packages);
  info.fonts = std::move(req.fonts);
  return info;
}

nlohmann::ordered_json template_info_json(const TemplateInfo& info) {
  nlohmann::ordered_json out;
  out["id"] = info.id;
  out["builtin"] = info.builtin;
  out["name"] = info.name;
  // The key is left out, not written as null, when there is no category.
  if (info.category) out["category"] = *info.category;
  out["entry"] = info.entry;
  out["created"] = info.created;
  out["source"] = info.source;
  out["files"] = info.files;
  out["bytes"] = info.bytes;
  out["packages"] = info.packages;
  out["fonts"] = info.fonts;
  return out;
}

}  // namespace quor
