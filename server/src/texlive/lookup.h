// Which TeX Live package provides a file: the file-index cache, the TeX Live root's local file
// index, then tlmgr's search of the repository.
#pragma once

#include <filesystem>
#include <map>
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

// One item per name, in order (kind file, lookup found/absent/unknown). Adds what the local
// index and successful searches answer to `cache` and saves it when it gained entries. The
// caller holds the cache's lock for the whole call.
std::vector<MissingItem> lookup_file_packages(FileIndexCache& cache,
                                              const std::vector<std::string>& names,
                                              const std::optional<std::string>& repository,
                                              bool allow_fallback);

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
