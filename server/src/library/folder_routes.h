// The routes that register and drop outside folders, and the folder chooser that finds them.
#pragma once

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// POST /api/folders, body FolderBody: registers the folder at `path` (trimmed; a leading "~/"
// means the home folder) as an outside folder and answers 201 {"id"}, the same id when it is
// registered already. A folder inside the project library is not registered: 200 {"id"} of the
// library project it belongs to. Refuses with 400 "folder.notAbsolute", "folder.isLibrary",
// "folder.notFound", "folder.notDir", "folder.noTex" (no .tex file within 3 levels), and the
// failures of save_folders, after which the list is as it was.
Reply handle_folder_add(AppState& state, Request& request);

// POST /api/folders/pick: shows the folder chooser (the desktop shell's when it lent one, else
// the system's) and answers 200 {"path"}, null when the user cancelled; the chooser's failures
// with 501.
Reply handle_folder_pick(AppState& state, Request& request);

// DELETE /api/folders/:id: drops the registration (the folder's files stay) and the project's
// build folder, and answers 200 {"ok": true}. Refuses 409 "folder.busy" while the project
// compiles, 404 "project.notFound" for an id that is not registered, 500 with the failure of
// save_folders, after which the registration stays.
Reply handle_folder_remove(AppState& state, Request& request);

}  // namespace quor
