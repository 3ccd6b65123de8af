// Where the system keeps its state (the data directory) and the user's projects (the library
// folder) by default, computed from the environment alone, and the one step that makes the data
// directory itself (make_data_folder); nothing else here creates a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quor {

// The data directory: QUOR_HOME exactly as given when it is set (the empty value gives the empty
// path), else ".quor" in the home folder (after the one-time move of the former product's
// folders, see migrate_legacy_names), else the relative path ".quor". Read afresh at every call.
std::filesystem::path data_dir();

// The default project library: "quires" in data_dir() when QUOR_HOME is set (even empty) or
// there is no home folder, else "Documents/Quor" in the home folder.
std::filesystem::path default_library();

// The value of HOME when it is set and not empty, else none.
std::optional<std::filesystem::path> home_dir();

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else ".cache" in the home
// folder when HOME is an absolute path, else none. What is kept there can be rebuilt at any
// time; nothing there decides anything the data directory decides.
std::optional<std::filesystem::path> user_cache_home();

// Why a data folder is not used: what is wrong, naming the folder, and what to do.
struct DataFolderRefusal {
  std::string problem;
  std::string advice;
};

// Makes the data directory this user's alone, as the service and the command line do before
// they use it. The data directory is used only when it is this user's and no one else can
// replace it: its path is followed from "/" (links included, each of which must belong to this
// user or root), and every folder a name of it is looked up in must belong to this user or root
// and be writable by no one else, unless it has the sticky bit (as /tmp, where others cannot
// rename or remove what is not theirs); the folder reached must be this user's. Otherwise the
// answer says why and nothing is made or changed there. A missing data directory is made with
// mode 0700 (its missing parents 0755, both less the umask); an existing one of this user that
// others may enter is narrowed to 0700, with one line on standard error that names the folder
// reached (printed only when it narrows); one with the sticky bit is left as it is. Then what
// another user planted in place of its folders of copies is set aside
// (set_aside_foreign_copies). The empty path (the working folder) is left as it is; other
// errors (a path that cannot be searched, a file in the way) are left to the first use.
std::optional<DataFolderRefusal> make_data_folder();

// Moves the folders of the former product name once per process: <home>/.vorn to <home>/.quor,
// then <home>/Documents/Vorn to <home>/Documents/Quor. Each move happens only when the old path
// is a directory and the new one cannot be stat'ed; a successful move prints one line to
// standard error, a failed one is silent. Later calls, from any thread, do nothing; a call made
// while the first one runs waits for it.
void migrate_legacy_names(const std::filesystem::path& home);

}  // namespace quor
