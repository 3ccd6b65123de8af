#include "core/data_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "core/datadir.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/refused_write.h"

namespace quor {

namespace {

std::error_code errno_code(int error) { return {error, std::system_category()}; }

// The signal that ends a bounded wait for a lock (flock_until); sent only to the waiting thread,
// only while it waits.
int wake_signal() { return SIGRTMIN + 4; }

void on_wake(int) {}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether someone else than this user could have opened the lock file described by `st`.
bool open_to_others(const struct stat& st) {
  return st.st_uid != ::geteuid() || (st.st_mode & 077) != 0;
}

// Makes a new, empty lock file (0600) and renames it over `name` of `dir`, unless `name` no
// longer names the file `old` (another process renewed it first).
std::error_code renew_lock_file(int dir, const std::string& name, const struct stat& old) {
  static std::atomic<unsigned> counter{0};
  std::string fresh;
  UniqueFd made;
  for (int attempt = 0; attempt < 100 && !made; ++attempt) {
    fresh = name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    made = UniqueFd(::openat(dir, fresh.c_str(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made && errno != EEXIST) return errno_code(errno);
  }
  if (!made) return errno_code(EEXIST);
  if (::fchmod(made.get(), 0600) != 0) {
    int error = errno;
    ::unlinkat(dir, fresh.c_str(), 0);
    return errno_code(error);
  }
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && !same_file(now, old)) {
    ::unlinkat(dir, fresh.c_str(), 0);
    return {};
  }
  if (::renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) {
    int error = errno;
    ::unlinkat(dir, fresh.c_str(), 0);
    return errno_code(error);
  }
  return {};
}

}  // namespace

LockDeadline build_lock_deadline(LockDeadline deadline) {
  const auto bound = std::chrono::steady_clock::now() + kBuildLockWait;
  return deadline && *deadline < bound ? *deadline : bound;
}

HeldLock HeldLock::adopt(UniqueFd locked) {
  HeldLock held;
  held.fd_ = std::move(locked);
  return held;
}

HeldLock& HeldLock::operator=(HeldLock&& other) noexcept {
  if (this != &other) {
    if (fd_) ::flock(fd_.get(), LOCK_UN);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

// Let go explicitly: a process forked meanwhile may still hold a copy of the descriptor.
HeldLock::~HeldLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

LockTake flock_until(int fd, int operation, LockDeadline deadline) {
  const int kind = operation & ~LOCK_NB;
  while (::flock(fd, kind | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return LockTake::Failed;
    if (operation & LOCK_NB) return LockTake::Busy;
    if (!deadline) {
      while (::flock(fd, kind) != 0) {
        if (errno != EINTR) return LockTake::Failed;
      }
      return LockTake::Held;
    }
    if (std::chrono::steady_clock::now() >= *deadline) return LockTake::TimedOut;
    // flock has no timeout of its own, so the wait is one the kernel sees (a waiter in
    // /proc/locks, woken as soon as the lock is let go), ended at the deadline by a timer of this
    // thread: its signal, whose handler does nothing, interrupts the wait. The timer fires again
    // every 10 ms after the deadline, in case its first signal came just before the wait began.
    static std::once_flag installed;
    std::call_once(installed, [] {
      struct sigaction action {};
      action.sa_handler = on_wake;
      ::sigemptyset(&action.sa_mask);
      action.sa_flags = 0;  // no SA_RESTART: the wait ends with EINTR
      ::sigaction(wake_signal(), &action, nullptr);
    });
    struct sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = wake_signal();
    event._sigev_un._tid = ::gettid();
    timer_t timer;
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return LockTake::Failed;
    // steady_clock is CLOCK_MONOTONIC.
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline->time_since_epoch());
    struct itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(at.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(at.count() % 1000000000);
    when.it_interval.tv_nsec = 10 * 1000 * 1000;
    sigset_t wake;
    sigset_t before;
    ::sigemptyset(&wake);
    ::sigaddset(&wake, wake_signal());
    ::pthread_sigmask(SIG_UNBLOCK, &wake, &before);
    LockTake took = LockTake::Held;
    if (::timer_settime(timer, TIMER_ABSTIME, &when, nullptr) != 0) {
      took = LockTake::Failed;
    } else {
      while (::flock(fd, kind) != 0) {
        if (errno != EINTR) {
          took = LockTake::Failed;
          break;
        }
        if (std::chrono::steady_clock::now() >= *deadline) {
          took = LockTake::TimedOut;
          break;
        }
      }
    }
    int error = errno;
    ::timer_delete(timer);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = error;
    return took;
  }
  return LockTake::Held;
}

std::error_code open_lock_file(int dir, const std::string& name, UniqueFd& out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    UniqueFd fd(::openat(dir, name.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    struct stat st;
    if (!fd) {
      int error = errno;
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        error = ELOOP;
      }
      return errno_code(error);
    }
    if (::fstat(fd.get(), &st) != 0) return errno_code(errno);
    if (!S_ISREG(st.st_mode)) return not_regular_file_error();
    if (!open_to_others(st)) {
      out = std::move(fd);
      return {};
    }
    if (auto err = renew_lock_file(dir, name, st)) return err;
  }
  return errno_code(EAGAIN);
}

LockTake lock_file_at(int dir, const std::string& name, int operation, LockDeadline deadline,
                      HeldLock& out, std::error_code& error) {
  for (;;) {
    UniqueFd fd;
    if ((error = open_lock_file(dir, name, fd))) return LockTake::Failed;
    LockTake took = flock_until(fd.get(), operation, deadline);
    if (took == LockTake::Failed) error = errno_code(errno);
    if (took != LockTake::Held) return took;
    // Held: it counts while the name still names this very file (it may have been renewed while
    // this process waited).
    struct stat held;
    struct stat now;
    if (::fstat(fd.get(), &held) == 0 &&
        ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, now)) {
      out = HeldLock();
      out.fd_ = std::move(fd);
      return LockTake::Held;
    }
    ::flock(fd.get(), LOCK_UN);
  }
}

std::filesystem::path data_locks_folder() { return data_dir() / "locks"; }

namespace {

// Opens the data folder's locks folder as `folder`, made private (never reached through a link);
// false, with `trouble` naming the folder, when it cannot be had.
bool open_data_locks(UniqueFd& folder, std::optional<FolderTrouble>& trouble) {
  const std::filesystem::path folder_path = data_locks_folder();
  uid_t owner = 0;
  if (std::error_code err = make_private_folder(folder_path, folder, &owner)) {
    trouble = FolderTrouble{"建不了锁文件夹 " + lossy_utf8(folder_path.string()) + "：" +
                                private_folder_problem(folder_path, err, owner),
                            false, unmade_folder_disk(folder_path), err.value()};
    return false;
  }
  return true;
}

// lock_data_lock in the locks folder open as `folder`.
LockTake lock_data_lock_in(int folder, const std::string& name, int operation,
                           LockDeadline deadline, HeldLock& out,
                           std::optional<FolderTrouble>& trouble) {
  const std::filesystem::path path = data_locks_folder() / name;
  std::error_code error;
  LockTake took = lock_file_at(folder, name, operation, deadline, out, error);
  if (took == LockTake::TimedOut) {
    trouble = FolderTrouble{lock_wait_timeout_text(path), true};
  } else if (took == LockTake::Failed) {
    trouble = FolderTrouble{"锁 " + lossy_utf8(path.string()) + " 用不了：" +
                                private_folder_problem(path, error, 0),
                            false, data_locks_folder(), error.value()};
  }
  return took;
}

// The ids of the processes that hold a flock on the lock file `lock`, as /proc/locks names them,
// in its order.
std::vector<pid_t> flock_holder_pids(const std::filesystem::path& lock) {
  std::vector<pid_t> pids;
  struct stat st;
  if (::stat(lock.c_str(), &st) != 0) return pids;
  std::optional<std::string> table = read_file_bytes("/proc/locks");
  if (!table) return pids;
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  for (std::string_view line : text_lines(*table)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line holds "->".
    std::vector<std::string_view> words = split_white_space(line);
    if (words.size() < 6 || words[1] != "FLOCK" || words[5] != device) continue;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(words[4].data(), words[4].data() + words[4].size(), pid);
    if (error == std::errc() && end == words[4].data() + words[4].size()) pids.push_back(pid);
  }
  return pids;
}

// The name of the note beside the lock file `name` of the holders waited for in vain.
std::string waited_note_name(const std::string& name) { return name + ".waited"; }

// The text of the note of `holders`: this boot's id (a process id and start repeat after a
// reboot), then "<pid> <start>" for each holder, one a line.
std::string waited_note_text(const std::vector<LockHolder>& holders) {
  static const std::string boot =
      read_file_bytes("/proc/sys/kernel/random/boot_id", 256).value_or("\n");
  std::string text = boot;
  for (const LockHolder& holder : holders) {
    text += std::to_string(holder.pid) + " " + std::to_string(holder.start) + "\n";
  }
  return text;
}

// The notes this process made or read, by lock file: a note whose file cannot be written still
// holds for the process itself.
struct WaitedNotes {
  std::mutex mutex;
  std::map<std::string, std::string> notes;  // guarded by mutex
};

WaitedNotes& waited_notes() {
  static WaitedNotes& notes = *new WaitedNotes;  // never destroyed: threads may use it at exit
  return notes;
}

// Whether `holders`, the holders of the lock file `name` of the locks folder open as `folder`,
// were noted as waited for in vain.
bool holders_noted(int folder, const std::string& name, const std::vector<LockHolder>& holders) {
  if (holders.empty()) return false;
  const std::string text = waited_note_text(holders);
  const std::string key = (data_locks_folder() / name).native();
  WaitedNotes& notes = waited_notes();
  {
    std::lock_guard lock(notes.mutex);
    auto found = notes.notes.find(key);
    if (found != notes.notes.end() && found->second == text) return true;
  }
  std::string bytes;
  return !read_copy_at(folder, waited_note_name(name), bytes, 4096) && bytes == text;
}

// Notes `holders` of the lock file `name` of the locks folder open as `folder` as waited for in
// vain: for this process, and in the note beside the lock file (a new file, mode 0600, renamed
// over the note; never through a link).
void note_holders(int folder, const std::string& name, const std::vector<LockHolder>& holders) {
  if (holders.empty()) return;
  const std::string text = waited_note_text(holders);
  {
    WaitedNotes& notes = waited_notes();
    std::lock_guard lock(notes.mutex);
    notes.notes[(data_locks_folder() / name).native()] = text;
  }
  static std::atomic<unsigned> counter{0};
  const std::string note = waited_note_name(name);
  const std::string temp =
      note + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  UniqueFd file(::openat(folder, temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return;
  bool written = ::write(file.get(), text.data(), text.size()) ==
                 static_cast<ssize_t>(text.size());
  file = UniqueFd();
  if (!written || ::renameat(folder, temp.c_str(), folder, note.c_str()) != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
  }
}

}  // namespace

LockTake lock_data_lock(const std::string& name, int operation, LockDeadline deadline,
                        HeldLock& out, std::optional<FolderTrouble>& trouble) {
  UniqueFd folder;
  if (!open_data_locks(folder, trouble)) return LockTake::Failed;
  return lock_data_lock_in(folder.get(), name, operation, deadline, out, trouble);
}

LockTake lock_data_lock_once_per_holder(const std::string& name, int operation,
                                        LockDeadline deadline, HeldLock& out,
                                        std::optional<FolderTrouble>& trouble,
                                        HolderWait& waited) {
  UniqueFd folder;
  if (!open_data_locks(folder, trouble)) return LockTake::Failed;
  LockTake took =
      lock_data_lock_in(folder.get(), name, operation | LOCK_NB, std::nullopt, out, trouble);
  if (took != LockTake::Busy || (operation & LOCK_NB)) return took;
  const std::filesystem::path path = data_locks_folder() / name;
  const std::vector<LockHolder> holders = lock_holders(path);
  if (holders_noted(folder.get(), name, holders)) {
    waited.waited_before = true;
    trouble = FolderTrouble{lock_not_awaited_text(path), true};
    return LockTake::TimedOut;
  }
  took = lock_data_lock_in(folder.get(), name, operation, deadline, out, trouble);
  // Only a wait of the shortest bound counts, and only for holders that held the lock throughout.
  if (took == LockTake::TimedOut &&
      std::chrono::steady_clock::now() - waited.since >= kBuildLockWait &&
      lock_holders(path) == holders) {
    note_holders(folder.get(), name, holders);
  }
  return took;
}

std::vector<LockHolder> data_lock_holders(const std::string& name) {
  return lock_holders(data_locks_folder() / name);
}

bool holders_waited_for_before(const std::string& name) {
  UniqueFd folder;
  std::optional<FolderTrouble> trouble;
  return open_data_locks(folder, trouble) &&
         holders_noted(folder.get(), name, data_lock_holders(name));
}

void note_holders_waited_for(const std::string& name, const std::vector<LockHolder>& holders) {
  UniqueFd folder;
  std::optional<FolderTrouble> trouble;
  if (open_data_locks(folder, trouble) && data_lock_holders(name) == holders) {
    note_holders(folder.get(), name, holders);
  }
}

std::optional<uint64_t> process_start(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string_view stat(buffer, static_cast<size_t>(n));
  // The fields after the command, which stands in parentheses and may hold anything.
  size_t at = stat.rfind(')');
  if (at == std::string_view::npos) return std::nullopt;
  at += 2;
  for (int field = 3; field < 22; ++field) {
    at = stat.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  uint64_t start = 0;
  auto [end, error] = std::from_chars(stat.data() + at, stat.data() + stat.size(), start);
  if (error != std::errc()) return std::nullopt;
  return start;
}

std::vector<LockHolder> lock_holders(const std::filesystem::path& lock) {
  std::vector<LockHolder> holders;
  for (pid_t pid : flock_holder_pids(lock)) {
    std::optional<uint64_t> start = pid > 0 ? process_start(pid) : std::nullopt;
    if (!start) return {};
    holders.push_back(LockHolder{pid, *start});
  }
  return holders;
}

std::string lock_holder_text(const std::filesystem::path& lock) {
  std::vector<pid_t> pids = flock_holder_pids(lock);
  if (pids.empty()) return "";
  const std::string pid = std::to_string(pids.front());
  std::string name = read_file_bytes("/proc/" + pid + "/comm").value_or("");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return "进程 " + pid + (name.empty() ? "" : "（" + lossy_utf8(name) + "）");
}

std::string lock_not_awaited_text(const std::filesystem::path& lock) {
  const std::string holder = lock_holder_text(lock);
  return "锁 " + lossy_utf8(lock.string()) + " 被占着" +
         (holder.empty() ? "" : "（" + holder + " 拿着）") + "，" + std::string(kNotAwaitedAgain);
}

std::string user_text(uid_t uid) {
  std::string user = "uid " + std::to_string(uid);
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    user = lossy_utf8(found->pw_name) + "（" + user + "）";
  }
  return user;
}

std::string link_text(const std::filesystem::path& path) {
  std::string target(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "它是一个链接" + (target.empty() ? std::string() : "（指向 " + lossy_utf8(target) + "）");
}

std::string private_folder_problem(const std::filesystem::path& path, std::error_code error,
                                   uid_t owner) {
  if (error == std::errc::too_many_symbolic_link_levels) {
    return link_text(path) + "，数据目录自己的文件夹不经链接使用；删掉这个链接再试";
  }
  if (error == std::errc::operation_not_permitted) {
    return "它属于另一个用户 " + user_text(owner) + "，不是你的，不能用；删掉或移走它再试";
  }
  // A disk that is full or read-only: the uppermost folder that could not be made, and where.
  if (const int refused = refused_write_error(error)) return unmade_folder_cause(path, refused);
  return error.message();
}

UniqueFd private_copies_folder(const std::filesystem::path& top,
                               const std::vector<std::string>& names, std::string_view what) {
  std::filesystem::path path = top;
  UniqueFd folder;
  uid_t owner = 0;
  std::error_code err = make_private_folder(top, folder, &owner);
  for (size_t i = 0; !err && i < names.size(); ++i) {
    path /= names[i];
    UniqueFd inner;
    err = make_private_folder_at(folder.get(), names[i], inner, &owner);
    folder = std::move(inner);
  }
  if (!err) return folder;
  std::string line = "  存不了" + std::string(what) + "：" + lossy_utf8(path.string()) + "：" +
                     private_folder_problem(path, err, owner) + "\n";
  std::fputs(line.c_str(), stderr);
  return UniqueFd();
}

UniqueFd open_copies_folder(const std::filesystem::path& top,
                            const std::vector<std::string>& names) {
  UniqueFd folder(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (size_t i = 0;; ++i) {
    struct stat st;
    if (!folder || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return UniqueFd();
    if (i == names.size()) return folder;
    folder = UniqueFd(
        ::openat(folder.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

std::error_code read_copy_at(int folder, const std::string& name, std::string& bytes,
                             size_t max_bytes) {
  UniqueFd file;
  if (std::error_code err =
          open_beneath_no_links(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, file)) {
    return err;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return errno_code(errno);
  if (st.st_uid != ::geteuid()) return std::make_error_code(std::errc::operation_not_permitted);
  return read_regular_fd(file.get(), bytes, max_bytes);
}

std::string lock_wait_timeout_text(const std::filesystem::path& lock) {
  return "等锁 " + lossy_utf8(lock.string()) +
         " 等到了编译的时间上限还没等到（另一处编译一直占着它），编译没有开始";
}

std::string lock_wait_given_up_text(const std::filesystem::path& lock) {
  return "等锁 " + lossy_utf8(lock.string()) + " 等了 " + std::to_string(kBuildLockWait.count()) +
         " 秒没等到（另一处编译占着它）";
}

}  // namespace quor
