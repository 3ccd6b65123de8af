#include "texlive/case_guard.h"

#include <mutex>
#include <utility>

#include "core/app_state.h"
#include "core/toolenv.h"

namespace quor {

CaseBusy::~CaseBusy() {
  if (state_ == nullptr) return;
  std::lock_guard lock(state_->case_busy_mutex);
  state_->case_busy = false;
}

std::optional<CaseBusy> claim_case_busy(AppState& state) {
  std::lock_guard lock(state.case_busy_mutex);
  if (state.case_busy) return std::nullopt;
  state.case_busy = true;
  return CaseBusy(state);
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
