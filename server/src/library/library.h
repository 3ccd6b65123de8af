// The rows of the project list and the rules for new projects: display names, folder names made
// from them, free names in a folder and the first file of an empty project.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"

namespace quor {

// One row of the project list; serialised by project_row_json with the keys in field order.
struct ProjectRow {
  std::string id;                    // library folder name, or the outside folder's "@" id
  std::string name;                  // display name
  std::string path;                  // the folder, invalid UTF-8 replaced
  std::optional<std::string> entry;  // detected main file; none when missing or not found
  uint64_t modified = 0;  // Unix seconds: newest of the folder and its top-level .tex files
  bool folder = false;    // an outside folder
  bool missing = false;   // the path is not an existing folder (links followed)
  bool archived = false;  // library project: `.quor-archived` is a regular file in the folder
};

// The library projects of `library`, newest `modified` first (ties keep the listing order): every
// real folder (links not followed) whose name is 1 to 255 bytes, does not begin with "." or "@"
// and holds no NUL, "/" or "\", and that is this user's alone (not_own_alone; one of this user's
// that others may write is narrowed first). A library that is not this user's alone lists
// nothing. Never fails: an unreadable library gives an empty list.
std::vector<ProjectRow> list_library_projects(const std::filesystem::path& library);

// The row of the folder at `path` with the given id and name; `folder` marks an outside folder,
// whose `archived` the caller fills in. A missing folder gives `missing` with no entry, modified
// 0 and not archived. Reads only the folder's top level plus what detect_entry reads.
ProjectRow project_row(std::string id, std::string name, const std::filesystem::path& path,
                       bool folder);

// The row as the JSON object {"id","name","path","entry","modified","folder","missing",
// "archived"} in that key order; an absent entry is null.
nlohmann::ordered_json project_row_json(const ProjectRow& row);

// The display name trimmed of Unicode white space, or a Fail for status 400: "name.invalid" when
// it holds NUL, "name.tooLong" (params `count` and `max` 40) when it has more than 40 characters.
// The empty name passes.
Result<std::string> check_name(std::string_view name);

// A folder name (or outside-folder id body) made from a display name: letters and digits of any
// script, combining marks, "-", "." and "_" kept; each run of white space becomes one "-"; other
// characters dropped; "-" and "." trimmed at both ends, at most 40 characters; "untitled" when
// nothing but combining marks is left. The name is composed to NFC first, so visually equal
// names give one slug.
std::string slug_name(std::string_view name);

// `base` when nothing at all stands under that name in `folder` (links not followed, so a
// dangling link counts as taken), else the first of base-2, base-3, … that is free. Never fails.
std::string unique_child_name(const std::filesystem::path& folder, std::string_view base);

// The main.tex of a new empty project titled `title`: a ctexart document whose \title holds the
// title without the ten TeX special characters # $ % & \ ^ _ { } ~.
std::string blank_document(std::string_view title);

}  // namespace quor
