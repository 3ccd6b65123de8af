// Where the system keeps its state (the data directory) and the user's projects (the library
// folder) by default, computed from the environment alone, and the steps that check and make the
// data directory (make_data_folder) and the library (settle_library_folder); nothing else here
// creates a folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "core/beneath.h"

namespace quor {

// The data directory: QUOR_HOME exactly as given when it is set (the empty value gives the empty
// path), else ".quor" in the home folder (after the one-time move of the former product's
// folders, see migrate_legacy_names), else the relative path ".quor". Read afresh at every call;
// once make_data_folder has passed, QUOR_HOME (where it names the folder) is the absolute path
// it reached.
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
  // The folder could not be made: the system refused the write (ENOSPC, EDQUOT, EROFS), whose
  // errno this is; 0 for a folder that is there but not fit for use.
  int unmade = 0;
};

// Makes the data directory this user's alone, as the service and the command line do before
// they use it (and before anything else reads or writes there). The data directory is used only
// when it is this user's and no one else can replace it: its path is followed from "/" (links
// included, each of which must belong to this user or root; ".." taken as the folder above the
// one reached, as the system takes it), and every folder a name of it is looked up in must
// belong to this user or root and be writable by no one else, unless it has the sticky bit (as
// /tmp, where others cannot rename or remove what is not theirs). A folder writable by its group
// passes when that group has no member but the folder's owner (as primary group or listed
// member), as OpenSSH has it; a group without an entry does not. The folder reached must be this
// user's, and one that others may write to with the sticky bit is refused too (they could put
// things there at any time). The whole path is checked first: on a refusal the answer says why
// and nothing is made or changed anywhere. Then a missing data directory is made with mode 0700
// (its missing parents 0755, both less the umask; only the folders on the resolved path); an
// existing one that others may enter is narrowed to 0700, with one line on standard error that
// names the folder reached (printed only when it narrows). Then every item directly in it that
// is not this user's own (and a link in the place of "history" or "lastgood") is moved into a
// fresh private folder "set-aside-XXXXXX" of the data directory, with one line each; an item
// that cannot be moved refuses the data directory, naming it. When QUOR_HOME names the data
// directory (or there is no home folder), QUOR_HOME is set to the folder reached, absolute and
// free of links, so that this process and every child it starts name the same folder. Errors
// that keep the path from being followed (a folder that cannot be searched, a file in the way)
// are left to the first use; a link or another user's folder put in place of a folder the check
// found missing, before it was made, refuses the data directory. So is a data directory that
// cannot be made because the system refuses the write (a full disk, a quota, a read-only file
// system), unless `must_be_made` (for a program that cannot go on without it): then that refuses
// it, naming the uppermost folder that could not be made and its disk (unmade_folder_cause), with
// the advice for that disk.
std::optional<DataFolderRefusal> make_data_folder(bool must_be_made = false);

// The data folder as make_data_folder settled it in this process (an O_PATH descriptor of its
// own); empty before that, or when it was refused.
UniqueFd settled_data_folder();

// Checks the project library `library` by the rule the data directory passes (make_data_folder):
// every folder and link on its way, and the folder itself, which must be this user's and, with
// the sticky bit, writable by no one else. On a refusal nothing is made or changed. Otherwise,
// with `make`, its missing folders are made (0755, the library itself 0777, less the umask); an
// existing library that others may write to is narrowed (their write bits go) with one line on
// standard error. A folder someone put in place of one the check found missing (a link, or
// another user's folder, made between the check and the making) refuses the library too.
// `resolved` is the library's path with links resolved, or `library` itself when the path
// cannot be followed (left to the first use). With `opened`, the folder made and checked is
// handed out there (empty when it could not be made or opened: left to the caller) and
// `resolved` names it as the system names that descriptor, so the caller never resolves the
// name again.
std::optional<DataFolderRefusal> settle_library_folder(const std::filesystem::path& library,
                                                       bool make,
                                                       std::filesystem::path& resolved,
                                                       UniqueFd* opened = nullptr);

// Whether the group `gid` has no member but the user `owner`, as OpenSSH asks of a folder its
// group may write: every account whose primary group it is (all of them read, however long an
// entry), and every member its entry lists, is that user, and there is at least one. A group
// without an entry, or accounts that cannot be read, give false.
bool group_is_owners_alone(gid_t gid, uid_t owner);

// Whether someone else than the owner of the item open as `fd` (`st` its status; an O_PATH
// descriptor will do) may write it. Without an ACL: others may, or its group may and has a member
// besides the owner (group_is_owners_alone). With an ACL (read from "system.posix_acl_access",
// where the mode's group bits are only the mask): a named user or named group entry with write,
// others with write, or the owning group's entry with write unless that group is the owner's
// alone; the mask limits every entry but the owner's and others'. An ACL that cannot be read
// counts as others may write.
bool others_may_write(int fd, const struct stat& st);

// The one question asked of an item taken from the data folder or the library: why the item
// open as `fd` (named `shown` in the answer) is not this user's alone (a link, another user's, or
// one someone else may write: others_may_write); none when it is.
std::optional<std::string> not_own_alone(int fd, const std::filesystem::path& shown);

// What the gateway (open_own_at) asks of the last level of an item; every level above it must
// be this user's alone.
enum class OwnRule {
  Alone,   // this user's alone (not_own_alone)
  Narrow,  // this user's; when others may write it, their write bits go first, then Alone
  Owner,   // this user's, whatever its modes (a project folder: the user's content)
};

// An item of the data folder or the library handed out by the gateway: its descriptor, or why
// it is not used; neither when it is not there.
struct OwnItem {
  UniqueFd fd;
  std::optional<std::string> problem;

  explicit operator bool() const { return static_cast<bool>(fd); }
};

// The one way to an item of the data folder or the library: opens `rel` ("/"-separated) beneath
// the folder open as `root` (named `shown` in the answers), following no link, and asks of
// every level below `root` whether it is this user's alone, of the last one as `rule` says. The
// last level is opened with `flags` (O_NOFOLLOW and O_CLOEXEC added) and that very descriptor is
// handed out: no name is resolved a second time. A level that is not there gives neither a
// descriptor nor a problem; a link, ".." or a level that fails gives the problem.
OwnItem open_own_at(int root, const std::filesystem::path& shown, std::string_view rel, int flags,
                    OwnRule rule = OwnRule::Alone);

// open_own_at beneath the folder `root` (links followed up to it), which must itself be this
// user's alone.
OwnItem open_own(const std::filesystem::path& root, std::string_view rel, int flags,
                 OwnRule rule = OwnRule::Alone);

// Whether the folder `candidate` may not be the library because it is the data folder, lies
// inside it (other than its own library "quires" and what that holds) or holds it. Decided by
// device and inode, not by name: the data folder as make_data_folder opened it (else data_dir()
// opened now) against every level of `candidate` (its links resolved first), each opened from
// "/" without following a link, and the folders holding the data folder (through "..") against
// `candidate` itself, so a bind mount or a link naming the same folder counts. With `opened`, the
// folder reached must be the one open as `opened`. True whenever it cannot tell (a level that
// cannot be opened, a link met on the way, whatever it leads to, no data folder); a level that
// is missing or a file, and all below it, is neither.
bool library_overlaps_data_folder(const std::filesystem::path& candidate, int opened = -1);

// not_own_alone for every level from the folder `base` (the data folder or the library, links
// followed) down to `rel` beneath it ("/"-separated, no link followed below `base`): the answer
// for the first level that fails. A level that does not exist ends the check with none: nothing
// of it is used yet.
std::optional<std::string> not_own_alone_levels(const std::filesystem::path& base,
                                                std::string_view rel);

// Moves the folders of the former product name once per process: <home>/.vorn to <home>/.quor,
// then <home>/Documents/Vorn to <home>/Documents/Quor. Each move happens only when the old path
// is a directory and the new one cannot be stat'ed; a successful move prints one line to
// standard error, a failed one is silent. Later calls, from any thread, do nothing; a call made
// while the first one runs waits for it.
void migrate_legacy_names(const std::filesystem::path& home);

}  // namespace quor
