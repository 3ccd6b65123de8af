// The install and reinstall routes of the managed TeX Live.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/reply.h"
#include "core/request.h"
#include "texlive/case_guard.h"
#include "texlive/install.h"

namespace quor {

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
