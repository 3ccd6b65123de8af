// Switching the project library to another folder (or back to the default), with the project
// folders of the old library optionally moved along.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// What a move of the library's folders did.
struct LibraryMove {
  size_t moved = 0;
  std::vector<std::string> left;  // names not moved (taken in the new folder, or the rename failed)
};

// Renames every folder of `old_library` (hidden ones only when named ".templates") into
// `new_library`, one rename each; a name already present there, or a failed rename, stays behind
// and is listed. Files and other hidden entries stay and are not listed. Never fails.
LibraryMove move_library_task(const std::filesystem::path& old_library,
                              const std::filesystem::path& new_library);

// POST /api/settings/library, body LibraryBody {"path", "moveProjects"}: checks the target
// (409 "settings.libraryLocked", 409 "settings.libraryBusy" while any project of the current
// library compiles, moving or not, 400 "folder.notAbsolute",
// "settings.libraryCreateFailed", "settings.librarySame", "settings.libraryNested"), records it
// in settings.json (500 "settings.saveFailed", and then nothing has moved), moves the projects
// when asked, switches the library and forgets the registry entries of library projects.
// Answers {"left", "library", "moved"}.
Reply handle_settings_library(AppState& state, Request& request);

}  // namespace quor
