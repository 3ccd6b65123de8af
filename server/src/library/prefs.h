// Per-project preferences: the engine and the main file chosen for a project, kept in the data
// directory's `projects` folder as one small JSON file per project id ("<id>.json").
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quor {

// Both fields empty means the project has no preferences, and then no file exists.
struct ProjectPrefs {
  std::optional<std::string> engine;  // "engine": an engine name such as "xelatex"; not checked
  std::optional<std::string> entry;   // "entry": project-relative main file, "/" separators
};

// The preferences stored for `id` in `projects`. Never fails: a missing, unreadable or malformed
// file (invalid JSON, text after the object, a field neither text nor null, a key given twice)
// and an id that is no project id give empty preferences.
ProjectPrefs read_project_prefs(const std::filesystem::path& projects, std::string_view id);

// Stores `prefs` for `id`: removes the file when both fields are empty (a missing file is no
// error), else creates `projects` with its parents and replaces the file through a unique
// temporary sibling. Returns the first error; invalid_argument for an id that is no project id.
std::error_code write_project_prefs(const std::filesystem::path& projects, std::string_view id,
                                    const ProjectPrefs& prefs);

// Reads the preferences of `id`, lets `change` edit them and writes them back, all under one
// process-wide lock, so that concurrent changes of different fields never lose one another.
// Returns the error of the write.
std::error_code update_project_prefs(const std::filesystem::path& projects, std::string_view id,
                                     const std::function<void(ProjectPrefs&)>& change);

// Records `engine` for `id`, keeping the entry. A failed write is only reported on standard
// error, as "[engine] 记录项目 <id> 的引擎失败：<error>".
void set_project_engine(const std::filesystem::path& projects, std::string_view id,
                        std::string_view engine);

// Renames the file of `old_id` to that of `new_id`, replacing it; every failure, a missing file
// included, is ignored.
void move_project_prefs(const std::filesystem::path& projects, std::string_view old_id,
                        std::string_view new_id);

}  // namespace quor
