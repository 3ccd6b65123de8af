// The missing-inputs step of a compile job: the detector's findings published as "case.missing"
// (first as found, then with the providing packages), and the files whose package stays unknown
// put into the install queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_index.h"
#include "texlive/lookup.h"
#include "texlive/records.h"

namespace quor {

struct AppState;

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
