#include "texlive/root.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>
#include <system_error>

#include "core/paths.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "texlive/sources.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// tlmgr is a Perl program that takes a second or more of processor time to start; on a machine
// loaded several times over its processors that becomes tens of seconds, and a run for an
// install or the command line must still give its answer.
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

// How the runs of one read went, for whether its answer may be remembered.
struct ReadNote {
  Clock::time_point deadline;
  bool unstarted = false;   // a tool could not be started
  bool unfinished = false;  // a tool did not end by itself: its deadline passed or it was cancelled
};

ReadNote long_read() { return ReadNote{Clock::now() + kTlmgrDeadline}; }

// Output of `program args...` run in the tool environment until the note's deadline, or none
// when it cannot start.
std::optional<std::string> tool_output(const fs::path& program, std::vector<std::string> args,
                                       ReadNote& note) {
  Result<RunOutput> run = run_tool(program, std::move(args), note.deadline);
  if (!run) note.unstarted = true;
  if (run && (run->timed_out || run->cancelled)) note.unfinished = true;
  if (!run) return std::nullopt;
  return std::move(run->output);
}

// TEXMFROOT as the TeX Live of `tlmgr_dir` reports it, canonical; none when it cannot be had.
std::optional<fs::path> texmfroot_from_kpsewhich(const fs::path& tlmgr_dir, ReadNote& note) {
  std::error_code ec;
  fs::path beside = tlmgr_dir / "kpsewhich";
  fs::path program = fs::is_regular_file(beside, ec) ? beside : fs::path("kpsewhich");
  std::optional<std::string> out = tool_output(program, {"-var-value=TEXMFROOT"}, note);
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

std::optional<fs::path> root_from_tlmgr(const fs::path& tlmgr, ReadNote& note) {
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
  return texmfroot_from_kpsewhich(folder, note);
}

std::optional<fs::path> root_read(ReadNote& note) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::nullopt;
  return root_from_tlmgr(*tlmgr, note);
}

std::optional<std::string> repository_read(ReadNote& note) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::nullopt;
  std::optional<std::string> out = tool_output(*tlmgr, {"option", "repository"}, note);
  if (!out) return std::nullopt;
  std::optional<std::string> repository = parse_repository_line(*out);
  if (repository && *repository == "ctan") return std::string(find_mirror_preset("ctan")->url);
  return repository;
}

std::optional<std::string> version_read(ReadNote& note) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return std::nullopt;
  std::optional<std::string> out = tool_output(*tlmgr, {"--version"}, note);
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

// One remembered fact. A caller that finds no fact for its installation starts a read of it on
// a thread of its own, under the caller's deadline; callers that come meanwhile for the same
// installation and generation share that read. Each caller waits for the read until its own
// deadline and then goes on without it. A read's answer is kept for later callers when it was
// read in the current generation and its tools started, even when they ran out of time: a
// tlmgr that hangs is asked again only once the TeX changes or the facts are forgotten.
template <class T>
class FactMemo {
 public:
  using Reader = T (*)(ReadNote&);

  explicit FactMemo(Reader read) : read_(read) {}

  struct Read {
    FactKey key;
    uint64_t generation;
    Clock::time_point deadline;  // of its tools
    bool done = false;
    T value{};
  };

  // The read that answers a caller with `key` now: the kept answer, the read running for it, or
  // a new read that must be begun (begin_read).
  struct Ask {
    std::shared_ptr<Read> read;
    bool joined = false;  // another caller began it
    bool begin = false;
  };

  Ask ask(const FactKey& key, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    uint64_t generation = g_facts_generation.load();
    auto current = [&](const std::shared_ptr<Read>& read) {
      return read && read->key == key && read->generation == generation;
    };
    if (current(kept_)) return Ask{kept_};
    if (current(running_)) return Ask{running_, true};
    running_ = std::make_shared<Read>(Read{key, generation, deadline});
    return Ask{running_, false, true};
  }

  // Reads on a thread of its own; the caller waits with await. The memo lives as long as the
  // program, so a thread still reading when the program ends touches nothing that is gone.
  void begin_read(const std::shared_ptr<Read>& read) {
    try {
      std::thread([this, read] { run(read); }).detach();
    } catch (...) {
      settle(read, T{}, false);
    }
  }

  // The read's answer once it is done, or none when `deadline` comes first.
  T await(const Ask& ask, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (ask.joined) ++g_fact_waiters;
    bool done = done_.wait_until(lock, deadline, [&] { return ask.read->done; });
    if (ask.joined) --g_fact_waiters;
    return done ? ask.read->value : T{};
  }

 private:
  void run(const std::shared_ptr<Read>& read) {
    ReadNote note{read->deadline};
    T value{};
    bool keep = false;
    try {
      value = read_(note);
      keep = !note.unstarted;
    } catch (...) {
      // Nothing is known, and nothing kept.
    }
    settle(read, std::move(value), keep);
  }

  void settle(const std::shared_ptr<Read>& read, T value, bool keep) {
    std::lock_guard lock(mutex_);
    read->value = std::move(value);
    read->done = true;
    if (running_ == read) running_.reset();
    if (keep && read->generation == g_facts_generation.load()) kept_ = read;
    done_.notify_all();
  }

  Reader read_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::shared_ptr<Read> running_;  // the latest read begun, until it is done
  std::shared_ptr<Read> kept_;     // the answer later callers are given
};

// Never destroyed: a read may still run on its thread while the program ends.
FactMemo<std::optional<fs::path>>& root_memo() {
  static auto* memo = new FactMemo<std::optional<fs::path>>(root_read);
  return *memo;
}
FactMemo<std::optional<std::string>>& version_memo() {
  static auto* memo = new FactMemo<std::optional<std::string>>(version_read);
  return *memo;
}
FactMemo<std::optional<std::string>>& repository_memo() {
  static auto* memo = new FactMemo<std::optional<std::string>>(repository_read);
  return *memo;
}

// One fact through its memo: asked, begun when needed, and awaited until `deadline`.
template <class T>
struct Asked {
  FactMemo<T>& memo;
  typename FactMemo<T>::Ask ask;
  Asked(FactMemo<T>& m, const FactKey& key, Clock::time_point deadline)
      : memo(m), ask(m.ask(key, deadline)) {
    if (ask.begin) memo.begin_read(ask.read);
  }
  T await(Clock::time_point deadline) { return memo.await(ask, deadline); }
};

Clock::time_point facts_deadline() { return Clock::now() + kTexLiveFactsWait; }

}  // namespace

std::optional<fs::path> find_texlive_root() {
  ReadNote note = long_read();
  return root_read(note);
}

std::optional<fs::path> texlive_root_from_tlmgr(const fs::path& tlmgr) {
  ReadNote note = long_read();
  return root_from_tlmgr(tlmgr, note);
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
  ReadNote note = long_read();
  return repository_read(note);
}

std::optional<std::string> read_texlive_version() {
  ReadNote note = long_read();
  return version_read(note);
}

TexLiveFacts known_texlive_facts(bool with_repository) {
  const FactKey key = current_fact_key();
  const Clock::time_point deadline = facts_deadline();
  Asked root(root_memo(), key, deadline);
  Asked version(version_memo(), key, deadline);
  std::optional<Asked<std::optional<std::string>>> repository;
  if (with_repository) repository.emplace(repository_memo(), key, deadline);
  TexLiveFacts facts;
  facts.root = root.await(deadline);
  facts.version = version.await(deadline);
  if (repository) facts.repository = repository->await(deadline);
  return facts;
}

std::optional<fs::path> known_texlive_root() {
  Clock::time_point deadline = facts_deadline();
  return Asked(root_memo(), current_fact_key(), deadline).await(deadline);
}

std::optional<std::string> known_texlive_version() {
  Clock::time_point deadline = facts_deadline();
  return Asked(version_memo(), current_fact_key(), deadline).await(deadline);
}

std::optional<std::string> known_tlmgr_repository() {
  Clock::time_point deadline = facts_deadline();
  return Asked(repository_memo(), current_fact_key(), deadline).await(deadline);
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
  ReadNote note = long_read();
  if (std::optional<std::string> version = version_read(note)) year = parse_year4(*version);
  std::lock_guard lock(g_year_mutex);
  if (!note.unstarted && !note.unfinished) g_year = year;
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
