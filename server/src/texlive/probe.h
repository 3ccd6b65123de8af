// Probes of download sources with curl: a reachability probe that times one tiny request, and a
// speed probe that fetches the first 512 KiB of the package database. A local tlnet folder is
// probed by looking for its package database. Every failure of one probe means unreachable.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

// A source to probe: its id and the address probed.
struct ProbeCandidate {
  std::string id;
  std::string url;
};

// The outcome of one speed probe; without `ms` the source is unreachable.
struct ProbeResult {
  std::optional<uint64_t> ms;    // time to the first byte (0 for a usable local folder)
  std::optional<uint64_t> kbps;  // transfer rate in KiB/s, when it could be measured
  std::string id;
  std::string url;  // as probed, trailing slashes kept
  bool operator==(const ProbeResult&) const = default;
};

// Milliseconds from just before a one-byte request for tlpkg/texlive.tlpdb.sha512 to its
// successful end, with curl's --max-time `limit_secs` and a deadline two seconds later; 0 for an
// address not beginning with "http" whose tlpkg/texlive.tlpdb is a regular file. None otherwise.
std::optional<uint64_t> probe_mirror(std::string_view address, uint64_t limit_secs);

// The candidate's id with probe_mirror of its address, limit 6 seconds.
std::pair<std::string, std::optional<uint64_t>> probe_preset_mirror(const ProbeCandidate& candidate);

// Runs probe_preset_mirror for every candidate, each on a thread of its own, all at once, and
// collects the answers by id; a thread that cannot start or ends abnormally adds nothing. Lasts
// about as long as the slowest probe.
std::map<std::string, std::optional<uint64_t>> probe_candidates(
    const std::vector<ProbeCandidate>& candidates);

// The speed probe of one candidate (limit 8 seconds, deadline 10).
ProbeResult measure_mirror_speed(const ProbeCandidate& candidate);

// Reads curl's write-out line ("QUOR <http code> <size> <starttransfer> <total>") of the speed
// probe into `ms` and `kbps` of `result`; leaves them unset when the line is missing, malformed,
// the code is outside 200..299 or nothing was downloaded.
void read_speed_writeout(std::string_view output, ProbeResult& result);

// Stable sort: usable local folders, then measured rates (fastest first), then first-byte times
// (quickest first), then the unreachable.
void sort_probe_results(std::vector<ProbeResult>& results);

// Whether the result is the source in use: same id, or same address with trailing "/" dropped.
bool probe_matches(std::string_view current_id, std::string_view current_url,
                   const ProbeResult& result);

// The value that "mirror use" stores for a result: its id, or its url when the id is "custom".
std::string probe_result_value(const ProbeResult& result);

// One line of the probe report, marked "（当前）" when probe_matches holds.
std::string format_probe_line(std::string_view current_id, std::string_view current_url,
                              const ProbeResult& result);

}  // namespace quor
