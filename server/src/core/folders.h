// Outside folders: folders elsewhere on disk registered as projects, kept in folders.json.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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
};

// The list stored at `path`, which the result keeps. Never fails: a missing or unreadable file,
// content that is not one JSON array, or any element that does not fit the record ("id" and
// "path" required texts, "archived" an optional boolean) gives an empty list.
FolderList load_folders(const std::filesystem::path& path);

}  // namespace quor
