/*
 * Finds which package provides a missing file and settles the queue with the answers. A name is
 * looked for in the cache first, then in the index file of the local installation, and last
 * through a tlmgr search, which is slow and bounded. Found and absent answers are saved in the
 * cache, while failed searches are only remembered for a while. Resolving the queue moves its
 * files over to the packages found for them. The cache and the queue each have their own mutex,
 * and neither is held while a search runs.
 */
#include "texlive/lookup.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "core/app_state.h"
#include "core/body.h"
#include "core/bodies.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/queue.h"
#include "core/settings.h"
#include "core/toolenv.h"
#include "tex/fontfile.h"
#include "texlive/progress.h"
#include "texlive/root.h"
#include "texlive/sources.h"
#include "texlive/tlmgr.h"
#include "texlive/tltext.h"
#include "texlive/tools.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kKpsewhichTime = std::chrono::seconds(10);

// Where the search output places `name`: the package whose block lists a run file of that name.
std::optional<std::string> placed_in(std::string_view output, std::string_view name) {
  // A name without a dot may stand for a .tex file, so "foo" is matched by a listed "foo" or
  // "foo.tex".
  bool bare = name.find('.') == std::string_view::npos;
  std::string with_tex = std::string(name) + ".tex";
  std::optional<std::string> current;
  for (std::string_view line : text_lines(output)) {
    if (line.starts_with("\t")) {
      std::string_view file = trim_ascii(line.substr(1));
      // Documentation and source files can share a base name with the wanted file, but they are
      // not what a TeX run loads.
      if (file.starts_with("texmf-dist/doc/") || file.starts_with("texmf-dist/source/")) continue;
      size_t slash = file.rfind('/');
      std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
      // A file line seen before any package head has no owner and is passed over. After
      // "amsmath:", a tabbed path ending in /amsmath.sty gives "amsmath" for the name amsmath.sty.
      if ((base == name || (bare && base == with_tex)) && current) return current;
      continue;
    }
    if (line.ends_with(":")) {
      std::string_view head = line.substr(0, line.size() - 1);
      // A line that ends in a colon but contains a space is a message, not a package head, and
      // leaves the current package unchanged.
      if (head.find(' ') == std::string_view::npos) current = std::string(head);
    }
  }
  return std::nullopt;
}

// Keeps two cases apart: ok without a package means the search worked and found no owner, while
// not ok means there is no answer at all.
struct SearchOutcome {
  bool ok = false;  // the search ran and exited with status 0 in time
  std::optional<std::string> package;
};

// The search of one name, falling back to the historic archive of the local release when the
// repository serves a newer one; every attempt shares the name's deadline.
SearchOutcome search_name(const std::string& pattern, const std::optional<std::string>& repository,
                          bool allow_fallback, std::string_view name, Clock::time_point deadline) {
  FallbackRun out = run_with_archive_fallback(
      repository, allow_fallback, [&](const std::optional<std::string>& target) {
        return run_limited(tlmgr_search_command(pattern, target), deadline);
      });
  if (out.start_error || !out.run.success) return {};
  return {true, placed_in(out.run.output, name)};
}

// Failed searches by repository and name, with the time they are forgotten.
struct FailedSearches {
  std::mutex mutex;
  std::map<std::pair<std::optional<std::string>, std::string>, Clock::time_point> until;
};

FailedSearches& failed_searches() {
  // One memory for the whole process, built on first use; the language makes that initialisation
  // thread-safe, and the mutex inside guards the rest.
  static FailedSearches memory;
  return memory;
}

void remember_failed_search(const std::optional<std::string>& repository, const std::string& name) {
  FailedSearches& memory = failed_searches();
  std::lock_guard lock(memory.mutex);
  Clock::time_point now = Clock::now();
  // Expired entries are swept out on each new failure, so the map does not keep growing with old
  // names. The read below only compares times and erases nothing.
  std::erase_if(memory.until, [&](const auto& entry) { return entry.second <= now; });
  memory.until[{repository, name}] = now + kFailedSearchMemory;
}

bool search_failed_recently(const std::optional<std::string>& repository, const std::string& name) {
  FailedSearches& memory = failed_searches();
  std::lock_guard lock(memory.mutex);
  auto found = memory.until.find({repository, name});
  return found != memory.until.end() && found->second > Clock::now();
}

}  // namespace

// Lets names whose search failed a moment ago be searched again at once, without waiting for their
// time to run out.
void forget_failed_searches() {
  FailedSearches& memory = failed_searches();
  std::lock_guard lock(memory.mutex);
  memory.until.clear();
}

// The slash and the dollar sign tie the pattern to a whole base name, so foo.sty does not match
// xfoo.sty. "foo.sty" becomes "/foo\.sty$", and "foo", having no dot, becomes "/foo(\.tex)?$".
std::string search_pattern(std::string_view name) {
  std::string escaped;
  for (char c : name) {
    if (c == '.' || c == '+') escaped += '\\';
    escaped += c;
  }
  if (name.find('.') != std::string_view::npos) return "/" + escaped + "$";
  return "/" + escaped + "(\\.tex)?$";
}

Command tlmgr_search_command(const std::string& pattern,
                             const std::optional<std::string>& repository) {
  std::optional<fs::path> tlmgr = find_tlmgr();
  Command command = tool_command(tlmgr ? *tlmgr : fs::path("tlmgr"));
  // tlmgr takes its general options ahead of the action, so the repository has to be added before
  // "search".
  if (repository) {
    command.args.push_back("--repository");
    command.args.push_back(*repository);
  }
  // The pattern comes from a file name of a log or a request: an operand after "--", never an
  // option.
  command.args.insert(command.args.end(), {"search", "--global", "--file", "--", pattern});
  return command;
}

std::optional<fs::path> local_file_index_path() {
  std::optional<fs::path> root = find_texlive_root();
  if (!root) return std::nullopt;
  fs::path index = *root / "tlpkg" / "quor-file-index.txt";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec)) return std::nullopt;
  return index;
}

std::optional<std::map<std::string, IndexHit>> search_local_file_index(
    const fs::path& index, const std::vector<std::string>& names) {
  std::optional<std::string> text = read_file_bytes(index);
  // An unreadable index counts as no index, not as one without hits. The caller depends on this:
  // with an index a failed search ends as Absent, without one as Unknown.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  std::map<std::string, std::vector<std::string>> keys;  // lower-case key → wanted names
  for (const std::string& name : names) {
    // Keys are lower-case and can serve several names: "Foo.sty" and "foo.sty" share one key, and
    // "Foo" is entered under both "foo" and "foo.tex".
    std::string lower = ascii_lower(name);
    keys[lower].push_back(name);
    if (name.find('.') == std::string::npos) keys[lower + ".tex"].push_back(name);
  }
  std::map<std::string, IndexHit> hits;
  for (std::string_view line : text_lines(*text)) {
    // Each line is a package name, a tab, and its file names separated by spaces; a line without a
    // tab is skipped.
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view package = line.substr(0, tab);
    std::string_view rest = line.substr(tab + 1);
    size_t start = 0;
    // The last piece sets end to the size and start to one past it, which ends the loop. For
    // "a.sty b.sty" start goes 0, 6, 12, and 12 exceeds the size 11. Doubled spaces give empty
    // pieces, which are skipped.
    while (start <= rest.size()) {
      size_t end = rest.find(' ', start);
      if (end == std::string_view::npos) end = rest.size();
      std::string_view file = rest.substr(start, end - start);
      start = end + 1;
      if (file.empty()) continue;
      auto key = keys.find(ascii_lower(file));
      if (key == keys.end()) continue;
      for (const std::string& wanted : key->second) {
        auto hit = hits.find(wanted);
        if (hit == hits.end()) {
          hits.emplace(wanted, IndexHit{std::string(package), std::string(file)});
        } else if (!iequals_ascii(hit->second.file, wanted) && iequals_ascii(file, wanted)) {
          // A file with the wanted name itself replaces an earlier .tex match: for "foo", a
          // "foo.tex" seen first gives way to a later "foo", never the other way round. Between
          // equal matches the first stays.
          hit->second = IndexHit{std::string(package), std::string(file)};
        }
      }
    }
  }
  return hits;
}

std::vector<std::string> kpsewhich_probe(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::optional<std::string> path = tool_search_path();
  // Without kpsewhich the result is empty, just as when nothing is found, so callers cannot tell
  // the two apart.
  if (!path || !find_in_path(*path, "kpsewhich")) return {};
  Command command = tool_command("kpsewhich");
  // File names come from logs and documents: operands after "--" only.
  command.args.push_back("--");
  command.args.insert(command.args.end(), names.begin(), names.end());
  Result<RunOutput> out = run_limited_unstopped(command, kKpsewhichTime);
  // Only a run that gave no output object is dropped. The exit status is not looked at, because
  // kpsewhich reports failure when even one name is missing while still printing the paths it did
  // find.
  if (!out) return {};
  return found_files(out->output);
}

std::vector<std::string> names_found_by_kpsewhich(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  for (const std::string& path : kpsewhich_probe(names)) {
    // The base name of the path found is returned, not the name asked for, so a name given without
    // an extension may come back with one.
    found.push_back(fs::path(path).filename().string());
  }
  return found;
}

std::vector<MissingItem> lookup_file_packages(std::mutex& cache_mutex, FileIndexCache& cache,
                                              const std::vector<std::string>& names,
                                              const std::optional<std::string>& repository,
                                              bool allow_fallback, const LookupBounds& bounds) {
  // What the cache knows, copied under its lock; everything after runs without it.
  std::map<std::string, std::optional<std::string>> known;
  std::vector<std::string> pending;
  {
    std::lock_guard lock(cache_mutex);
    for (const std::string& name : names) {
      auto cached = cache.entries.find(name);
      if (cached != cache.entries.end()) {
        // The cached value may be an empty optional; that is an answer too, meaning that no
        // package has the file.
        known.emplace(name, cached->second);
      } else {
        pending.push_back(name);
      }
    }
  }
  bool have_tlmgr = find_tlmgr().has_value();
  std::optional<std::map<std::string, IndexHit>> index;
  if (!pending.empty()) {
    if (std::optional<fs::path> path = local_file_index_path()) {
      // The index is read once for all pending names together, and not at all when the cache
      // answers everything.
      index = search_local_file_index(*path, pending);
    }
  }
  std::map<std::string, std::optional<std::string>> learnt;  // to add to the cache
  size_t searches = 0;
  std::vector<MissingItem> items;
  for (const std::string& name : names) {
    MissingItem item;
    item.file = name;
    item.kind = MissingKind::File;
    // The result for a search that fails: with an index at hand, the miss there is taken as
    // Absent; without one nothing is known. Neither goes into the cache, so a later call can ask
    // again.
    const LookupState failed = index ? LookupState::Absent : LookupState::Unknown;
    const std::optional<std::string>* answered = nullptr;
    if (auto it = known.find(name); it != known.end()) answered = &it->second;
    // Catches a name that occurs twice in the list: the second time it takes the answer learnt in
    // this very call instead of searching again.
    if (auto it = learnt.find(name); answered == nullptr && it != learnt.end()) {
      answered = &it->second;
    }
    if (answered != nullptr) {
      item.package = *answered;
      item.lookup = *answered ? LookupState::Found : LookupState::Absent;
    } else if (index && index->contains(name)) {
      item.package = index->at(name).package;
      item.lookup = LookupState::Found;
      learnt[name] = item.package;
    } else if (!have_tlmgr) {
      item.lookup = failed;
    } else if (bounds.skip_remembered_failures && search_failed_recently(repository, name)) {
      item.lookup = failed;
    } else if (searches >= bounds.max_searches ||
               (bounds.deadline && Clock::now() >= *bounds.deadline)) {
      // Not the failed state used above: this search was never tried, so the answer stays open
      // even with an index.
      item.lookup = LookupState::Unknown;
    } else {
      // Counted before the result is known, so failed searches use up the allowance too. With a
      // maximum of 2 and three names to search, the third ends as Unknown.
      ++searches;
      Clock::time_point deadline = Clock::now() + bounds.search_time;
      bool cut = false;
      // The overall deadline wins when it comes first: with 5 seconds left and 30 allowed per
      // search, the search gets 5 and is marked as cut.
      if (bounds.deadline && *bounds.deadline < deadline) {
        deadline = *bounds.deadline;
        cut = true;
      }
      SearchOutcome found =
          search_name(search_pattern(name), repository, allow_fallback, name, deadline);
      if (found.ok) {
        item.package = found.package;
        item.lookup = found.package ? LookupState::Found : LookupState::Absent;
        // An absent file is learnt as well, as an empty optional, and so is not searched again
        // while the cache holds it.
        learnt[name] = found.package;
      } else if (cut && Clock::now() >= deadline) {
        item.lookup = LookupState::Unknown;  // not given its own 30 seconds: asked again later
      } else {
        // Reached when the search had its full time or broke off before a shortened deadline; both
        // count as real failures.
        remember_failed_search(repository, name);
        item.lookup = failed;
      }
    }
    items.push_back(std::move(item));
  }
  if (!learnt.empty()) {
    // Taken a second time, as the lock was released during the searches. Only the learnt names are
    // written, so entries added by other threads meanwhile survive, and one save covers them all.
    std::lock_guard lock(cache_mutex);
    for (auto& [name, package] : learnt) cache.entries[name] = std::move(package);
    save_file_index_cache(cache);
  }
  return items;
}

DownloadSource current_download_source(AppState& state) {
  // Both values are read under one guard, so the repository and the fallback rule belong to the
  // same settings.
  SettingsGuard settings = lock_settings(state);
  DownloadSource source;
  source.repository = mirror_url(*settings);
  // A custom mirror is used as given, with no fallback to the historic archive.
  source.allow_fallback = settings->mirror != "custom";
  return source;
}

size_t resolve_queue_task(AppState& state, const std::optional<std::string>& repository,
                          bool allow_fallback) {
  std::vector<std::string> keys;
  {
    // Only the names are copied, and the lock is dropped before the searches, which can take long.
    std::lock_guard lock(state.queue_mutex);
    for (const auto& [name, ids] : state.queue.queue.files) keys.push_back(name);
  }
  if (keys.empty()) return 0;
  std::vector<MissingItem> items;
  items = lookup_file_packages(state.file_index_mutex, state.file_index, keys, repository,
                               allow_fallback);
  size_t settled = 0;
  bool changed = false;
  std::lock_guard lock(state.queue_mutex);
  Queue& queue = state.queue.queue;
  for (const MissingItem& item : items) {
    // Files with any other state stay queued and are asked for again at the next resolve.
    if (item.lookup != LookupState::Found && item.lookup != LookupState::Absent) continue;
    ++settled;
    // The queue was unlocked during the searches, so the file may have been removed since. It
    // still counts as settled, but there is nothing to move.
    auto it = queue.files.find(item.file);
    if (it == queue.files.end()) continue;
    // The ids are moved out first because erasing the entry destroys them.
    std::vector<std::string> ids = std::move(it->second);
    queue.files.erase(it);
    changed = true;
    // An absent file has already left the queue above and gets no package in exchange.
    if (item.lookup != LookupState::Found || !item.package) continue;
    std::vector<std::string>& list = queue.packages[*item.package];
    for (const std::string& id : ids) {
      // Keeps each project once: a package waiting for p1, joined by a file of p1 and p2, ends
      // with p1 and p2.
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
  }
  if (changed) save_queue(state.queue);
  // With three files queued and two answered this gives 1.
  return keys.size() - settled;
}

Reply handle_case_queue_resolve(AppState& state, Request&) {
  DownloadSource source = current_download_source(state);
  size_t unresolved = 0;
  try {
    unresolved = resolve_queue_task(state, source.repository, source.allow_fallback);
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
  // Locked only now because resolve_queue_task takes the same mutex itself. The queue can change
  // in between, so the one sent may be newer than the count beside it.
  std::lock_guard lock(state.queue_mutex);
  std::string queue = queue_json(state.queue.queue, false);
  return json_reply(200, "{\"queue\":" + queue + ",\"unresolved\":" + std::to_string(unresolved) + "}");
}

Reply handle_case_queue(AppState& state, Request&) {
  Queue copy;
  {
    std::lock_guard lock(state.queue_mutex);
    // Copied so that the reply is written without holding up other users of the queue.
    copy = state.queue.queue;
  }
  return write_queue_reply(copy);
}

Reply handle_case_queue_remove(AppState& state, Request& request) {
  BodyResult<QueueRemoveBody> body = parse_body<QueueRemoveBody>(request);
  if (!body) return std::move(body.rejection);
  std::lock_guard lock(state.queue_mutex);
  Queue& queue = state.queue.queue;
  size_t removed = 0;
  // Erasing a name that is not queued adds 0, so unknown names are ignored, and the queue is saved
  // only when something really went.
  for (const std::string& name : body.value->packages) removed += queue.packages.erase(name);
  for (const std::string& name : body.value->files) removed += queue.files.erase(name);
  if (removed > 0) save_queue(state.queue);
  return write_queue_reply(queue);
}

}  // namespace quor
