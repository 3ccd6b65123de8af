#include "core/workfolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/datadir.h"
#include "core/fs_util.h"

namespace quor {

namespace {

constexpr std::string_view kWorkFolder = "work";
constexpr std::string_view kTempPrefix = "quor-work-";

// Removes what processes that no longer run left in the folder open as `dir` under names that
// begin with `prefix`, once per folder, prefix and process: a process killed during a run leaves
// its folder behind.
void sweep_once(int dir, std::string_view prefix) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return;
  static std::mutex mutex;
  static std::set<std::tuple<dev_t, ino_t, std::string>> swept;
  {
    std::lock_guard lock(mutex);
    if (!swept.insert({st.st_dev, st.st_ino, std::string(prefix)}).second) return;
  }
  (void)remove_leftover_folders(dir, {{prefix, true}});
}

// The folder the run folders are made in, open, and its path (`place`): the data folder's "work"
// (made private), else the system's temporary folder; `prefix` is what their names start with
// there. What ended processes left goes from both.
std::error_code open_parent(UniqueFd& parent, std::string& prefix, std::filesystem::path& place) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  place = folder;
  UniqueFd temp(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::error_code temp_error = temp ? std::error_code() : last_error();
  if (temp) sweep_once(temp.get(), kTempPrefix);
  // A data folder that went away meanwhile (or lost its "work" to something else) leaves the
  // temporary folder, where mkdtemp is as private.
  UniqueFd data = settled_data_folder();
  if (data && !make_private_folder_at(data.get(), std::string(kWorkFolder), parent)) {
    sweep_once(parent.get(), "");
    prefix.clear();
    place = data_dir() / kWorkFolder;
    return {};
  }
  if (!temp) return temp_error;
  parent = std::move(temp);
  prefix = kTempPrefix;
  return {};
}

// The folders noted for remove_folders_at_end. `ending` is held shared by every change of the
// notes and every owner's removal, and for good by remove_folders_at_end.
struct EndNotes {
  std::shared_mutex ending;
  std::mutex mutex;
  uint64_t last = 0;                                        // guarded by mutex
  std::map<uint64_t, std::pair<int, std::string>> folders;  // guarded by mutex
};

EndNotes& end_notes() {
  static EndNotes& notes = *new EndNotes;  // never destroyed: used while the process ends
  return notes;
}

// The name of a mark that was made but never put in place (mark_own_folder's first name).
bool unplaced_mark_name(std::string_view name) {
  const std::string fresh = std::string(kFolderMark) + ".new-";
  return name.starts_with(fresh) && name.size() > fresh.size();
}

// Whether `name` in the folder open as `dir` is a folder of this user's (not a link) without Quor's
// mark, older than kUnmarkedFolderAge and empty but for marks never put in place whose lock no
// one holds. With `remove`, it is then removed, only while it is still empty (rmdir).
bool unmarked_and_empty(int dir, const std::string& name, bool remove) {
  UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (std::chrono::system_clock::now() - changed < kUnmarkedFolderAge) return false;
  std::vector<std::pair<std::string, UniqueFd>> unplaced;
  for (const std::string& entry : folder_names(folder.get(), 64)) {
    if (!unplaced_mark_name(entry)) return false;
    UniqueFd mark(::openat(folder.get(), entry.c_str(),
                           O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat mark_st;
    if (!mark || ::fstat(mark.get(), &mark_st) != 0 || !S_ISREG(mark_st.st_mode) ||
        mark_st.st_uid != ::geteuid()) {
      return false;
    }
    int taken;
    while ((taken = ::flock(mark.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (taken != 0) return false;
    unplaced.emplace_back(entry, std::move(mark));
  }
  if (!remove) return true;
  for (const auto& [entry, mark] : unplaced) ::unlinkat(folder.get(), entry.c_str(), 0);
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

EndHoldOff::EndHoldOff() : lock_(end_notes().ending) {}

uint64_t note_folder_for_end(const EndHoldOff&, int dir, std::string name) {
  EndNotes& notes = end_notes();
  std::lock_guard lock(notes.mutex);
  notes.folders.emplace(++notes.last, std::make_pair(dir, std::move(name)));
  return notes.last;
}

void forget_folder_for_end(uint64_t note, const std::function<void()>& removal) {
  EndNotes& notes = end_notes();
  std::shared_lock ending(notes.ending);
  if (note != 0) {
    std::lock_guard lock(notes.mutex);
    notes.folders.erase(note);
  }
  if (removal) removal();
}

void remove_folders_at_end() {
  EndNotes& notes = end_notes();
  // Never let go: the process ends next, and its other threads make or remove no folder meanwhile.
  notes.ending.lock();
  std::lock_guard lock(notes.mutex);
  // Another thread may still write into a folder (its folders made one at a time, never with
  // their parents, so none comes back once removed): what came in meanwhile goes with another
  // pass, for as long as a writer on a loaded machine may take to stop (its next file fails once
  // its folder is gone).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& [note, folder] : notes.folders) {
    for (;;) {
      remove_tree_at(folder.first, folder.second);
      struct stat st;
      if (::fstatat(folder.first, folder.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          std::chrono::steady_clock::now() >= give_up) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  notes.folders.clear();
}

RunFolder& RunFolder::operator=(RunFolder&& other) noexcept {
  if (this != &other) {
    remove();
    parent_ = std::move(other.parent_);
    name_ = std::move(other.name_);
    folder_ = std::move(other.folder_);
    mark_ = std::move(other.mark_);
    at_end_ = std::exchange(other.at_end_, 0);
    other.name_.clear();
  }
  return *this;
}

RunFolder::~RunFolder() { remove(); }

std::filesystem::path RunFolder::path() const {
  if (!folder_) return {};
  std::error_code ec;
  std::filesystem::path named =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder_.get()), ec);
  if (ec || !named.is_absolute()) return {};
  return named;
}

void RunFolder::remove() {
  // Most programs leave it holding only the mark; what one left is removed with it, following no
  // link.
  forget_folder_for_end(std::exchange(at_end_, 0), [this] {
    if (parent_ && !name_.empty()) {
      if (mark_ && folder_) ::unlinkat(folder_.get(), std::string(kFolderMark).c_str(), 0);
      if (::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        remove_tree_at(parent_.get(), name_);
      }
    }
  });
  folder_ = UniqueFd();
  parent_ = UniqueFd();
  name_.clear();
  mark_.release();
}

std::error_code RunFolder::make(RunFolder& out, std::filesystem::path* place) {
  out = RunFolder();
  // An empty folder not yet marked may be taken for one a killed process left (its age tells
  // them apart, but a process may stand stopped in between): one removed so is made again.
  for (int attempt = 0;; ++attempt) {
    std::error_code error = make_once(out, place);
    if (error || attempt == 2) return error;
    struct stat st;
    if (out.folder_ && ::fstat(out.folder_.get(), &st) == 0 && st.st_nlink > 0) return {};
    out = RunFolder();
  }
}

std::error_code RunFolder::make_once(RunFolder& out, std::filesystem::path* place) {
  RunFolder made;
  std::string prefix;
  std::filesystem::path parent;
  const std::error_code opened = open_parent(made.parent_, prefix, parent);
  if (place) *place = parent;
  if (opened) return opened;
  // mkdtemp names the folder through the descriptor: the parent stays the folder opened.
  std::string pattern = "/proc/self/fd/" + std::to_string(made.parent_.get()) + "/" + prefix +
                        std::to_string(::getpid()) + "-XXXXXX";
  {
    EndHoldOff hold;
    if (::mkdtemp(pattern.data()) == nullptr) return last_error();
    made.name_ = pattern.substr(pattern.rfind('/') + 1);
    made.at_end_ = note_folder_for_end(hold, made.parent_.get(), made.name_);
  }
  made.folder_ = UniqueFd(
      ::openat(made.parent_.get(), made.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.folder_) {
    // Not the folder made (someone renamed it away and put something else there): leave it.
    const std::error_code error = last_error();
    made.name_.clear();
    forget_folder_for_end(std::exchange(made.at_end_, 0));
    return error;
  }
  struct stat st;
  if (::fstat(made.folder_.get(), &st) != 0) return last_error();
  if (st.st_uid != ::geteuid()) {
    made.name_.clear();
    forget_folder_for_end(std::exchange(made.at_end_, 0));
    return std::error_code(EPERM, std::generic_category());
  }
  // An inherited default ACL may have opened it to others: 0700 leaves them no access.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(made.folder_.get(), 0700) != 0) return last_error();
  // Unmarked (no room for the mark's file) it still serves; a sweep then leaves it alone.
  (void)mark_own_folder(made.folder_.get(), made.mark_);
  out = std::move(made);
  return {};
}

std::error_code mark_own_folder(int folder, HeldLock& out) {
  static std::atomic<unsigned> counter{0};
  const std::string fresh = std::string(kFolderMark) + ".new-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter++);
  UniqueFd mark(::openat(folder, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
  if (!mark) return last_error();
  std::error_code error;
  while (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) {
      error = last_error();
      break;
    }
  }
  if (!error && ::renameat(folder, fresh.c_str(), folder, std::string(kFolderMark).c_str()) != 0) {
    error = last_error();
  }
  if (error) {
    ::unlinkat(folder, fresh.c_str(), 0);
    return error;
  }
  out = HeldLock::adopt(std::move(mark));
  return {};
}

std::error_code mark_own_folder_at(const std::filesystem::path& path) {
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return last_error();
  HeldLock mark;
  if (std::error_code error = mark_own_folder(folder.get(), mark)) return error;
  // Held until the folder is gone: a mark whose file has no name left is let go at the next
  // marking, so the held ones are only those of folders still there.
  static std::mutex mutex;
  static std::map<std::string, std::pair<UniqueFd, HeldLock>> held;
  std::lock_guard lock(mutex);
  for (auto it = held.begin(); it != held.end();) {
    struct stat st;
    UniqueFd mark_file(::openat(it->second.first.get(), std::string(kFolderMark).c_str(),
                                O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!mark_file || ::fstat(mark_file.get(), &st) != 0) {
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  held[path.native()] = {std::move(folder), std::move(mark)};
  return {};
}

std::optional<pid_t> leftover_pid(std::string_view name, std::string_view prefix, bool tail) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9) return std::nullopt;
  std::string_view after = rest.substr(digits);
  if (tail ? (after.size() < 2 || after.front() != '-') : !after.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, digits))));
}

bool left_by_ended_maker(int dir, const std::string& name) {
  const uid_t self = ::geteuid();
  UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != self) return false;
  // Read and write: an exclusive lock on a network file system needs a file open for writing.
  UniqueFd mark(::openat(folder.get(), std::string(kFolderMark).c_str(),
                         O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!mark || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != self) {
    return false;
  }
  int taken;
  while ((taken = ::flock(mark.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken != 0) return false;
  ::flock(mark.get(), LOCK_UN);
  return true;
}

std::vector<std::string> leftover_folders(int dir, const std::vector<LeftoverForm>& forms) {
  std::vector<std::string> found;
  for (const std::string& name : folder_names(dir, SIZE_MAX)) {
    std::optional<pid_t> pid;
    for (const LeftoverForm& form : forms) {
      if (!pid) pid = leftover_pid(name, form.prefix, form.tail);
    }
    // Once its maker is gone no one holds or takes the mark again (a name mkdtemp made is never
    // made again), so the folder may be removed after its lock is let go.
    if (pid && (left_by_ended_maker(dir, name) || unmarked_and_empty(dir, name, false))) {
      found.push_back(name);
    }
  }
  return found;
}

size_t remove_leftover_folders(int dir, const std::vector<LeftoverForm>& forms) {
  size_t removed = 0;
  for (const std::string& name : leftover_folders(dir, forms)) {
    if (left_by_ended_maker(dir, name)) {
      remove_tree_at(dir, name);
      ++removed;
    } else if (unmarked_and_empty(dir, name, true)) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace quor
