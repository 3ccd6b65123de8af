#include "core/data_locks.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <vector>

#include "core/datadir.h"
#include "core/jsonfile.h"
#include "core/paths.h"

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

LockTake lock_data_lock(const std::string& name, int operation, LockDeadline deadline,
                        HeldLock& out, std::optional<FolderTrouble>& trouble) {
  const std::filesystem::path folder_path = data_locks_folder();
  UniqueFd folder;
  uid_t owner = 0;
  if (std::error_code err = make_private_folder(folder_path, folder, &owner)) {
    trouble = FolderTrouble{"建不了锁文件夹 " + lossy_utf8(folder_path.string()) + "：" +
                                private_folder_problem(folder_path, err, owner),
                            false, folder_path.parent_path(), err.value()};
    return LockTake::Failed;
  }
  const std::filesystem::path path = folder_path / name;
  std::error_code error;
  LockTake took = lock_file_at(folder.get(), name, operation, deadline, out, error);
  if (took == LockTake::TimedOut) {
    trouble = FolderTrouble{lock_wait_timeout_text(path), true};
  } else if (took == LockTake::Failed) {
    trouble = FolderTrouble{"锁 " + lossy_utf8(path.string()) + " 用不了：" +
                                private_folder_problem(path, error, 0),
                            false, folder_path, error.value()};
  }
  return took;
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
