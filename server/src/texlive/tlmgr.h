// Running tlmgr for installs: the command builder, direct runs with progress and cancel, runs
// with administrator rights through pkexec, and readers of tlmgr's output.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/fail.h"
#include "core/runner.h"

namespace quor {

struct TlmgrRun {
  std::string output;
  bool success = false;
  bool timed_out = false;
  bool cancelled = false;
  std::optional<std::string> archive;
  std::optional<uint32_t> repo_year;
  bool elevated = false;
};

// A failure message (nothing ran), a program that could not be started (its Fail), or a run.
struct TlmgrStartError {
  Fail fail;
};
using TlmgrOutcome = std::variant<std::string, TlmgrStartError, TlmgrRun>;

// tlmgr [--usermode] [--repository R] args…, in the tool environment, with PERL5OPT making
// tlmgr flush every line and, while an install runs, its temporary folder as TMPDIR/TMP/TEMP
// (so the containers it fetches land where the progress reply measures them).
Command tlmgr_command(const std::filesystem::path& tlmgr, bool user_mode,
                      const std::vector<std::string>& args,
                      const std::optional<std::string>& repository);

// Runs the commands in order, stopping at the first that fails. In user mode or against a
// writable installation they run directly, cancellable, feeding the install progress. Otherwise
// each runs with administrator rights through pkexec, as an argument vector (never a shell
// line); without pkexec the call fails with a message and nothing runs.
TlmgrOutcome run_tlmgr_commands(const std::filesystem::path& tlmgr,
                                const std::vector<std::vector<std::string>>& commands,
                                bool user_mode, bool writable,
                                const std::optional<std::string>& repository,
                                bool archive_fallback,
                                std::chrono::steady_clock::time_point deadline);

// One run of a tlmgr command against a repository (none: tlmgr's own setting), with the
// historic-archive fallback around it.
struct FallbackRun {
  std::optional<Fail> start_error;  // a program could not be started; nothing else is set
  RunOutput run;
  std::optional<std::string> archive;  // the historic repository that answered instead
  std::optional<uint32_t> repo_year;   // the newer release of the repository, no archive taking its place
};
using RepositoryAttempt = std::function<Result<RunOutput>(const std::optional<std::string>&)>;

// Runs `attempt` against `repository`. With `fallback`, a repository that an archive already
// answered for goes straight to that archive; and when the output says the repository serves a
// newer release than the local one, the local release's historic archives are tried in turn
// (a note on standard error for each), the one that succeeds remembered. Without `fallback` the
// newer release is only reported in `repo_year`.
FallbackRun run_with_archive_fallback(const std::optional<std::string>& repository, bool fallback,
                                      const RepositoryAttempt& attempt);

// Names that follow `marker` on the lines of `text` (up to `suffix` when given, else the
// trimmed rest), kept when they pass the package-name rule, each once, in order.
std::vector<std::string> collect_output_lines(std::string_view text, std::string_view marker,
                                              std::optional<std::string_view> suffix);

// Whether tool output reads like a network failure.
bool classify_network_failure(std::string_view text);

// The repository tlmgr is set to, or the CTAN redirector's when it says "ctan", says nothing or
// cannot be started.
std::string read_repository_or_ctan(const std::filesystem::path& tlmgr,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace quor
