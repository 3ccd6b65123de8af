// Outside folders: folders elsewhere on disk registered as projects, kept in folders.json.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/fail.h"

namespace quor {

// One registered outside folder.
struct Folder {
  std::string id;                 // "@" followed by a slug, optionally "-" and a number
  std::filesystem::path path;     // canonical when registered through the service
  bool archived = false;          // written to the file only when true
};

// The registered folders in order of registration, with the file they are stored in.
struct FolderList {
  std::filesystem::path path;  // folders.json in the data directory
  std::vector<Folder> folders;
  // The file held something that could not be read as the list; the first save keeps it aside.
  bool unreadable_file = false;
};

// The list stored at `path`, which the result keeps. Never fails: a missing or unreadable file,
// content that is not one JSON array, or any element that does not fit the record ("id" and
// "path" required texts, "archived" an optional boolean) gives an empty list. A file that is
// there but not the list marks `unreadable_file`.
FolderList load_folders(const std::filesystem::path& path);

// Rewrites the file of `list` from the whole list: a JSON array pretty-printed with two-space
// indentation, each object {"id", "path"} plus "archived": true when set, through a unique
// temporary sibling renamed over the file. A file marked `unreadable_file` is first renamed to
// "<file>.bad-<ms since the epoch>", so a hand-edited file is never lost; the mark is then
// cleared. Fails with "folder.configDir" ("无法创建配置目录: " and the error text, param `detail`)
// when the parent folder cannot be created, "folder.saveList" ("保存文件夹清单失败: " and the
// error text) when the file cannot be written or kept aside. The list itself is not changed:
// callers undo their change on failure.
Status save_folders(FolderList& list);

// Whether a regular file whose name is longer than ".tex" and ends in ".tex" lies in `folder`
// or at most `levels` folders below it. Names beginning with "." and "node_modules" are passed
// over, links are not followed, and a folder's own files are looked at before its sub-folders.
bool has_tex_file(const std::filesystem::path& folder, unsigned levels);

}  // namespace quor
