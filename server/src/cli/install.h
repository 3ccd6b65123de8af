// The install command and the two installers that the build command's --install also uses.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"

namespace quor {

// Installs the on-demand engine `name` (a catalogue id or a LaTeX program name) into the
// built-in TeX; its id, or the error. Holds the case lock while it works.
std::variant<std::string, CliError> install_engine_cli(CliContext& ctx, std::string_view name);

// Installs packages (names already checked); the further packages the installer added, or the
// error. Holds the case lock while it works, waiting (and saying so once) for another process.
std::variant<std::vector<std::string>, CliError> install_packages_cli(
    CliContext& ctx, const std::vector<std::string>& packages);

// "case.badName" (exit 2) for a name that would be unsafe to hand on or to paste into a
// suggested command; none when every name passes the package-name rule.
std::optional<CliError> check_package_names(const std::vector<std::string>& names);

// "case.noTlmgr" (exit 3).
CliError no_tlmgr_error();

}  // namespace quor
