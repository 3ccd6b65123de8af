/*
 * Times download sources by running curl as a child process and turns the outcomes into sorted,
 * printable results. An address that passes is_network goes to curl; any other is taken as a
 * folder and tested on disk without curl. The reachability path runs one thread per candidate and
 * gathers plain milliseconds, while the speed path handles a single candidate and lets
 * read_speed_writeout parse the line curl prints. Failures become empty optionals, and sorting and
 * formatting rely on that to tell the cases apart.
 */
#include "texlive/probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/runner.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPresetLimitSecs = 6;
constexpr uint64_t kSpeedLimitSecs = 8;

bool is_network(std::string_view address) { return address.substr(0, 4) == "http"; }

// Returns a view into the caller's text, which must outlive it; a text of slashes alone becomes
// empty.
std::string_view drop_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool local_tlnet_usable(std::string_view folder) {
  // With the error_code overload a missing or unreadable path gives false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(fs::path(folder) / "tlpkg" / "texlive.tlpdb", ec);
}

std::optional<fs::path> find_curl() {
  std::optional<std::string> search = tool_search_path();
  if (!search) return std::nullopt;
  return find_in_path(*search, "curl");
}

// A non-negative double truncated into the unsigned 64-bit range.
uint64_t saturate(double value) {
  // Written as a negation so that NaN also ends as 0.
  if (!(value > 0)) return 0;
  // The literal rounds to 2^64 as a double; casting a value that large would be undefined
  // behaviour.
  if (value >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

}  // namespace

std::optional<uint64_t> probe_mirror(std::string_view address, uint64_t limit_secs) {
  if (!is_network(address)) {
    if (local_tlnet_usable(address)) return 0;
    return std::nullopt;
  }
  std::optional<fs::path> curl = find_curl();
  if (!curl) return std::nullopt;
  Command command = tool_command(*curl);
  // -f turns an HTTP error status into a failing exit, the sole sign of it here because the body
  // is discarded.
  command.args = {"-fsSL", "-o", "/dev/null", "-r", "0-0", "--max-time", std::to_string(limit_secs),
                  std::string(drop_trailing_slashes(address)) + "/tlpkg/texlive.tlpdb.sha512"};
  auto start = std::chrono::steady_clock::now();
  Result<RunOutput> run =
      run_limited(command, start + std::chrono::seconds(limit_secs) + std::chrono::seconds(2));
  if (!run || !run->success) return std::nullopt;
  // Wall time around the whole child process, so curl's start-up counts too.
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

std::pair<std::string, std::optional<uint64_t>> probe_preset_mirror(const ProbeCandidate& candidate) {
  return {candidate.id, probe_mirror(candidate.url, kPresetLimitSecs)};
}

std::map<std::string, std::optional<uint64_t>> probe_candidates(
    const std::vector<ProbeCandidate>& candidates) {
  std::vector<std::future<std::pair<std::string, std::optional<uint64_t>>>> probes;
  for (const ProbeCandidate& candidate : candidates) {
    try {
      // launch::async forces a thread; a deferred task would not run until get(), making the
      // probes sequential.
      probes.push_back(std::async(std::launch::async, probe_preset_mirror, candidate));
    } catch (const std::system_error&) {
      // A probe whose thread cannot start adds nothing.
    }
  }
  std::map<std::string, std::optional<uint64_t>> results;
  for (auto& probe : probes) {
    try {
      // get() waits for its probe and rethrows what it threw. With duplicate ids the later
      // candidate overwrites the earlier.
      auto [id, ms] = probe.get();
      results[id] = ms;
    } catch (const std::exception&) {
    }
  }
  return results;
}

void read_speed_writeout(std::string_view output, ProbeResult& result) {
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                               : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = end == std::string_view::npos ? output.size() : end + 1;
    // Other output is skipped; the first line with this prefix decides, since every path below
    // returns.
    if (line.size() < 5 || !line.starts_with("QUOR ")) continue;
    std::istringstream fields{std::string(line.substr(5))};
    fields.imbue(std::locale::classic());
    std::string code_text, size_text, first_text, total_text;
    if (!(fields >> code_text >> size_text >> first_text >> total_text)) return;
    std::string_view code_view = code_text;
    if (code_view.starts_with('+')) code_view.remove_prefix(1);
    if (code_view.empty() || code_view.find_first_not_of("0123456789") != std::string_view::npos) return;
    // More than six digits become 0, which the range check refuses; this also keeps stoull,
    // outside the try, from overflowing.
    uint64_t code = code_view.size() > 6 ? 0 : std::stoull(std::string(code_view));
    double size = 0, first = 0, total = 0;
    try {
      size_t used = 0;
      size = std::stod(size_text, &used);
      // Refuses trailing characters: "12ab" parses as 12 but uses two of four.
      if (used != size_text.size()) return;
      first = std::stod(first_text, &used);
      if (used != first_text.size()) return;
      total = std::stod(total_text, &used);
      if (used != total_text.size()) return;
    } catch (const std::exception&) {
      return;
    }
    if (code < 200 || code > 299 || !(size > 0)) return;
    result.ms = saturate(first * 1000.0);
    // Example: 524288 bytes, first byte at 0.25 s, end at 0.75 s give 250 ms and 512 / 0.5 = 1024
    // KiB/s. The 0.001 floor keeps a tiny interval from inflating the rate.
    if (total > first) result.kbps = saturate((size / 1024.0) / std::max(total - first, 0.001));
    return;
  }
}

ProbeResult measure_mirror_speed(const ProbeCandidate& candidate) {
  ProbeResult result{std::nullopt, std::nullopt, candidate.id, candidate.url};
  if (!is_network(candidate.url)) {
    if (local_tlnet_usable(candidate.url)) result.ms = 0;
    return result;
  }
  std::optional<fs::path> curl = find_curl();
  if (!curl) return result;
  Command command = tool_command(*curl);
  // No -f here, as the status code is read from the write-out. Its leading newline puts the QUOR
  // line on a line of its own.
  command.args = {"-sSL", "-o", "/dev/null", "-r", "0-524287", "--max-time",
                  std::to_string(kSpeedLimitSecs), "-w",
                  "\nQUOR %{http_code} %{size_download} %{time_starttransfer} %{time_total}\n",
                  std::string(drop_trailing_slashes(candidate.url)) + "/tlpkg/texlive.tlpdb"};
  Result<RunOutput> run = run_limited(
      command, std::chrono::steady_clock::now() + std::chrono::seconds(kSpeedLimitSecs + 2));
  // run->success is deliberately not required: a transfer cut short by --max-time still reports
  // the bytes it received.
  if (!run) return result;
  read_speed_writeout(run->output, result);
  return result;
}

void sort_probe_results(std::vector<ProbeResult>& results) {
  auto key = [](const ProbeResult& r) -> std::pair<int, uint64_t> {
    if (!r.ms) return {3, 0};
    // The complement reverses the order, so 2000 KiB/s sorts before 500.
    if (r.kbps) return {1, ~*r.kbps};
    if (!is_network(r.url)) return {0, 0};
    return {2, *r.ms};
  };
  std::stable_sort(results.begin(), results.end(),
                   [&](const ProbeResult& a, const ProbeResult& b) { return key(a) < key(b); });
}

bool probe_matches(std::string_view current_id, std::string_view current_url,
                   const ProbeResult& result) {
  if (result.id == current_id) return true;
  return drop_trailing_slashes(result.url) == drop_trailing_slashes(current_url);
}

std::string probe_result_value(const ProbeResult& result) {
  return result.id == "custom" ? result.url : result.id;
}

std::string format_probe_line(std::string_view current_id, std::string_view current_url,
                              const ProbeResult& result) {
  std::string head = result.id + (probe_matches(current_id, current_url, result) ? "（当前）" : "");
  // Must come first, because the branches below dereference ms.
  if (!result.ms) return head + "：不通，" + result.url;
  if (result.kbps) {
    return head + "：" + std::to_string(*result.kbps) + " KB/s，首字节 " + std::to_string(*result.ms) +
           " ms，" + result.url;
  }
  // Reached without a rate: a network source that answered but whose transfer time was not
  // measurable, as opposed to a local folder.
  if (is_network(result.url)) {
    return head + "：首字节 " + std::to_string(*result.ms) + " ms，速度没测出来，" + result.url;
  }
  return head + "：本机目录，可用，" + result.url;
}

}  // namespace quor
