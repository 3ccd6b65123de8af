// The explanation of a failed build: one cause, one piece of advice and the commands to run
// next, by a fixed decision table over the last build run's report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/build_run.h"
#include "cli/context.h"

namespace quor {

struct FailureAdvice {
  std::string error;
  std::optional<std::string> hint;
  std::vector<std::string> next;  // most useful first
};

// The advice for a failed run. `target` is the build's target, already shell-quoted; `timeout`
// the effective timeout in seconds. Package names in suggested commands are quoted too.
FailureAdvice summarize_failure(const CliContext& ctx, std::string_view target,
                                const BuildReport& report, uint64_t timeout);

// The advice for a log that shows a LaTeX kernel older than the packages need, chosen by the
// state of the TeX installations.
FailureAdvice explain_version_mismatch(const CliContext& ctx, std::string_view target,
                                       const StaleKernel& stale);

}  // namespace quor
