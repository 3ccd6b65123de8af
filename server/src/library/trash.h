// Deleting project items without destroying them: the user's freedesktop trash when the item lies
// on the trash's volume, else a trash folder inside the project that keeps every deletion apart.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quor {

// A name cut at its last "." into stem and extension (the extension keeps its dot), as copies and
// trashed items are named; a name whose last "." is its first character, and every folder
// (`whole` true), has the whole name as stem and no extension.
struct NameParts {
  std::string stem;
  std::string extension;
};
NameParts split_name(std::string_view name, bool whole);

// The user's home trash: none when HOME is unset or empty, whatever XDG_DATA_HOME holds; else
// $XDG_DATA_HOME/Trash when that variable holds an absolute path, else HOME/.local/share/Trash.
// Creates nothing.
std::optional<std::filesystem::path> user_trash_dir();


// The text of a trash record (`.trashinfo`) for `original`, deleted at `when` (Unix seconds),
// written in local time: "[Trash Info]", "Path=...", "DeletionDate=YYYY-MM-DDThh:mm:ss".
std::string trash_info_text(const std::filesystem::path& original, long long when);

// Moves the item `name` of the folder `parent` (not following a final link) into `trash` (its
// files/ and info/ folders are made when missing) under the first free name: the item's name,
// else "stem n.ext" for n = 1 … 999 (folders and links to folders keep their whole name as
// stem). `original` is the item's path for the trash record. A name is free when neither
// files/<name> nor info/<name>.trashinfo exists; the record is created exclusively before the
// move, so concurrent deletions never share a name. Returns the name used, or none when the item
// cannot go there: another volume, no free name, or any error (the item then stays where it was).
std::optional<std::string> move_to_trash(int parent, const std::string& name,
                                         const std::filesystem::path& original,
                                         const std::filesystem::path& trash);

// Moves the item `name` of the folder `parent` to `.quor/trash/<ms>/<rel>` beneath the project
// folder `root` (core/beneath.h), where <ms> is the current time in milliseconds since the epoch
// and `rel` the item's path relative to the root (already checked, without leading or trailing
// separators). Missing folders are created beneath the root. Fails with the system's error, and
// refuses (operation_not_permitted) when `.quor` or `.quor/trash` is a symbolic link. Never
// replaces an existing item.
std::error_code move_to_project_trash(int root, int parent, const std::string& name,
                                      std::string_view rel);

}  // namespace quor
