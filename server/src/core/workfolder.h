// The working folder of a program the system runs outside a compile. TeX's programs look in their
// working folder before any tree (kpsewhich answers "./name", fmtutil and the engines read
// "./latex.ltx" and "./<format>.ini" from there), so a folder another user may write (/tmp, the
// folder the process was started from, a shared group folder) would let that user's files answer
// lookups or go into a format. Every such run gets a folder of its own instead: made for that run,
// empty, this user's, writable by no one else, and removed with what the program left in it once
// the run has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <filesystem>

#include "core/beneath.h"
#include "core/data_locks.h"

namespace quor {

class RunFolder {
 public:
  RunFolder() = default;
  RunFolder(RunFolder&& other) noexcept { *this = std::move(other); }
  RunFolder& operator=(RunFolder&& other) noexcept;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  // A new folder below "work" in the data folder, once make_data_folder has settled it (one named
  // "<pid>-" and six random characters), else (also when that "work" cannot be made private)
  // "quor-work-<pid>-" and six random characters in the system's temporary folder (TMPDIR, else
  // /tmp), made by mkdtemp (mode 0700). The made folder is opened without following a link and must
  // be this user's with no access for anyone else; anything else is an error, and nothing is made
  // elsewhere instead. The folder holds Quor's mark (mark_own_folder), locked while the object
  // lives. The first make of a process removes the run folders that this user's processes which no
  // longer run left (a process killed during a run leaves its folder): "quor-work-<pid>-…" in the
  // temporary folder, whichever folder this make uses, and "<pid>-…" below "work" when it uses
  // that, each only when its mark is not held (leftover_folders). Each folder is listed once per
  // process. A folder that another process's sweep removed before its mark was in place is made
  // again. The folder is noted for remove_folders_at_end while the object lives. `place`, when
  // given, is set to the folder the run folder was to be made in, also when that failed (for a
  // message that names it).
  static std::error_code make(RunFolder& out, std::filesystem::path* place = nullptr);

  // The folder, open (O_RDONLY | O_DIRECTORY, close-on-exec): for fchdir in a child.
  int fd() const { return folder_.get(); }
  // The folder's path as the system names it now, for a program that gets it by name (a TeX tree
  // listed in a variable); empty when it cannot be told.
  std::filesystem::path path() const;
  explicit operator bool() const { return static_cast<bool>(folder_); }

 private:
  static std::error_code make_once(RunFolder& out, std::filesystem::path* place);
  void remove();
  UniqueFd parent_;   // the folder holding it
  std::string name_;  // its name there
  UniqueFd folder_;
  HeldLock mark_;  // after folder_: let go once the folder is removed
  uint64_t at_end_ = 0;  // its note for remove_folders_at_end, 0 for none
};

// Folders of this process's own making for one operation (a run folder, a staging folder) that
// their owners remove when the operation ends. A signal that ends the process (an interrupted
// `quor build`) ends it without those removals: remove_folders_at_end removes them instead.
// Holds remove_folders_at_end off while the object lives: made before a folder is made and kept
// until it is noted, so that no ending comes between the two.
class EndHoldOff {
 public:
  EndHoldOff();
  EndHoldOff(const EndHoldOff&) = delete;
  EndHoldOff& operator=(const EndHoldOff&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Notes the item `name` of the folder open as `dir` (borrowed, open until the note is
// forgotten; AT_FDCWD with an absolute `name` for a path), made while `hold` lived; the result
// names the note.
uint64_t note_folder_for_end(const EndHoldOff& hold, int dir, std::string name);

// Forgets the note `note` (0: none) and then runs `removal` (the owner's removal of its folder,
// or nothing), which remove_folders_at_end never runs beside: the folder is removed whole by one
// of them. Once remove_folders_at_end has run, this waits for ever (the process is ending).
void forget_folder_for_end(uint64_t note, const std::function<void()>& removal = {});

// Removes every noted folder, following no link, after the removals under way have ended; from
// then on no folder is noted or forgotten any more. For a process about to end (_exit).
void remove_folders_at_end();

// How old (by its modification time) an empty folder of one of a sweep's forms without Quor's
// mark must be before the sweep removes it: its maker, killed between making it and marking it,
// is then surely gone, while one that is about to mark it is left alone.
inline constexpr std::chrono::seconds kUnmarkedFolderAge{60};

// The name of Quor's mark in a folder it made for one process (a run folder, an install's
// scratch folder): a lock file that the process keeps locked while it uses the folder.
inline constexpr std::string_view kFolderMark = ".quor-run";

// Puts Quor's mark into the new folder open as `folder` (this process's own, just made) and holds
// its lock in `out`: the mark is made under another name, locked and only then renamed to
// kFolderMark, so no sweep ever finds the mark unlocked while its maker lives.
std::error_code mark_own_folder(int folder, HeldLock& out);

// Marks the folder at `path` (mark_own_folder) and keeps its mark locked until the folder is
// removed or this process ends: for scratch folders that their users hold by path.
std::error_code mark_own_folder_at(const std::filesystem::path& path);

// The process id of a name that is `prefix`, 1 to 9 decimal digits, then the end of the name
// (with `tail` false) or "-" and at least one more character (with `tail` true); none otherwise.
std::optional<pid_t> leftover_pid(std::string_view name, std::string_view prefix, bool tail);

// Whether `name` of the folder open as `dir` is a folder of this user's (not a link) holding Quor's
// mark, a regular file of this user's, whose lock no one holds: its maker, wherever it ran, is
// gone.
bool left_by_ended_maker(int dir, const std::string& name);

// One form of the names of the folders that a process leaves in a folder it shares with others
// of its kind: `prefix`, the process id, and with `tail` "-" and more (leftover_pid).
struct LeftoverForm {
  std::string_view prefix;
  bool tail = true;
};

// The names, in the folder open as `dir`, of what processes that no longer run left there: a name
// of one of `forms` that is a folder (not a link to one) of this user's holding Quor's mark
// (kFolderMark, a regular file of this user's) whose lock is free; and one without the mark that is
// empty but for marks never put in place (kFolderMark ".new-…" files whose lock is free) and older
// than kUnmarkedFolderAge: its maker was killed between making it and marking it. A process id in a
// name tells nothing here (a process of another PID namespace or machine sharing the folder is not
// seen): only the mark's lock, which its maker holds wherever it runs, does; a folder without the
// mark that holds anything (the user's own, one of an earlier version) is never named. Lists `dir`
// once; none when it cannot be listed.
std::vector<std::string> leftover_folders(int dir, const std::vector<LeftoverForm>& forms);

// Removes the leftover_folders of `forms` from the folder open as `dir`, following no link
// (remove_tree_at); an unmarked one only while it is still empty (rmdir), so that what came into
// it meanwhile stays. Returns how many were removed.
size_t remove_leftover_folders(int dir, const std::vector<LeftoverForm>& forms);

}  // namespace quor
