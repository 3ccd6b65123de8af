#include "texlive/root.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <system_error>

#include "core/paths.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "texlive/sources.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// tlmgr is a Perl program that takes a second or more of processor time to start; on a machine
// loaded several times over its processors that becomes tens of seconds, and such a run must
// still give its answer.
constexpr std::chrono::seconds kTlmgrDeadline{60};
constexpr std::string_view kVersionBanner = "TeX Live (https://tug.org/texlive) version ";
constexpr std::string_view kArchiveMain = "https://ftp.math.utah.edu/pub/tex/historic/systems/texlive";
constexpr std::string_view kArchiveCn =
    "https://mirrors.tuna.tsinghua.edu.cn/tex-historic-archive/systems/texlive";

// The year memo: absent = not worked out; present = worked out, with or without a year.
std::mutex g_year_mutex;
std::optional<std::optional<uint32_t>> g_year;

std::mutex g_archive_mutex;
RepositoryCache g_archive;

// Output of `program args...` run in the tool environment, or none when it cannot start.
// `settled` is set to false when the run could not start or did not end by itself (its deadline
// passed or it was cancelled): its answer may say nothing about the installation.
std::optional<std::string> tool_output(const fs::path& program, std::vector<std::string> args,
                                       bool& settled) {
  Result<RunOutput> run =
      run_tool(program, std::move(args), std::chrono::steady_clock::now() + kTlmgrDeadline);
  if (!run || run->timed_out || run->cancelled) settled = false;
  if (!run) return std::nullopt;
  return std::move(run->output);
}

// TEXMFROOT as the TeX Live of `tlmgr_dir` reports it, canonical; none when it cannot be had.
std::optional<fs::path> texmfroot_from_kpsewhich(const fs::path& tlmgr_dir, bool& settled) {
  std::error_code ec;
  fs::path beside = tlmgr_dir / "kpsewhich";
  fs::path program = fs::is_regular_file(beside, ec) ? beside : fs::path("kpsewhich");
  std::optional<std::string> out = tool_output(program, {"-var-value=TEXMFROOT"}, settled);
  if (!out) return std::nullopt;
  for (std::string_view line : text_lines(*out)) {
    std::string_view value = trim_white_space(line);
    if (value.empty()) continue;
    if (value.front() != '/') return std::nullopt;
    fs::path root = fs::canonical(fs::path(value), ec);
    if (ec) return std::nullopt;
    return root;
  }
  return std::nullopt;
}

std::optional<fs::path> root_from_tlmgr(const fs::path& tlmgr, bool& settled) {
  if (!tlmgr.has_parent_path()) return std::nullopt;
  std::error_code ec;
  fs::path folder = fs::canonical(tlmgr.parent_path(), ec);
  if (ec) return std::nullopt;
  fs::path up = folder;
  for (int i = 0; i < 2; ++i) {
    if (up == up.root_path() || !up.has_parent_path()) return std::nullopt;
    up = up.parent_path();
  }
  if (fs::is_directory(up / "texmf-dist", ec)) return up;
  // Two folders above tlmgr is no TeX Live root here: ask the TeX Live itself.
  return texmfroot_from_kpsewhich(folder, settled);
}

std::optional<fs::path> root_read(bool& settled) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::nullopt;
  return root_from_tlmgr(*tlmgr, settled);
}

std::optional<std::string> repository_read(bool& settled) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::nullopt;
  std::optional<std::string> out = tool_output(*tlmgr, {"option", "repository"}, settled);
  if (!out) return std::nullopt;
  std::optional<std::string> repository = parse_repository_line(*out);
  if (repository && *repository == "ctan") return std::string(find_mirror_preset("ctan")->url);
  return repository;
}

std::optional<std::string> version_read(bool& settled) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::nullopt;
  std::optional<std::string> out = tool_output(*tlmgr, {"--version"}, settled);
  if (!out) return std::nullopt;
  for (std::string_view line : text_lines(*out)) {
    size_t at = line.find(kVersionBanner);
    if (at == std::string_view::npos) continue;
    return std::string(trim_white_space(line.substr(at + kVersionBanner.size())));
  }
  return std::nullopt;
}

// Bumped by forget_texlive_facts: a fact read under an earlier value is not used again.
std::atomic<uint64_t> g_facts_generation{0};

// Which installation a fact belongs to: the tool search path and the tlmgr found on it.
struct FactKey {
  std::optional<std::string> search_path;
  std::optional<fs::path> tlmgr;
  bool operator==(const FactKey&) const = default;
};

FactKey current_fact_key() { return FactKey{tool_search_path(), find_tlmgr()}; }

std::atomic<size_t> g_fact_waiters{0};

// One remembered fact. A caller that finds no fact for its installation reads it, and callers
// that come meanwhile wait for that read and take its answer; only a settled answer read in the
// current generation is kept for later callers.
template <class T>
class FactMemo {
 public:
  T get(const std::function<T(bool&)>& read) {
    FactKey key = current_fact_key();
    std::unique_lock lock(mutex_);
    while (true) {
      if (kept_ && kept_->key == key && kept_->generation == g_facts_generation.load()) {
        return kept_->value;
      }
      if (!reading_) break;
      uint64_t seen = reads_;
      ++g_fact_waiters;
      done_.wait(lock, [&] { return reads_ != seen; });
      --g_fact_waiters;
      if (last_ && last_->key == key) return last_->value;
    }
    reading_ = true;
    uint64_t generation = g_facts_generation.load();
    lock.unlock();
    bool settled = true;
    T value;
    try {
      value = read(settled);
    } catch (...) {
      finish(std::nullopt, false);
      throw;
    }
    finish(Fact{key, generation, value}, settled);
    return value;
  }

 private:
  struct Fact {
    FactKey key;
    uint64_t generation;
    T value;
  };

  void finish(std::optional<Fact> fact, bool settled) {
    std::lock_guard lock(mutex_);
    reading_ = false;
    ++reads_;
    last_ = fact;
    if (fact && settled && fact->generation == g_facts_generation.load()) kept_ = fact;
    done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;
  bool reading_ = false;
  uint64_t reads_ = 0;
  std::optional<Fact> last_;  // the answer of the latest read, for the callers that waited
  std::optional<Fact> kept_;  // the settled answer later callers are given
};

FactMemo<std::optional<fs::path>> g_root_memo;
FactMemo<std::optional<std::string>> g_version_memo;
FactMemo<std::optional<std::string>> g_repository_memo;

}  // namespace

std::optional<fs::path> find_texlive_root() {
  bool settled = true;
  return root_read(settled);
}

std::optional<fs::path> texlive_root_from_tlmgr(const fs::path& tlmgr) {
  bool settled = true;
  return root_from_tlmgr(tlmgr, settled);
}

std::optional<std::string> parse_repository_line(std::string_view output) {
  constexpr std::string_view kMarker = "(repository): ";
  for (std::string_view line : text_lines(output)) {
    size_t at = line.find(kMarker);
    if (at == std::string_view::npos) continue;
    std::string_view value = trim_white_space(line.substr(at + kMarker.size()));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> read_tlmgr_repository() {
  bool settled = true;
  return repository_read(settled);
}

std::optional<std::string> read_texlive_version() {
  bool settled = true;
  return version_read(settled);
}

std::optional<fs::path> known_texlive_root() { return g_root_memo.get(root_read); }

std::optional<std::string> known_texlive_version() { return g_version_memo.get(version_read); }

std::optional<std::string> known_tlmgr_repository() {
  return g_repository_memo.get(repository_read);
}

void forget_texlive_facts() { ++g_facts_generation; }

size_t texlive_fact_waiters() { return g_fact_waiters.load(); }

std::optional<uint32_t> parse_year4(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  uint32_t year = 0;
  for (size_t i = 0; i < 4; ++i) {
    char c = text[i];
    if (i == 0 && c == '+') continue;
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + static_cast<uint32_t>(c - '0');
  }
  return year;
}

std::optional<uint32_t> local_texlive_year() {
  {
    std::lock_guard lock(g_year_mutex);
    if (g_year) return *g_year;
  }
  std::optional<uint32_t> year;
  bool settled = true;
  if (std::optional<std::string> version = version_read(settled)) year = parse_year4(*version);
  std::lock_guard lock(g_year_mutex);
  if (settled) g_year = year;
  return year;
}

std::optional<uint32_t> parse_repository_mismatch(std::string_view output, uint32_t local_year) {
  auto newer = [&](std::optional<uint32_t> remote) -> std::optional<uint32_t> {
    if (remote && *remote > local_year) return remote;
    return std::nullopt;
  };
  constexpr std::string_view kOlder = "is older than remote repository (";
  if (size_t at = output.find(kOlder); at != std::string_view::npos) {
    return newer(parse_year4(output.substr(at + kOlder.size())));
  }
  if (output.find("are not compatible:") != std::string_view::npos) {
    constexpr std::string_view kRepo = "repository: ";
    for (std::string_view line : text_lines(output)) {
      std::string_view t = trim_white_space(line);
      if (!t.starts_with(kRepo)) continue;
      if (std::optional<uint32_t> year = parse_year4(t.substr(kRepo.size()))) return newer(year);
    }
    return std::nullopt;
  }
  if (output.find("do not include the version of the local installation") !=
      std::string_view::npos) {
    size_t dash = output.find("--");
    if (dash == std::string_view::npos || dash < 4) return std::nullopt;
    return newer(parse_year4(output.substr(dash - 4, 4)));
  }
  return std::nullopt;
}

bool is_cn_preset_mirror(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  for (const MirrorPreset& preset : mirror_presets()) {
    if (preset.region == "cn" && preset.url == address) return true;
  }
  return false;
}

std::vector<std::string> archive_repositories(uint32_t year, bool cn_first) {
  std::string year_text = std::to_string(year);
  if (const char* raw = std::getenv("QUOR_TL_ARCHIVE"); raw && is_valid_utf8(raw)) {
    std::string_view trimmed = trim_white_space(raw);
    if (!trimmed.empty()) {
      std::string out(trimmed);
      constexpr std::string_view kYear = "{year}";
      for (size_t at = out.find(kYear); at != std::string::npos;
           at = out.find(kYear, at + year_text.size())) {
        out.replace(at, kYear.size(), year_text);
      }
      return {out};
    }
  }
  std::string main = std::string(kArchiveMain) + "/" + year_text + "/tlnet-final";
  std::string cn = std::string(kArchiveCn) + "/" + year_text + "/tlnet-final";
  if (cn_first) return {cn, main};
  return {main, cn};
}

LockedRepositoryCache lock_repository_cache() {
  return LockedRepositoryCache{std::unique_lock(g_archive_mutex), &g_archive};
}

std::optional<std::string> cached_repository() {
  std::lock_guard lock(g_archive_mutex);
  if (!g_archive.pair) return std::nullopt;
  return g_archive.pair->second;
}

void forget_tlmgr_caches() {
  forget_texlive_facts();
  {
    std::lock_guard lock(g_year_mutex);
    g_year.reset();
  }
  std::lock_guard lock(g_archive_mutex);
  g_archive.pair.reset();
}

}  // namespace quor
