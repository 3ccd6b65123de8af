// The locks that builds and installs take in the data folder's own folders (the command line's
// work folders, the build folders, the TeX variable trees, the fills' folder, the installs):
// lock files that only this user could ever open, waits that end at a deadline, and the texts
// that say what stood in the way.
//
// A folder of the data folder made open to others by an earlier version is narrowed to 0700
// (make_private_folder), but a descriptor another user opened before the narrowing outlives it:
// a lock taken on such an old object (the folder itself, a lock file of mode 0644) could be held
// against every build. So every lock is taken on a lock file made with mode 0600 inside a private
// folder (the folder "locks" of the data folder, or a command-line work folder); a lock file that
// another user could have opened (a looser mode, another owner) is replaced by a new one before
// it is used.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/beneath.h"

namespace quor {

// When a wait for a lock gives up; none waits as long as it takes.
using LockDeadline = std::optional<std::chrono::steady_clock::time_point>;

// The longest a build waits for one of the data folder's locks (the TeX variable trees' folder,
// the fills' folder) that another process holds, as a `quor build` stopped in the middle of its
// build holds it: past it the build goes on without what the lock guards (in a tree of its own,
// without the fill) and says so in a warning that names the lock.
inline constexpr std::chrono::seconds kBuildLockWait{5};

// The end of a build's wait for one of those locks begun now: kBuildLockWait from now, or
// `deadline` when that comes first.
LockDeadline build_lock_deadline(LockDeadline deadline);

// What a lock taking came to.
enum class LockTake {
  Held,      // the lock is held
  Busy,      // LOCK_NB was given and another holder excludes it
  TimedOut,  // the deadline came first
  Failed,    // the lock file could not be opened or locked (the error tells why)
};

// An advisory lock (flock) held on an open lock file, let go when the object goes.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(HeldLock&& other) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept;
  ~HeldLock();
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  explicit operator bool() const { return static_cast<bool>(fd_); }
  // Lets the lock go (and closes the file) at once.
  void release() { *this = HeldLock(); }
  // The lock held on the open file `locked` (taken by the caller), let go when the object goes.
  static HeldLock adopt(UniqueFd locked);

 private:
  friend LockTake lock_file_at(int dir, const std::string& name, int operation,
                               LockDeadline deadline, HeldLock& out, std::error_code& error);
  UniqueFd fd_;
};

// Takes the flock `operation` (LOCK_SH or LOCK_EX, LOCK_NB not to wait) on `fd`, waiting at most
// until `deadline`.
LockTake flock_until(int fd, int operation, LockDeadline deadline);

// Opens the lock file `name` of the folder `dir` for reading and writing, made (0600) when missing.
// Never through a link: a link at `name` gives ELOOP. Anything else than a regular file there
// (a FIFO, a device) gives not_regular_file_error (core/jsonfile.h) and is left as it is. A lock file that another user could have opened (a mode that lets others or the
// group in, or another owner) is first replaced by a new file, renamed over it, so that no
// descriptor opened before holds its lock.
std::error_code open_lock_file(int dir, const std::string& name, UniqueFd& out);

// Takes the flock `operation` on the lock file `name` of `dir` (open_lock_file), waiting at most
// until `deadline`. When the name was given to another file while this one waited, the new file is
// locked instead. `error` tells why on Failed.
LockTake lock_file_at(int dir, const std::string& name, int operation, LockDeadline deadline,
                      HeldLock& out, std::error_code& error);

// What kept a build from one of the data folder's own folders or its lock: the message naming it,
// and whether it was a wait for the lock that reached the build's time limit.
struct FolderTrouble {
  std::string message;
  bool timed_out = false;
  // A folder or file that could not be made: the folder it was to go into and the system's
  // error (ENOSPC, say); 0 for any other trouble.
  std::filesystem::path folder;
  int error = 0;
};

// The folder of the data folder's lock files: "<data folder>/locks".
std::filesystem::path data_locks_folder();

// Takes the flock `operation` on the lock file `name` of data_locks_folder() (made private with
// make_private_folder, never reached through a link; the file by lock_file_at), waiting at most
// until `deadline`. On TimedOut and Failed, `trouble` names the lock or the folder that stood in
// the way.
LockTake lock_data_lock(const std::string& name, int operation, LockDeadline deadline,
                        HeldLock& out, std::optional<FolderTrouble>& trouble);

// What a wait for one of the data folder's locks that builds take (the font map's, the TeX
// variable trees' folder's) came to when it did not end with the lock.
//
// A process that waited its bound for a holder of such a lock goes on at once while that same
// holder still holds it, and so does a later process: a wait that ended in vain after
// kBuildLockWait or more is noted, for this process and in a note beside the lock file
// ("<name>.waited", mode 0600 in the private locks folder), with who held the lock then
// (lock_holders). A later taking that finds the lock held by exactly the holders noted does not
// wait; one whose holder changed, or that cannot tell who holds it, waits again.
struct HolderWait {
  // When the taking began (made before its deadline is set): a wait counts from here.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // The lock was not had, and no wait was made: the holder was waited for in vain before.
  bool waited_before = false;
};

// lock_data_lock, with a wait for a holder paid once (HolderWait). `deadline` is the end of the
// wait; a taking not waited for ends at once as TimedOut, `trouble` naming the lock
// (lock_not_awaited_text) and `waited` telling why.
LockTake lock_data_lock_once_per_holder(const std::string& name, int operation,
                                        LockDeadline deadline, HeldLock& out,
                                        std::optional<FolderTrouble>& trouble,
                                        HolderWait& waited);

// A process that holds a lock: its id and its start (clock ticks after boot), which tells it
// from a later process given the same id.
struct LockHolder {
  pid_t pid = 0;
  uint64_t start = 0;
  bool operator==(const LockHolder&) const = default;
};

// The holders of the lock file `name` of the data folder's locks now (lock_holders).
std::vector<LockHolder> data_lock_holders(const std::string& name);

// Whether the lock file `name` of the data folder's locks is held now by exactly the holders
// that a wait noted as waited for in vain (HolderWait), in this process or another.
bool holders_waited_for_before(const std::string& name);

// Notes `holders`, the holders of the lock file `name` of the data folder's locks when a wait of
// kBuildLockWait or more for them began, as waited for in vain (HolderWait), while they still
// hold it: for a wait this process made outside lock_data_lock_once_per_holder.
void note_holders_waited_for(const std::string& name, const std::vector<LockHolder>& holders);

// The start of the process `pid` as /proc/<pid>/stat gives it (clock ticks after boot), or none
// when it is gone or unreadable.
std::optional<uint64_t> process_start(pid_t pid);

// The processes that hold a flock on the lock file `lock`, as the system's lock table
// (/proc/locks) names them, in its order; empty when none is named, or when one of them cannot be
// told from a later process (it ended meanwhile).
std::vector<LockHolder> lock_holders(const std::filesystem::path& lock);

// Who holds the flock on the lock file `lock`: "进程 <pid>（<name>）"; empty when that cannot be
// told.
std::string lock_holder_text(const std::filesystem::path& lock);

// What a build says after a lock's name when it did not wait for the lock because an earlier
// wait for the same holder ended in vain.
inline constexpr std::string_view kNotAwaitedAgain =
    "之前已经等过占着它的同一个进程，没等到，这次没有再等";

// What a build says that did not wait for the lock `lock` (HolderWait): "锁 <lock> 被占着
// （<holder> 拿着），" and kNotAwaitedAgain.
std::string lock_not_awaited_text(const std::filesystem::path& lock);

// Why the data folder's own folder `path` cannot be used, for an error message: a link ("是一个
// 链接…"), a folder of another user (naming that user, `owner`), or the system's text.
std::string private_folder_problem(const std::filesystem::path& path, std::error_code error,
                                   uid_t owner);

// The folder `top` of the data folder that keeps copies of the user's projects (their text, their
// history), and in it the folders `names`, one inside the other, each made and held private as
// the data folder's own folders are (make_private_folder, then make_private_folder_at level by
// level): this user's alone, mode 0700, never reached through a link. The innermost one is
// opened; when one of them cannot be had, nothing is made past it, one line on standard error
// says which folder and why ("  存不了<what>：<folder>：<problem>"), and the result is empty.
UniqueFd private_copies_folder(const std::filesystem::path& top,
                               const std::vector<std::string>& names, std::string_view what);

// Opens, to read from, the folder `top` of the data folder that keeps copies of the user's
// projects and in it the folders `names`, one inside the other, by the rule that
// private_copies_folder writes them: none of them is reached through a link (the parents of
// `top` are followed) and each must be this user's. The innermost one is opened; when one of
// them is missing, a link or not this user's, the result is empty. Makes and changes nothing.
UniqueFd open_copies_folder(const std::filesystem::path& top,
                            const std::vector<std::string>& names);

// Reads the copy `name` (a "/"-separated path) of the folder open as `folder` into `bytes`,
// following no link at all: it must be a regular file of this user's (else EPERM), read as
// read_regular_fd does.
std::error_code read_copy_at(int folder, const std::string& name, std::string& bytes,
                             size_t max_bytes);

// The user `uid` as messages name it: "<name>（uid <n>）", or "uid <n>" without a name.
std::string user_text(uid_t uid);

// "它是一个链接（指向 <target>）" for the link at `path`, the target left out when unreadable.
std::string link_text(const std::filesystem::path& path);

// The message of a build that waited for the lock `lock` until its time limit, in vain.
std::string lock_wait_timeout_text(const std::filesystem::path& lock);

// What a build that gave up waiting for the lock `lock` after kBuildLockWait says first:
// "等锁 <lock> 等了 <n> 秒没等到（另一处编译占着它）".
std::string lock_wait_given_up_text(const std::filesystem::path& lock);


}  // namespace quor
