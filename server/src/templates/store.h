// The user's template store: the folder ".templates" of the project library, one folder per
// template holding "template.json" (a Meta) and "files" (the template's own files). Nothing is
// cached: every listing reads the store again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "templates/info.h"

namespace quor {

// The content of template.json, fields in the order they are written.
struct Meta {
  std::string name;
  std::optional<std::string> category;  // absent (or null) lets the listing guess one
  std::string entry;                    // relative to "files", "/" between components
  uint64_t created = 0;                 // Unix seconds when stored
  std::string source;                   // "project" or "zip"
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<std::string> packages;
  std::vector<std::string> fonts;
};

// The store of a library folder: `library`/.templates.
std::filesystem::path template_store(const std::filesystem::path& library);

// The Meta in "template.json" of `folder`, or none: the file missing or unreadable, not one JSON
// object, a required key missing or null, a value of the wrong type (a number that is negative,
// fractional or above 2^64-1; a non-text list item) or a key given twice. Other keys are ignored.
std::optional<Meta> read_template_meta(const std::filesystem::path& folder);

// The text of template.json: pretty-printed with two spaces, keys in field order, `category`
// left out when absent, no final newline. Cannot fail.
std::string write_template_meta(const Meta& meta);

// The record of the store entry `name`, or none when it is no template: not a valid store id,
// unreadable metadata, or "files" not a folder (links followed). A stored category that is not
// one of the seven is replaced by guess_template_category.
std::optional<TemplateInfo> read_user_template(const std::filesystem::path& store,
                                               const std::string& name);

// The user templates of `store`, newest `created` first (ties keep the listing order); empty
// when the store cannot be listed. Never fails.
std::vector<TemplateInfo> list_user_templates(const std::filesystem::path& store);

// The template list: the user templates of `store` followed by the eleven built-ins in table
// order. Never fails. Used by GET /api/templates and the command line.
std::vector<TemplateInfo> list_templates(const std::filesystem::path& store);

}  // namespace quor
