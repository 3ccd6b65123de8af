/*
 * Tracks one running tlmgr install in a single record guarded by a mutex. begin_install creates
 * the record, tlmgr's output lines move it from phase to phase, and end_install drops it together
 * with its temporary folder. The progress reply joins the record with a scan of that folder,
 * comparing the container bytes seen with the sizes in the package database found there. A cancel
 * request only sets a flag; cancel_gate, asked later, judges from the record and the folder
 * whether it may take effect. The record can vanish whenever the lock is free, so code that takes
 * the lock checks for it first.
 */
#include "texlive/progress.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <fstream>

#include "core/cancel.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "texlive/root.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Not recursive: code that already holds it must call install_cancellable_now directly, since
// with_install_progress or cancel_gate would lock it a second time.
std::mutex g_progress_mutex;
std::optional<InstallProgress> g_progress;  // guarded by g_progress_mutex

// Rounds down to whole seconds. The early return keeps a negative difference from turning into a
// huge unsigned number.
uint64_t whole_seconds_since(Clock::time_point then, Clock::time_point now) {
  if (then >= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

// The gate run_limited consults once the cancel flag is set.
bool cancel_gate() {
  // Without a record the answer is no, so a flag left set after end_install has no effect.
  std::lock_guard lock(g_progress_mutex);
  return g_progress && install_cancellable_now(*g_progress);
}

// What tlmgr's temporary folders show of `package` after the install line: its decompressed
// container (tlmgr is about to write, or writing, the files), its container (still coming), or
// neither, with whether a folder made after the install line changed after it was made (the
// container came and went: tlmgr makes a fresh folder for each package it fetches). Without
// birth times that cannot be told, and `unsure` is set.
struct ContainerSight {
  bool tar = false;
  bool container = false;
  bool changed = false;
  bool unsure = false;
};

// Equality counts as "not before": the install line is stamped with a coarse clock, so a folder
// made in the same tick can carry the very same time.
bool not_before(const struct statx_timestamp& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= static_cast<uint32_t>(b.tv_nsec));
}

// Strict on purpose: a folder untouched since it was made has equal birth and change times and
// must not count as changed.
bool after(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// `dir` is the install's own temporary folder at `own` (made at its start, never a package's
// folder; only its entries tell), else a folder tlmgr made in it.
void look_for_container(int dir, const std::string& package, const struct timespec& since,
                        int depth, ContainerSight& sight, bool own = false) {
  struct statx self;
  if (!own) {
    if (::statx(dir, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME, &self) != 0 ||
        !(self.stx_mask & STATX_BTIME)) {
      // One folder without a birth time makes the whole sight unsure; the caller lets that matter
      // only when no container is in view.
      sight.unsure = true;
    } else if (not_before(self.stx_btime, since) && after(self.stx_mtime, self.stx_btime)) {
      sight.changed = true;
    }
  }
  // Opening "." again gives the listing a descriptor of its own. closedir closes that one, while
  // `dir` stays open and remains the caller's to close.
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listed), ::closedir);
  if (!listing) {
    ::close(listed);
    return;
  }
  while (dirent* e = ::readdir(listing.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == package + ".tar") sight.tar = true;
    if (name == package + ".tar.xz") sight.container = true;
    // Some file systems report no entry type, so unknown entries are tried too: O_DIRECTORY makes
    // the open fail on plain files, and O_NOFOLLOW keeps the walk from following a symbolic link.
    if (depth > 0 && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      int sub = ::openat(dirfd(listing.get()), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        // `own` falls back to false here, so every folder below the top one is judged by its
        // times.
        look_for_container(sub, package, since, depth - 1, sight);
        ::close(sub);
      }
    }
  }
}

std::optional<uint64_t> clock_value(std::string_view text) {
  uint64_t value = 0;
  size_t start = 0;
  while (true) {
    size_t end = text.find(':', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    std::optional<uint64_t> n = parse_unsigned(trim_ascii(part));
    if (!n) return std::nullopt;
    value = value * 60 + *n;
    if (end == std::string_view::npos) return value;
    start = end + 1;
  }
}

// Takes apart lines such as "[3/10, 00:05/1:02:03] install: amsmath [123k]": index and total, time
// spent and estimate, package, size. True means the line was recognised, even when no install is
// running, so the caller tries no other pattern. The record is touched only after the required
// parts have parsed.
bool parse_install_line(std::string_view line) {
  std::string_view t = trim_ascii(line);
  if (t.empty() || t.front() != '[') return false;
  size_t close = t.find("] ", 1);
  if (close == std::string_view::npos) return false;
  std::string_view b = t.substr(1, close - 1);
  std::string_view r = t.substr(close + 2);
  std::string_view s;
  if (r.starts_with("install: ")) {
    s = r.substr(9);
  } else if (r.starts_with("reinstall: ")) {
    s = r.substr(11);
  } else {
    return false;
  }
  size_t comma = b.find(", ");
  if (comma == std::string_view::npos) return false;
  std::string_view c = b.substr(0, comma);
  std::string_view d = b.substr(comma + 2);
  size_t slash_c = c.find('/');
  size_t slash_d = d.find('/');
  if (slash_c == std::string_view::npos || slash_d == std::string_view::npos) return false;
  std::optional<uint32_t> index = parse_unsigned32(trim_ascii(c.substr(0, slash_c)));
  std::optional<uint32_t> total = parse_unsigned32(trim_ascii(c.substr(slash_c + 1)));
  if (!index || !total) return false;
  std::string_view rest = trim_ascii(s);
  std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\v\f"));
  if (word.empty()) return false;
  std::optional<uint64_t> kb;
  // The size is optional and sits in the last bracket: from "amsmath [123k]" the text after "[" is
  // "123k]", and dropping its last two characters leaves 123. Without a "k]" ending the size stays
  // empty.
  if (size_t open = s.rfind('['); open != std::string_view::npos) {
    std::string_view after = s.substr(open + 1);
    size_t last = after.find_last_not_of(" \t\r\n\v\f");
    after = last == std::string_view::npos ? std::string_view{} : after.substr(0, last + 1);
    if (after.ends_with("k]")) kb = parse_unsigned(after.substr(0, after.size() - 2));
  }
  std::optional<uint64_t> spent = clock_value(d.substr(0, slash_d));
  std::optional<uint64_t> estimate = clock_value(d.substr(slash_d + 1));
  std::lock_guard lock(g_progress_mutex);
  if (!g_progress) return true;
  // Assigned even when empty, so that the previous package's size and times do not linger under
  // the new name.
  g_progress->kb = kb;
  g_progress->tlmgr_spent = spent;
  g_progress->estimate = estimate;
  g_progress->package = std::string(word);
  g_progress->phase = "install";
  g_progress->index = *index;
  g_progress->total = *total;
  // tlmgr prints the line before it fetches the container: the install stays cancellable until
  // the package's files are being written.
  g_progress->writing = false;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &g_progress->install_line_at);
  // The spent time is a reading taken at this moment; the progress reply adds the seconds that
  // pass from here.
  g_progress->phase_clock = Clock::now();
  return true;
}

// The marker may stand anywhere in the line. "prefetching 4 containers" yields a total of 4, and
// matching only the start of "container" accepts the singular as well.
bool parse_prefetch_line(std::string_view line) {
  constexpr std::string_view kMarker = "prefetching ";
  size_t at = line.find(kMarker);
  if (at == std::string_view::npos) return false;
  std::string_view a = line.substr(at + kMarker.size());
  size_t space = a.find(' ');
  if (space == std::string_view::npos || !a.substr(space + 1).starts_with("container")) {
    return false;
  }
  std::optional<uint32_t> count = parse_unsigned32(a.substr(0, space));
  if (!count) return false;
  std::lock_guard lock(g_progress_mutex);
  if (g_progress) {
    g_progress->phase = "download";
    g_progress->total = *count;
    g_progress->phase_clock = Clock::now();
  }
  return true;
}

}  // namespace

// Not a pure query: in the install phase it looks into the temporary folder and may set `writing`.
// That flag holds until the next install line, so the answer cannot swing back to yes for the same
// package once its files have been emptied away.
bool install_cancellable_now(InstallProgress& p) {
  if (!p.cancellable) return false;
  if (p.phase == "connect" || p.phase == "download") return true;
  if (p.phase != "install" || p.writing || !p.package || p.temp_dir.empty()) return false;
  int dir = ::open(p.temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A folder that cannot be opened gives no evidence, so the answer is no.
  if (dir < 0) return false;
  ContainerSight sight;
  look_for_container(dir, *p.package, p.install_line_at, 4, sight, true);
  ::close(dir);
  // Once decompressed, or gone after it came, the container is being written into the tree;
  // where that cannot be told the install is no longer cancelled.
  if (sight.tar || (!sight.container && (sight.changed || sight.unsure))) p.writing = true;
  return !p.writing;
}

// `change` runs with the mutex held, so it must not call anything that takes the mutex again, such
// as end_install or parse_tlmgr_progress.
void with_install_progress(const std::function<void(InstallProgress&)>& change) {
  std::lock_guard lock(g_progress_mutex);
  if (g_progress) change(*g_progress);
}

void begin_install(const std::vector<std::string>& names) {
  // Cleared first, so that a request meant for an earlier install does not carry over to this one.
  clear_install_cancel();
  Clock::time_point now = Clock::now();
  // Built before the lock is taken, so making the folder holds up no poller. If the folder cannot
  // be made, temp_dir stays empty and the install phase is then not cancellable.
  InstallProgress record;
  // A fresh private folder (mode 0700) with an unpredictable name: in the shared temporary
  // folder a name known in advance could be planted by another user.
  if (std::optional<fs::path> dir = make_private_temp_dir("quor-tlmgr-")) record.temp_dir = *dir;
  record.package_list = names;
  record.started_at = now;
  record.phase_clock = now;
  std::lock_guard lock(g_progress_mutex);
  g_progress = std::move(record);
  set_install_cancel_gate(&cancel_gate);
}

// Harmless when no install is running. Removal errors land in `ec` and are dropped, so the record
// goes away even if files remain.
void end_install() {
  std::lock_guard lock(g_progress_mutex);
  if (!g_progress) return;
  std::error_code ec;
  if (!g_progress->temp_dir.empty()) fs::remove_all(g_progress->temp_dir, ec);
  g_progress.reset();
}

// The first pattern that fits wins, and finishing lines are tried last. They turn `cancellable`
// off, and no later tlmgr line turns it on again.
void parse_tlmgr_progress(std::string_view line) {
  if (parse_install_line(line)) return;
  if (parse_prefetch_line(line)) return;
  if (line.starts_with("running ") || line.find("regenerating ") != std::string_view::npos) {
    std::lock_guard lock(g_progress_mutex);
    if (g_progress) {
      g_progress->cancellable = false;
      g_progress->phase = "finish";
      g_progress->phase_clock = Clock::now();
    }
  }
}

void tlmgr_progress_sink(const std::string& text) {
  for (std::string_view line : text_lines(text)) parse_tlmgr_progress(line);
}

// The check and the setting of the flag share one lock, so no tlmgr line can move the phase in
// between. Both refusals are 409; the code tells "nothing is running" from "too late".
Reply handle_case_install_cancel(AppState&, Request&) {
  std::lock_guard lock(g_progress_mutex);
  if (!g_progress) return respond_error(new_fail("case.notInstalling", "现在不能取消"), 409);
  if (install_cancellable_now(*g_progress)) {
    set_install_cancel();
    return json_reply(200, R"({"ok":true})");
  }
  return respond_error(new_fail("case.cancelTooLate", "现在不能取消"), 409);
}

ContainerScan find_containers(const fs::path& folder) {
  ContainerScan scan;
  std::function<void(const fs::path&, int)> visit = [&](const fs::path& dir, int depth) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      std::error_code sec;
      // symlink_status does not follow links, so a linked folder is not entered and a link counts
      // as zero bytes.
      fs::file_status st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        if (depth < 4) visit(it->path(), depth + 1);
        continue;
      }
      std::string name = it->path().filename().string();
      uint64_t size = fs::is_regular_file(st) ? it->file_size(sec) : 0;
      if (sec) size = 0;
      if (name.size() >= 7 && name.ends_with(".tar.xz")) {
        // Documentation and source containers count towards their package: foo.tar.xz with 100
        // bytes and foo.doc.tar.xz with 50 give one entry, foo with 150.
        std::string package = name.substr(0, name.size() - 7);
        while (package.ends_with(".doc")) package.resize(package.size() - 4);
        while (package.ends_with(".source")) package.resize(package.size() - 7);
        auto found = std::find_if(scan.entries.begin(), scan.entries.end(),
                                  [&](const auto& e) { return e.first == package; });
        if (found != scan.entries.end()) {
          found->second += size;
        } else {
          scan.entries.emplace_back(package, size);
        }
      } else if (!scan.database && size > 1048576) {
        // Only a regular file above 1 MiB gets this far, as other kinds have size 0 here. Five
        // bytes are enough to recognise the database, and the first match is kept.
        std::ifstream in(it->path(), std::ios::binary);
        char head[5];
        if (in.read(head, 5) && std::string_view(head, 5) == "name ") scan.database = it->path();
      }
    }
  };
  visit(folder, 0);
  return scan;
}

// The first matching line decides, and anything but "1" after the colon means off. The fallback
// applies only when no line names the option. The colon in the prefix stops a name from matching a
// longer one that begins with it.
bool tlpdb_option(std::string_view text, std::string_view name, bool fallback) {
  std::string prefix = "depend opt_" + std::string(name) + ":";
  for (std::string_view line : text_lines(text)) {
    if (line.starts_with(prefix)) return trim_ascii(line.substr(prefix.size())) == "1";
  }
  return fallback;
}

namespace {

// The installation's own options, from the first 200 lines of its package database.
std::string local_tlpdb_head() {
  // Any failure here ends in an empty text, in which case tlpdb_option answers with its fallbacks.
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return {};
  std::optional<fs::path> root = texlive_root_from_tlmgr(*tlmgr);
  if (!root) return {};
  std::ifstream in(*root / "tlpkg" / "texlive.tlpdb", std::ios::binary);
  std::string text;
  std::string line;
  for (int i = 0; i < 200 && std::getline(in, line); ++i) {
    if (i > 0) text += '\n';
    text += line;
  }
  return text;
}

// The container sizes of the package database file `database`, read line by line so that a
// large database costs a line's memory, not its size.
std::optional<std::map<std::string, uint64_t>> expected_sizes_of(const fs::path& database,
                                                                 bool docfiles, bool srcfiles) {
  std::ifstream in(database, std::ios::binary);
  if (!in) return std::nullopt;
  std::map<std::string, uint64_t> sizes;
  std::string current;
  std::string text;
  while (std::getline(in, text)) {
    // getline removes only the line feed, so a carriage return has to go separately.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::string_view line = text;
    if (line.size() < 5) continue;
    if (line.starts_with("name ")) {
      current = std::string(trim_ascii(line.substr(5)));
      continue;
    }
    if (line.size() < 14) continue;
    std::string_view value;
    if (line.starts_with("containersize ")) {
      value = line.substr(14);
    } else if (docfiles && line.size() >= 17 && line.starts_with("doccontainersize ")) {
      value = line.substr(17);
    } else if (srcfiles && line.size() >= 17 && line.starts_with("srccontainersize ")) {
      value = line.substr(17);
    } else {
      continue;
    }
    // Adds up the containers of the current package: 100 for the package, 50 for documentation and
    // 9 for sources give 150 when documentation is on and sources are off. An unreadable number is
    // passed over.
    if (std::optional<uint64_t> n = parse_unsigned(trim_ascii(value))) sizes[current] += *n;
  }
  // Reaching the end also sets the stream's fail state, so only bad() marks a real read error;
  // partial sums are then thrown away.
  if (in.bad()) return std::nullopt;
  return sizes;
}

}  // namespace

// Takes the lock in short stretches: to copy the folder path, to claim the database, and to build
// the reply. Scanning the folder and reading the database happen between them, so tlmgr's output
// and the cancel gate need not wait for that disk work.
Reply handle_case_install_progress(AppState&, Request&) {
  const std::string kNone = R"({"progress":null})";
  fs::path temp_dir;
  {
    std::lock_guard lock(g_progress_mutex);
    if (!g_progress) return json_reply(200, kNone);
    temp_dir = g_progress->temp_dir;
  }
  ContainerScan scan = find_containers(temp_dir);
  std::optional<std::map<std::string, uint64_t>> expected;
  bool parsing = false;
  if (scan.database) {
    // The first poll to find a database copy claims it; the others answer without sizes
    // meanwhile and never read it again.
    std::lock_guard lock(g_progress_mutex);
    // Recording the path before reading is the claim. It stays even if the read fails, so the same
    // path is not tried again during this install.
    if (g_progress && !g_progress->expected_sizes && g_progress->sizes_source != scan.database) {
      g_progress->sizes_source = scan.database;
      parsing = true;
    }
  }
  if (parsing) {
    std::string head = local_tlpdb_head();
    bool docfiles = tlpdb_option(head, "install_docfiles", true);
    bool srcfiles = tlpdb_option(head, "install_srcfiles", false);
    expected = expected_sizes_of(*scan.database, docfiles, srcfiles);
  }
  std::lock_guard lock(g_progress_mutex);
  // The install may have ended while the lock was free.
  if (!g_progress) return json_reply(200, kNone);
  InstallProgress& p = *g_progress;
  if (expected) p.expected_sizes = std::move(expected);
  for (const auto& [name, bytes] : scan.entries) {
    uint64_t& seen = p.seen_sizes[name];
    // Containers disappear once unpacked, so the largest size seen is kept and the total never
    // shrinks: with foo at 150 and bar at 7, deleting foo's 50-byte documentation container still
    // leaves 157.
    seen = std::max(seen, bytes);
    // A container for a package nobody asked for joins the list, so that its expected size counts
    // in `want` just as its bytes count in `got`.
    if (std::find(p.package_list.begin(), p.package_list.end(), name) == p.package_list.end()) {
      p.package_list.push_back(name);
    }
  }
  Clock::time_point now = Clock::now();
  uint64_t got = 0;
  for (const auto& [name, bytes] : p.seen_sizes) got += bytes;
  // Marks the first poll that saw any bytes, so the download time runs from then.
  if (got > 0 && !p.download_started) p.download_started = now;
  json want = nullptr;
  if (p.expected_sizes) {
    uint64_t sum = 0;
    bool any = false;
    for (const std::string& name : p.package_list) {
      auto it = p.expected_sizes->find(name);
      if (it == p.expected_sizes->end()) continue;
      sum += it->second;
      any = true;
    }
    // Stays null until a listed package has a known size, which keeps "unknown" apart from a real
    // sum.
    if (any) want = sum;
  }
  json spent = nullptr;
  if (p.tlmgr_spent) {
    // tlmgr's time moves only with its lines, so the seconds since the last one are added, capped
    // at the estimate: 5 spent plus 10 since gives 15, or 12 if the estimate is 12.
    uint64_t x = *p.tlmgr_spent + whole_seconds_since(p.phase_clock, now);
    spent = p.estimate ? std::min(x, *p.estimate) : x;
  }
  json progress = json::object();
  // This call may itself close the cancel window, since it looks into the folder and can set
  // `writing`; it relies on the lock held here.
  progress["cancellable"] = install_cancellable_now(p);
  progress["downloading"] = p.download_started ? whole_seconds_since(*p.download_started, now) : 0;
  progress["elapsed"] = whole_seconds_since(p.started_at, now);
  progress["estimate"] = p.estimate ? json(*p.estimate) : json(nullptr);
  progress["followup"] = p.followup;
  progress["got"] = got > 0 ? json(got) : json(nullptr);
  progress["index"] = p.index;
  progress["kb"] = p.kb ? json(*p.kb) : json(nullptr);
  progress["package"] = p.package ? json(*p.package) : json(nullptr);
  progress["phase"] = p.phase;
  progress["spent"] = spent;
  progress["total"] = p.total;
  progress["want"] = want;
  return json_reply(200, dump_json(json{{"progress", progress}}));
}

}  // namespace quor
