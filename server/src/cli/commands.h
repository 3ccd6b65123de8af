// The commands of the command line. Each takes the run's context and the arguments after its
// command word and returns its output with an exit status, or a CliError.
#pragma once

#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/output.h"

namespace quor {

CliResult cli_build(CliContext& ctx, const std::vector<std::string>& args);
CliResult cli_install(CliContext& ctx, const std::vector<std::string>& args);
CliResult cli_doctor(CliContext& ctx, const std::vector<std::string>& args);
CliResult cli_inspect(CliContext& ctx, const std::vector<std::string>& args);
CliResult cli_mirror(CliContext& ctx, const std::vector<std::string>& args);
CliResult cli_templates(CliContext& ctx, const std::vector<std::string>& args);
CliResult cli_new(CliContext& ctx, const std::vector<std::string>& args);

}  // namespace quor
