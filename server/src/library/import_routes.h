// Importing a project from an uploaded archive: the route and the work it runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// Turns `bytes` (a ZIP, a tar archive plain or gzip-compressed, or a gzip-compressed TeX file)
// into a new project of the library `library` named after slug_name(`name`) and made unique, and
// returns its id. Unpacks into a fresh staging folder ".incoming-<ns>" inside the library, takes
// the archive's single top folder when there is one, drops its `.quor-archived` marker, requires
// a .tex file somewhere below, and moves it into place with one rename that never replaces
// anything. The staging folder is gone afterwards whatever the outcome, so a failure leaves no
// trace but a library folder it may have created. Imports run one at a time; a second waits, so
// the memory and disk an import takes are never multiplied. Fails with "library.createHome",
// "import.tempDir", the failures of unpack_archive, "import.noTex" and "import.store".
Result<std::string> import_project_task(const std::filesystem::path& library,
                                        const std::string& name, std::string_view bytes);

// POST /api/projects/import?name=…, body the archive's bytes whatever the content type: 201
// {"id"} with the new project's id; any failure of the task 400 with its Fail. Without `name`
// the project is called "imported"; an empty `name` is used as it is.
Reply handle_project_import(AppState& state, Request& request);

}  // namespace quor
