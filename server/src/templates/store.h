// The user's template store: the folder ".templates" of the project library, one folder per
// template holding "template.json" (a Meta) and "files" (the template's own files). Nothing is
// cached: every listing reads the store again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/beneath.h"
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

// The mode template.json is written with, whatever the umask: the template is the user's alone.
inline constexpr mode_t kTemplateMetaMode = 0600;

// The store of a library folder: `library`/.templates.
std::filesystem::path template_store(const std::filesystem::path& library);

// A user template of the store as the gateway hands it out (open_user_template): the template's
// folder, its "template.json" and its "files", all open.
struct OpenTemplate {
  UniqueFd folder;
  UniqueFd meta;  // "template.json", open for reading
  UniqueFd files;
};

// The store `store` (".templates" of a library) opened through the data folder's gateway: the
// library must be this user's alone and ".templates" this user's folder, not a link; a store
// that others may write (left open by umask 000, or with an ACL entry) is narrowed first, as the
// library is. Empty when there is none or it fails.
UniqueFd open_template_store(const std::filesystem::path& store);

// The template `id` of the store open as `store_fd` (at `store`): its folder this user's (a
// folder that others may write is narrowed first), with "template.json" (a regular file) and
// "files" this user's alone (narrowed alike), none of them a link; either may be missing (its
// descriptor then stays empty). False when there is no such folder or any of them fails:
// another user's template is neither listed nor used.
bool open_user_template(int store_fd, const std::filesystem::path& store, std::string_view id,
                        OpenTemplate& out);

// The Meta in "template.json" of `folder`, or none: the file missing or unreadable, not one JSON
// object, a required key missing or null, a value of the wrong type (a number that is negative,
// fractional or above 2^64-1; a non-text list item) or a key given twice. Other keys are ignored.
std::optional<Meta> read_template_meta(const std::filesystem::path& folder);

// read_template_meta of the "template.json" open as `meta` (OpenTemplate::meta).
std::optional<Meta> read_template_meta_at(int meta);

// The text of template.json: pretty-printed with two spaces, keys in field order, `category`
// left out when absent, no final newline. Cannot fail.
std::string write_template_meta(const Meta& meta);

// The record of the store entry `name`, or none when it is no template: not a valid store id,
// unreadable metadata, "files" not a folder, or any of them failing open_user_template. A stored category that is not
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
