// The guard that admits one operation on the user tree at a time: the case busy flag and the
// admission shared by installs, reinstalls, removals, imports and engine work.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "core/fail.h"
#include "core/reply.h"

namespace quor {

struct AppState;

// The lock that every install, removal and engine install on the user tree holds across
// processes: an exclusive flock(2) on "case.lock" beside the user trees ("<data dir>/texlive"),
// so the command line and the service never run tlmgr into the same tree at once. Released when
// the holder goes.
class CaseLock {
 public:
  CaseLock() = default;
  explicit CaseLock(int fd) : fd_(fd) {}
  ~CaseLock();
  CaseLock(CaseLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CaseLock& operator=(CaseLock&& other) noexcept;
  CaseLock(const CaseLock&) = delete;
  CaseLock& operator=(const CaseLock&) = delete;

 private:
  int fd_ = -1;
};

// "<data dir>/texlive/case.lock".
std::filesystem::path case_lock_path();

// The lock when no other process holds it; none when one does. A lock file that cannot be made
// (a read-only data folder) gives an empty holder: there is nothing to share it with.
std::optional<CaseLock> try_case_lock();

// The lock, waiting as long as another process holds it; `on_wait` is called once before the
// wait when there is one. The system error text when waiting fails.
std::variant<CaseLock, std::string> wait_case_lock(const std::function<void()>& on_wait);

// Holds the case busy flag for an admitted operation and clears it when it goes, on every way
// out of the work (errors and exceptions included), and the cross-process case lock with it.
// Its going also forgets the remembered TeX Live facts (forget_texlive_facts).
class CaseBusy {
 public:
  explicit CaseBusy(AppState& state, CaseLock lock = {}) : state_(&state), lock_(std::move(lock)) {}
  ~CaseBusy();
  CaseBusy(CaseBusy&& other) noexcept : state_(other.state_), lock_(std::move(other.lock_)) {
    other.state_ = nullptr;
  }
  CaseBusy(const CaseBusy&) = delete;
  CaseBusy& operator=(const CaseBusy&) = delete;
  CaseBusy& operator=(CaseBusy&&) = delete;

 private:
  AppState* state_;
  CaseLock lock_;
};

// Sets the busy flag, takes the case lock and returns their holder; none when the flag was set
// already or another process holds the lock.
std::optional<CaseBusy> claim_case_busy(AppState& state);

// Admission of the routes that work on the user tree: 409 "case.unmanaged" while the user's own
// TeX is in use, 409 "case.busy" while another operation runs; otherwise the flag's holder.
std::variant<CaseBusy, Reply> case_guard(AppState& state);

// The refusal while the flag is set: "case.busy".
Fail busy_fail();

}  // namespace quor
