// The install route of the managed TeX Live and the guard that admits one operation on the
// user tree at a time.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/reply.h"
#include "core/request.h"
#include "texlive/install.h"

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

// The install worker: the run, then the queue settled and the font maps refreshed.
struct InstallTask {
  std::vector<std::string> names;
  std::vector<std::string> seed_files;
  std::optional<std::string> project;
  std::optional<std::string> repository;
  bool archive_fallback = true;
};
InstallOutcome install_packages_task(AppState& state, const InstallTask& task);

// POST /api/case/install.
Reply handle_case_install(AppState& state, Request& request);

// The reinstall worker: the names must be packages the system put into the user tree; one
// round with "install --reinstall" in user mode, then the font maps refreshed.
struct ReinstallTask {
  std::vector<std::string> names;
  std::optional<std::string> repository;
  bool archive_fallback = true;
};
InstallOutcome reinstall_packages_task(const ReinstallTask& task);

// POST /api/case/packages/reinstall with {"packages": [...]}: the report, 400
// "case.installFailed", or the case guard's 409.
Reply handle_case_packages_reinstall(AppState& state, Request& request);

}  // namespace quor
