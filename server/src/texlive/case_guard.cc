#include "texlive/case_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/app_state.h"
#include "core/data_locks.h"
#include "core/datadir.h"
#include "core/toolenv.h"
#include "texlive/root.h"

namespace quor {

namespace {

// The lock file, opened (created when missing); -1 when it cannot be. It is one that no other
// user could open (0600; one that was open to others, or another user's, is first replaced by a
// new file: core/data_locks.h), so that no other user can hold its lock against every install,
// and it is never reached through a link.
int open_case_lock_file() {
  std::filesystem::path path = case_lock_path();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  UniqueFd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  UniqueFd fd;
  if (!dir || open_lock_file(dir.get(), path.filename().native(), fd)) return -1;
  return ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
}

// Unlocks before closing: a process forked while the lock was held (the keeper of a tool run on
// another thread) shares the descriptor's lock for as long as it lives, and a close alone would
// leave the lock held by that copy.
void release_case_lock(int fd) {
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace

CaseLock::~CaseLock() { release_case_lock(fd_); }

CaseLock& CaseLock::operator=(CaseLock&& other) noexcept {
  if (this != &other) {
    release_case_lock(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::filesystem::path case_lock_path() { return data_dir() / "texlive" / "case.lock"; }

std::optional<CaseLock> try_case_lock() {
  int fd = open_case_lock_file();
  if (fd < 0) return CaseLock();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return CaseLock(fd);
}

std::variant<CaseLock, std::string> wait_case_lock(const std::function<void()>& on_wait) {
  int fd = open_case_lock_file();
  if (fd < 0) return CaseLock();
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return CaseLock(fd);
  if (on_wait) on_wait();
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    std::string error = std::strerror(errno);
    ::close(fd);
    return error;
  }
  return CaseLock(fd);
}

CaseBusy::~CaseBusy() {
  if (state_ == nullptr) return;
  // The operation may have installed, removed or updated tlmgr or set its repository.
  forget_texlive_facts();
  std::lock_guard lock(state_->case_busy_mutex);
  state_->case_busy = false;
}

std::optional<CaseBusy> claim_case_busy(AppState& state) {
  std::lock_guard lock(state.case_busy_mutex);
  if (state.case_busy) return std::nullopt;
  std::optional<CaseLock> shared = try_case_lock();
  if (!shared) return std::nullopt;
  state.case_busy = true;
  return CaseBusy(state, std::move(*shared));
}

Fail busy_fail() { return new_fail("case.busy", "已有一次安装在进行"); }

std::variant<CaseBusy, Reply> case_guard(AppState& state) {
  if (!current_tool_env()->managed) {
    return respond_error(
        new_fail("case.unmanaged", "用的是本机自己的 TeX，宏包请用 tlmgr 管理"), 409);
  }
  std::optional<CaseBusy> busy = claim_case_busy(state);
  if (!busy) return respond_error(busy_fail(), 409);
  return std::move(*busy);
}

}  // namespace quor
