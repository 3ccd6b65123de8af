// Importing a project from an uploaded archive: the route and the work it runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"
#include "library/unpack_child.h"

namespace quor {

struct AppState;

// Turns `bytes` (a ZIP, a tar archive plain or gzip-compressed, or a gzip-compressed TeX file)
// into a new project of the library `library` named after slug_name(`name`) and made unique, and
// returns its id. Unpacks in a child process (unpack_upload, kind kProject) into a fresh staging
// folder ".incoming-XXXXXX" (mkdtemp) inside the library, which holds the upload and the unpacked
// tree; takes the archive's single top folder when there is one (whose `.quor-archived` marker
// the child dropped and below which it found a .tex file) and moves it into place with one rename
// that never replaces anything. The staging folder is gone afterwards whatever the outcome, so a
// failure leaves no trace but a library folder it may have created. Imports unpack side by side;
// only the choice of the name and the rename run one at a time. Fails with "library.createHome",
// "import.tempDir", the failures of unpack_upload and "import.store". `bytes` is let go once
// written to the upload file, before the import waits for an unpacking slot; a request's body
// that came as a file is linked into place as the upload file.
Result<std::string> import_project_task(const std::filesystem::path& library,
                                        const std::string& name, Upload bytes);

// What every upload route that unpacks in a child checks as the request's head arrives
// (Route::before_body): 409 "import.busy" (unpack_line_full) when the line of uploads waiting to
// be unpacked is full, so that the body is never read; none when there is room.
std::optional<Reply> refuse_upload_when_line_full();

// POST /api/projects/import?name=…, body the archive's bytes whatever the content type: 201
// {"id"} with the new project's id; any failure of the task with its Fail, 409 for
// "import.busy", else 400 (unpack_fail_status). Without `name` the project is called
// "imported"; an empty `name` is used as it is.
Reply handle_project_import(AppState& state, Request& request);

}  // namespace quor
