// The missing-inputs step of a compile job: the detector's findings published as "case.missing"
// (first as found, then with the providing packages), and the files whose package stays unknown
// put into the install queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compile/compile.h"
#include "compile/joblog.h"
#include "core/build_reads.h"
#include "core/file_index.h"
#include "texlive/detect.h"
#include "texlive/lookup.h"
#include "texlive/records.h"

namespace quor {

struct AppState;

// The TeX log of a build that has ended (read_tex_log_lines), read within what is left of the
// build's deadline and read budget (`reads`). A read the deadline cut short ends the build as
// its time limit does: failed, timed out, the log ending with kTimeoutText (unless a limit or a
// cap had ended it already). A log longer than what is left of the budget is not read: the
// build stays as it was and its log ends with "\n" and tex_log_too_long_message.
TexLogLines read_build_tex_log(CompileResult& result, const std::filesystem::path& out,
                               std::string_view entry, BuildReads& reads);

// What a build says of a TeX log of `bytes` that it did not read: its missing files may not all
// be found.
std::string tex_log_too_long_message(uint64_t bytes);

// Adds to `report` a warning with tex_log_too_long_message when `tex_log` was too long to read.
void note_tex_log_too_long(IssueReport& report, const TexLogLines& tex_log);

// Appends copies of the detector's ready-made items.
void missing_items(std::vector<MissingItem>& list, const std::vector<MissingItem>& items);

// Publishes {"type":"case.missing","jobId","files","resolved"} with `list` followed by `items`.
void emit_missing_event(AppState& state, std::string_view project_id, std::string_view job_id,
                        const std::vector<MissingItem>& items, std::vector<MissingItem> list,
                        bool resolved);

// One item per name of `files` (looked up as packages, within `bounds`), then one per hint that
// the local file index places and kpsewhich does not find. Takes the cache's lock only to read
// and update the cache, never across a child process.
std::vector<MissingItem> resolve_missing(const MissingInputs& found, std::mutex& cache_mutex,
                                         FileIndexCache& cache,
                                         const std::optional<std::string>& repository,
                                         bool allow_fallback, const LookupBounds& bounds = {});

// The bounds of a compile job's lookup: at most this many names searched per job, all searches
// within one deadline, names whose search failed within the hour not searched again.
inline constexpr size_t kMaxSearchesPerJob = 20;
inline constexpr std::chrono::seconds kLookupStepTime{30};

// The whole step, run on the job's worker after its end events and after the job gave back its
// compile slot. `queue_unknown` is false for a
// read-only template preview, whose unknown files are reported but not queued.
void report_missing_inputs(AppState& state, std::string_view project_id, std::string_view job_id,
                           const MissingInputs& found, bool queue_unknown);

}  // namespace quor
