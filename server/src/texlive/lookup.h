// Which TeX Live package provides a file: the file-index cache, the TeX Live root's local file
// index, then tlmgr's search of the repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/file_index.h"
#include "core/reply.h"
#include "core/request.h"
#include "core/runner.h"
#include "texlive/records.h"

namespace quor {

struct AppState;

// How much searching one lookup may do.
struct LookupBounds {
  // Names searched with tlmgr at most; further names that need a search answer unknown without
  // one.
  size_t max_searches = SIZE_MAX;
  // One deadline for every search of the call; names left when it has passed answer unknown
  // without a search, and a search it cuts short is not remembered as failed.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Names whose search failed within the last hour answer as after a failed search, without
  // another one (failed searches are remembered either way).
  bool skip_remembered_failures = false;
  // The time the searches of one name (its fallback attempts included) may take together. Tests
  // of what a search finds give it room for a slow, busy machine.
  std::chrono::steady_clock::duration search_time = std::chrono::seconds(30);
};

// How long a failed search of a name (per repository) is remembered.
inline constexpr std::chrono::hours kFailedSearchMemory{1};

// One item per name, in order (kind file, lookup found/absent/unknown). Adds what the local
// index and successful searches answer to `cache` and saves it when it gained entries. Takes
// `cache_mutex` only to read and to update the cache, never across a search: concurrent lookups
// may search the same name, the later answer stays.
std::vector<MissingItem> lookup_file_packages(std::mutex& cache_mutex, FileIndexCache& cache,
                                              const std::vector<std::string>& names,
                                              const std::optional<std::string>& repository,
                                              bool allow_fallback,
                                              const LookupBounds& bounds = {});

// Forgets every remembered failed search (for tests).
void forget_failed_searches();

// tlpkg/quor-file-index.txt below the TeX Live root when it is a regular file.
std::optional<std::filesystem::path> local_file_index_path();

struct IndexHit {
  std::string package;
  std::string file;  // as the index spells it
};

// The hits of the index for the wanted names (ASCII case ignored; a bare name also matches its
// ".tex" file, an exact name beats that). None when the file cannot be read as UTF-8 text.
std::optional<std::map<std::string, IndexHit>> search_local_file_index(
    const std::filesystem::path& index, const std::vector<std::string>& names);

// The absolute paths kpsewhich prints for the names, in its order; empty on any trouble.
std::vector<std::string> kpsewhich_probe(const std::vector<std::string>& names);

// The final components of what kpsewhich_probe finds.
std::vector<std::string> names_found_by_kpsewhich(const std::vector<std::string>& names);

// tlmgr [--repository R] search --global --file -- P.
Command tlmgr_search_command(const std::string& pattern,
                             const std::optional<std::string>& repository);

// The tlmgr search pattern of a file name.
std::string search_pattern(std::string_view name);

// Resolves the queued file names; returns how many stayed unknown.
size_t resolve_queue_task(AppState& state, const std::optional<std::string>& repository,
                          bool allow_fallback);

// POST /api/case/queue/resolve.
Reply handle_case_queue_resolve(AppState& state, Request& request);

// GET /api/case/queue and POST /api/case/queue/remove.
Reply handle_case_queue(AppState& state, Request& request);
Reply handle_case_queue_remove(AppState& state, Request& request);

// The repository of the download source in force and whether the historic-archive fallback
// may be used (every source but a custom one).
struct DownloadSource {
  std::optional<std::string> repository;
  bool allow_fallback = true;
};
DownloadSource current_download_source(AppState& state);

}  // namespace quor
