// The guard that admits one operation on the user tree at a time: the case busy flag and the
// admission shared by installs, reinstalls, removals, imports and engine work.
#pragma once

#include <optional>
#include <variant>

#include "core/fail.h"
#include "core/reply.h"

namespace quor {

struct AppState;

// Holds the case busy flag for an admitted operation and clears it when it goes, on every way
// out of the work (errors and exceptions included).
class CaseBusy {
 public:
  explicit CaseBusy(AppState& state) : state_(&state) {}
  ~CaseBusy();
  CaseBusy(CaseBusy&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }
  CaseBusy(const CaseBusy&) = delete;
  CaseBusy& operator=(const CaseBusy&) = delete;
  CaseBusy& operator=(CaseBusy&&) = delete;

 private:
  AppState* state_;
};

// Sets the busy flag and returns its holder; none when it was set already.
std::optional<CaseBusy> claim_case_busy(AppState& state);

// Admission of the routes that work on the user tree: 409 "case.unmanaged" while the user's own
// TeX is in use, 409 "case.busy" while another operation runs; otherwise the flag's holder.
std::variant<CaseBusy, Reply> case_guard(AppState& state);

// The refusal while the flag is set: "case.busy".
Fail busy_fail();

}  // namespace quor
