// The one record of the running install: phase, counters, clocks, the install's temporary
// folder and the download figures; its lifecycle, the tlmgr output parser that feeds it, the
// cancel route and the progress reply.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

using Clock = std::chrono::steady_clock;

struct InstallProgress {
  std::string phase = "connect";  // "connect", "download", "install" or "finish"
  uint32_t index = 0;
  uint32_t total = 0;
  std::optional<std::string> package;
  std::optional<uint64_t> kb;
  std::optional<uint64_t> tlmgr_spent;  // seconds
  std::optional<uint64_t> estimate;     // seconds
  bool followup = false;
  bool cancellable = false;
  std::filesystem::path temp_dir;
  std::vector<std::string> package_list;
  Clock::time_point started_at;
  Clock::time_point phase_clock;
  std::optional<Clock::time_point> download_started;
  std::map<std::string, uint64_t> seen_sizes;
  std::optional<std::map<std::string, uint64_t>> expected_sizes;
  // The repository database copy the expected sizes were (or are being) worked out from: each
  // copy is read once per install, by one poll, whatever the number of pollers.
  std::optional<std::filesystem::path> sizes_source;
  // When tlmgr announced the package it installs (the file systems' coarse clock), and whether
  // it has been seen writing that package: until then the container is still on its way and the
  // install may be cancelled.
  struct timespec install_line_at {};
  bool writing = false;
};

// Whether the running install may be cancelled now: a cancellable tlmgr command in phase
// "connect" or "download", or in phase "install" while the package's container is still being
// downloaded (tlmgr announces a package before it fetches it). Call under the record's lock,
// as with_install_progress does.
bool install_cancellable_now(InstallProgress& p);

// Runs `change` on the record under its lock when an install is running; does nothing
// otherwise. `change` must be short: no child process, no waiting.
void with_install_progress(const std::function<void(InstallProgress&)>& change);

// Clears the cancel flag, removes a leftover temporary folder and puts a fresh record in place.
void begin_install(const std::vector<std::string>& names);

// Takes the record away and removes its temporary folder.
void end_install();

// Applies one line of tlmgr output: install lines, the prefetch line and finishing lines.
void parse_tlmgr_progress(std::string_view line);

// The line sink of tlmgr runs: each line of `text` through parse_tlmgr_progress.
void tlmgr_progress_sink(const std::string& text);

// POST /api/case/install/cancel.
Reply handle_case_install_cancel(AppState& state, Request& request);

// GET /api/case/install/progress.
Reply handle_case_install_progress(AppState& state, Request& request);

// What find_containers saw: bytes of containers per package, and a repository database copy.
struct ContainerScan {
  std::vector<std::pair<std::string, uint64_t>> entries;
  std::optional<std::filesystem::path> database;
};

ContainerScan find_containers(const std::filesystem::path& folder);

// Whether the option `name` is on in a package database text ("depend opt_<name>:1").
bool tlpdb_option(std::string_view text, std::string_view name, bool fallback);

}  // namespace quor
