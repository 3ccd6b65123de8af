// Changing a project's file tree: create, rename or move, duplicate and delete (to a trash), each
// as a task that returns its JSON reply or a Fail, and the four routes around them. Renames and
// deletions keep the project's saved main file in step.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// What a task needs of the project: nothing that a lookup must guard.
struct FsProject {
  std::filesystem::path root;      // canonical project folder
  std::string id;                  // project id, names the preference file
  std::filesystem::path projects;  // the data directory's per-project preferences folder
  int dir = -1;  // `root` held open: every path is used beneath it (core/beneath.h)
};

// The status of a task's failure by its code alone: "file.exists" 409, "file.notFound" and
// "project.notFound" 404, a code ending in "Failed" 500, any other 400.
int fs_fail_status(std::string_view code);

// Creates the empty file (or, with `dir`, the folder) `path` and any missing parent folders.
// Replies {"path": path}. Fails with the path check's failure, "file.exists" when anything is
// there already (a dangling link included) and "file.createFailed" with the system error.
Result<json> fs_new_task(const FsProject& project, std::string_view path, bool dir);

// Moves `from` to `to` inside the project, creating missing parents of `to`, and moves the saved
// main file along. Replies {"path": to}. An existing `to` is "file.exists" unless it is the very
// item of `from` under a name differing only in letter case (a case-insensitive volume); the
// move never replaces anything. Fails also with "file.notFound", "file.intoItself" (a folder
// into itself) and "file.renameFailed".
Result<json> fs_rename_task(const FsProject& project, std::string_view from, std::string_view to);

// Copies `path` next to itself as "<stem> <suffix><ext>", else "<stem> <suffix> n<ext>" for
// n = 2 … 999, the first free name; `suffix` must already be trimmed and not empty. Replies
// {"path": the copy's relative path}. Fails with "file.notFound", "file.badName" for a symbolic
// link (links are not duplicated), "file.exists" when all names are taken, and "file.copyFailed"
// after removing a partial copy.
Result<json> fs_duplicate_task(const FsProject& project, std::string_view path,
                               std::string_view suffix);

// Moves `path` to the user's trash when it lies on the trash's volume, else into the project's
// `.quor/trash/<ms>/`, and forgets the saved main file when it was the item or lay inside it.
// Replies {"ok": true}. Fails with "file.notFound" and "file.deleteFailed".
Result<json> fs_delete_task(const FsProject& project, std::string_view path);

// POST /api/p/:id/fs/new, /fs/rename, /fs/duplicate, /fs/delete with an FsBody: 404
// "project.notFound", 403 for read-only projects, then the task's reply or its failure with
// fs_fail_status.
Reply handle_fs_new(AppState& state, Request& request);
Reply handle_fs_rename(AppState& state, Request& request);
Reply handle_fs_duplicate(AppState& state, Request& request);
Reply handle_fs_delete(AppState& state, Request& request);

}  // namespace quor
