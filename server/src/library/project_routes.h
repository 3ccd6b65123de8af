// The routes of the project library: the project list and creation, one project's information,
// rename, archived state and reveal, its main-file preference and the editor's file read.
// Handlers do their file work on the request's own thread and take the AppState locks briefly.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fail.h"
#include "library/prefs.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// GET /api/projects: 200 with the JSON array of project rows, outside folders and library
// projects together, existing ones before missing ones, newest `modified` first (stable). Each
// existing row's `entry` honours the project's saved main-file preference. Never fails.
Reply handle_projects(AppState& state, Request& request);

// POST /api/projects, body CreateBody: creates a library folder named after the display name
// (made unique with "-2", "-3", …) holding a blank main.tex, records the engine "xelatex" and
// answers 201 {"id"}. Fails 400 "name.tooLong" / "name.invalid", 500 "library.createHome",
// "library.createDir" or "library.writeTemplate".
Reply handle_project_create(AppState& state, Request& request);

// GET /api/p/:id/project: 200 with {"archived","entry","files","folder","id","name","preview",
// "root"}, `files` being the walk of the project in file-tree order; 404 "project.notFound".
Reply handle_project_info(AppState& state, Request& request);

// POST /api/p/:id/rename, body CreateBody: renames a library project's folder after the new
// display name and answers 200 {"id"} with the new id (unchanged when the name maps to the same
// folder name). The project's registry entry and build folder are dropped; its preferences,
// version history and last-good copy move with it. Refuses "@" ids (400 "rename.folder"),
// previews (403), a compiling project (409 "rename.busy"), an id naming no library folder (400
// "project.notFound"), a bad name (400) and a failed rename (400 "library.renameFailed"). Holds
// the registry lock for the whole rename.
Reply handle_project_rename(AppState& state, Request& request);

// POST /api/p/:id/archive, body ArchiveBody: sets or clears the archived state (the outside
// folder's flag saved in folders.json, or the marker `.quor-archived` of a library project) and
// answers 200 {"archived"}. Fails 404 "project.notFound", 500 "library.archiveFailed",
// "folder.configDir" or "folder.saveList".
Reply handle_project_archive(AppState& state, Request& request);

// POST /api/p/:id/reveal, optional query `path`: shows the project folder, or the item at
// `path` inside it, in the file manager and answers 200 {"ok": true}. Fails 404
// "project.notFound", 403 "preview.readOnly", 400 with the path check's failure, 500
// "folder.revealFailed".
Reply handle_project_reveal(AppState& state, Request& request);

// PUT /api/p/:id/entry, body EntryBody: stores (or, for an absent or blank entry, clears) the
// project's preferred main file and answers 200 {"entry"} with the entry now in effect. Fails
// 403 for previews and archived projects, 404 "project.notFound", 400 "entry.notTex" or a path
// failure, 404 "file.notFound" for a file that does not exist, 500 "entry.save".
Reply handle_set_entry(AppState& state, Request& request);

// GET /api/p/:id/file, query `path`: the file's text with its change token, as handle_file_get
// answers it.
Reply handle_project_file(AppState& state, Request& request);

// Shows `target`, an absolute path, in the file manager; the work behind the reveal routes of
// projects and settings. Returns the failure of reveal_path unchanged.
Status reveal_task(const std::filesystem::path& target);

// Records `entry` (a project-relative path with "/" separators; none clears it) as the main-file
// preference of `id` in the preferences folder `projects`, keeping the engine. Reads and writes
// under the preferences lock, so a concurrent engine change is never lost. Returns the updated
// preferences, or "entry.save" (message "保存主文件设置失败：" and the error text, param
// `detail`) when the write fails.
Result<ProjectPrefs> set_entry_preference(const std::filesystem::path& projects,
                                          std::string_view id,
                                          const std::optional<std::string>& entry);

}  // namespace quor
