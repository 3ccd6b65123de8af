// Removal of packages from the user tree: only those the system added (in the tree's package
// database, or with a package record from a direct install). Database packages go through
// "tlmgr --usermode remove", record packages by deleting their files and record; then the tree's
// ls-R is refreshed and the font maps only they registered are withdrawn.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "core/reply.h"
#include "core/request.h"
#include "texlive/usertree.h"

namespace quor {

struct AppState;

// What check_removable read of the user tree.
struct RemovableSet {
  std::vector<std::string> database;  // the database's package names, in database order
  std::vector<std::string> records;
};

// Refuses an empty list or an invalid name ("宏包名不合法"), a database that exists but cannot
// be read whole (the message names it), then the first name that is neither a database package
// nor a record of `user_tree` ("<name> 不是补装进用户层的宏包").
std::variant<RemovableSet, std::string> check_removable(const std::filesystem::path& user_tree,
                                                        const std::vector<std::string>& names);

// Success: the last 40 lines of the removal log (tlmgr's output, then at most one note about the
// font maps). Failure: the message. A record file or a recorded file that is already gone counts
// as removed; any other deletion failure fails the removal with the path, and the package's
// record stays, so the tree is never reported clean while its files remain. A recorded file is
// deleted only when no other owner names it (any file group of the tree's database, any other
// record, a record package removed later in the same request included) and when an import would
// place it (is_snapshot_path_allowed); a database that exists but cannot be read whole fails the
// removal before anything is deleted. The database is read once before anything changes and,
// when tlmgr ran, once after; each read serves the check, the keep rule and the font maps.
struct RemovalLog {
  std::string log;
  std::vector<std::string> files;  // the files of the removed packages, relative to the tree
  bool all_files = false;          // tlmgr took packages the request did not name: any file
};
std::variant<RemovalLog, std::string> remove_user_packages(const std::vector<std::string>& names);

// POST /api/case/packages/remove with {"packages": [...]}: 200 {"log","ok"}, 400
// "case.removeFailed", or the case guard's 409.
Reply handle_case_packages_remove(AppState& state, Request& request);

}  // namespace quor
