// Opening and changing files beneath a folder held open as a descriptor. Every path is resolved
// by the kernel (or, where it cannot, component by component) so that no step leaves the folder:
// the test that a path stays inside and the use of that path are one operation, and a link
// swapped in between can never carry a read, write, rename or deletion outside.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quor {

// An owned file descriptor, closed when the object goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An advisory lock (flock) held on an open folder, let go when the object goes. A compile holds
// one shared, for its whole length, on each folder of the data folder it uses (its TeX variable
// tree, its build folder); whoever would remove, move or hand on such a folder first takes it
// exclusively without waiting, and leaves the folder alone while a compile in any process holds
// it.
class FolderLock {
 public:
  // What lock_folder_at found.
  enum class Take {
    Held,     // the lock is held
    Busy,     // another open folder holds a lock that excludes this one
    Missing,  // no folder there (a link counts as none)
  };

  FolderLock() = default;
  FolderLock(FolderLock&& other) noexcept = default;
  FolderLock& operator=(FolderLock&& other) noexcept;
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

 private:
  friend Take lock_folder_at(int dir, const std::string& name, int operation, FolderLock& out);
  UniqueFd fd_;  // the folder, read-only; holds the lock while open
};

// Opens the folder `name` of `dir` without following a link and takes the flock `operation` on
// it (LOCK_SH or LOCK_EX, with LOCK_NB not to wait). `out` holds it on Held.
FolderLock::Take lock_folder_at(int dir, const std::string& name, int operation, FolderLock& out);

// The names in the folder open as `dir`, "." and ".." left out, at most `most` of them, sorted
// by their bytes; none when it cannot be listed.
std::vector<std::string> folder_names(int dir, size_t most);

// Makes the folder `path` (with its missing parents) private: mode 0700, so that no other user can
// open it, nor lock it or anything in it, and opens it (`out`). The folder itself is never
// reached through a link (its parents are followed): a link at `path` gives ELOOP, and nothing is
// made, changed or opened through it. An existing folder of this user with a looser mode is
// narrowed to 0700. EPERM when it belongs to another user (whose uid goes to `owner`); ENOTDIR
// when it is no folder; the reason a missing parent could not be made (ENOSPC, EROFS ...) when
// that kept it from being made.
std::error_code make_private_folder(const std::filesystem::path& path, UniqueFd& out,
                                    uid_t* owner = nullptr);

// make_private_folder for the folder `name` of the folder open as `dir` (AT_FDCWD: `name` is a
// path whose parents are followed), making no parents: the same rule, one level at a time, for
// the folders inside the data folder's own folders.
std::error_code make_private_folder_at(int dir, const std::string& name, UniqueFd& out,
                                       uid_t* owner = nullptr);

// The owner's part of that rule for a folder already open as `fd`: EPERM when it belongs to
// another user (whose uid goes to `owner`); a looser mode of this user's folder is narrowed to
// 0700, and the mode it had goes to `was` (0700 when it had that already).
std::error_code keep_folder_private(int fd, uid_t* owner = nullptr, mode_t* was = nullptr);

// Makes the folder `path` (in an existing folder; EEXIST when anything stands there) with `mode`
// less the umask, and with no set-id or sticky bit: Linux gives a folder made in a set-group-id
// folder that bit whatever `mode` says, and it is cleared through the new folder's descriptor
// (opened without following a link) before anything is made in it, so nothing below inherits
// it. For the service's own folders in a library or store that may carry the bit (a folder
// make_private_folder makes loses it anyway, by its 0700); a folder that could not be cleared is
// removed again.
std::error_code make_folder_no_set_id(const std::filesystem::path& path, mode_t mode);
// The same for a folder named as mkdtemp names it (mode 0700): `pattern` ends in "XXXXXX",
// which is replaced by the name made.
std::error_code make_temp_folder_no_set_id(std::string& pattern);

// Opens the existing folder `path` as the anchor of the operations below (links followed). Never
// creates it: a folder that is gone gives ENOENT.
std::error_code open_folder(const std::filesystem::path& path, UniqueFd& out);

// Opens `rel` ("/"-separated; "" and "." name `dir` itself) beneath the folder `dir` with the
// flags and mode of openat (O_CLOEXEC is added). Links are followed only while they stay beneath
// `dir`: an absolute link, a ".." above `dir` or a link leading out fails with EXDEV, as does a
// magic link of /proc. A final link is not followed with O_NOFOLLOW or with O_CREAT | O_EXCL.
// Uses openat2 with RESOLVE_BENEATH; where the kernel lacks it, open_beneath_stepwise.
std::error_code open_beneath(int dir, std::string_view rel, int flags, mode_t mode, UniqueFd& out);

// The same resolution done by hand, one openat with O_NOFOLLOW per component, reading each link
// and splicing its text in; answers as open_beneath does. Exposed so both ways can be tested.
std::error_code open_beneath_stepwise(int dir, std::string_view rel, int flags, mode_t mode,
                                      UniqueFd& out);

// The folder holding the last component of `rel` (opened beneath `dir`, as an O_PATH
// descriptor) and that component's name, for the calls that take a folder and a name (mkdirat,
// renameat2, unlinkat, fstatat, openat): they never follow the final name, so the item itself is
// the one beneath `dir`. A `rel` whose last component is empty, "." or ".." gives EINVAL.
struct BeneathItem {
  UniqueFd parent;
  std::string name;
};
std::error_code open_parent_beneath(int dir, std::string_view rel, BeneathItem& out);

// Opens `rel` beneath `dir` following no link at all: a link at any component, the last one
// included, fails with ELOOP, and a ".." or an absolute path with EXDEV. For trees whose content
// comes from others (downloaded packages, snapshots), where even a link that stays inside is
// not to be trusted. Uses openat2 with RESOLVE_NO_SYMLINKS where the kernel has it.
std::error_code open_beneath_no_links(int dir, std::string_view rel, int flags, mode_t mode,
                                      UniqueFd& out);

// Creates the folder `rel` beneath `dir` with every missing ancestor (mode 0777 less the umask),
// following no link: a link or a non-folder at any component fails with ELOOP (a link) or
// ENOTDIR, and nothing is created from that component on. `out` is the final folder (O_PATH).
std::error_code make_folders_no_links(int dir, std::string_view rel, UniqueFd& out);

// make_folders_no_links for a tree that someone else may write: a link, file or anything else
// that stands where a folder is wanted is removed itself (never followed) and a folder is made
// in its place. Fails (ELOOP, ENOTDIR or the removal's error) only when that does not hold.
std::error_code make_folders_replacing(int dir, std::string_view rel, UniqueFd& out);

// Creates the folder `rel` beneath `dir` with every missing ancestor (mode 0777 less the umask);
// an existing folder (links beneath `dir` followed) is fine. Creates nothing above `dir`.
std::error_code make_folders_beneath(int dir, std::string_view rel);

// What a copy made, so that a failed copy removes exactly its own work and nothing that another
// process put in its place meanwhile: each item's path relative to the destination's folder,
// outermost first, with its device and inode and, for a file, its change time once written
// (inode numbers are reused at once, the change time of a file made later is not the same).
struct CopyRecord {
  struct Item {
    std::string rel;
    dev_t dev = 0;
    ino_t ino = 0;
    bool dir = false;
    struct timespec changed {};
  };
  std::vector<Item> items;
};

// The mode to make a copy of an item of mode `source` with (mkdir, open with O_CREAT), so that
// the umask still applies: a copy is never more open than its source, as cp makes it. Its
// permission bits only, never setuid, setgid or sticky; a folder keeps its owner's rwx, so that
// the copy can be filled and removed.
mode_t copy_mode(mode_t source, bool folder);

// What a copy may take from its source: the source's mode and group, and whether it has an
// extended ACL (its group bits then show the ACL's mask, not what its group may do).
struct CopySource {
  mode_t mode = 0;
  gid_t gid = 0;
  bool acl = false;
};

// The CopySource of the item open as `fd` (O_PATH too) with the status `st`.
CopySource copy_source(int fd, const struct stat& st);

// The mode to make a copy of `source` with in the folder `dest_dir` (O_PATH too): copy_mode of
// its mode, and no group bits when the copy will not have the source's group (the folder's
// group when it has the set-group-id bit, else this process's) or the source has an extended
// ACL. So the copy opens nothing to a group that could not open the source.
mode_t copy_mode(const CopySource& source, int dest_dir, bool folder);

// Takes the group bits from the copy open as `made` (not O_PATH) when its group is not its
// source's or the source has an extended ACL (for a file system that chose another group than
// copy_mode foresaw).
std::error_code settle_copy_group(int made, const CopySource& source);

// Takes from the folder open as `folder` (not O_PATH), the top of a copy made into an existing
// folder, every permission bit that copy_mode of its source's mode lacks, and its group bits
// when its group is not the source's or the source has an extended ACL; its set-group-id and
// sticky bits stay as they are.
std::error_code narrow_copy_folder(int folder, const CopySource& source);

// Copies the item `src_name` of the folder `src_dir` to the new name `dst_name` in `dst_dir`:
// a regular file (content, permission bits as copy_mode of its CopySource gives them) or a folder recursively. The destination is created exclusively and never replaces anything: an
// item already there gives EEXIST before anything is made. Inside a copied folder, links,
// devices, FIFOs and sockets are skipped, and so are entries that cannot be typed; a source that
// is itself such an item copies nothing and succeeds. Returns the first error of a creation,
// listing or file copy; what was made so far is in `record`.
std::error_code copy_item_at(int src_dir, const std::string& src_name, int dst_dir,
                             const std::string& dst_name, CopyRecord& record);

// Removes what `record` lists beneath `dst_dir`, innermost first: a file only while it is still
// the same, unchanged file, a folder only when it is empty, so anything another process put or
// changed there stays.
void undo_copy(int dst_dir, const CopyRecord& record);

// Removes the item `name` of the folder `dir` and, for a folder, everything in it, never
// following a link: a link is removed itself. Errors are ignored; what cannot be removed stays.
// Holds a few descriptors whatever the depth of the tree.
void remove_tree_at(int dir, const std::string& name);

// The folders this process has removed through remove_tree_at, for tests and measurements.
uint64_t folders_removed_here();

// remove_tree_at for the item at `path`: its folder is opened (links followed up to there) and
// the item itself is removed as remove_tree_at does. A path without a last name removes nothing.
void remove_tree_by_path(const std::filesystem::path& path);

}  // namespace quor
