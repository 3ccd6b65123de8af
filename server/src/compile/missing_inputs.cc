/*
 * Finishes the missing-file side of a compile: it reads the build's TeX log within the remaining
 * budget, then publishes what the build lacked and which packages provide it. A log that was cut
 * short or skipped changes the build result or its text, and a skipped one can also become a
 * warning in the issue report. Missing names are announced as pending, looked up, and announced
 * again with the outcome, after any that stay unknown have gone into the install queue. The file
 * index cache and the queue are shared through the application state, each under its own mutex.
 */
#include "compile/missing_inputs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "core/app_state.h"
#include "core/events.h"
#include "core/queue.h"
#include "texlive/lookup.h"
#include "texlive/tltext.h"

namespace quor {

using json = nlohmann::json;

TexLogLines read_build_tex_log(CompileResult& result, const std::filesystem::path& out,
                               std::string_view entry, BuildReads& reads) {
  TexLogLines tex_log = read_tex_log_lines(out, entry, reads);
  // Late only becomes a timeout when nothing else has ended the build, so an earlier timeout,
  // limit or failure keeps its own cause and text.
  if (tex_log.read == BuildReads::Read::Late && !result.timed_out && !result.limit &&
      !result.failure) {
    result.ok = false;
    result.timed_out = true;
    result.log += kTimeoutText;
  } else if (tex_log.read == BuildReads::Read::Spent) {
    // `ok` is left alone here: an unread log makes the list of missing files uncertain, not the
    // build a failure.
    result.log += "\n" + tex_log_too_long_message(tex_log.bytes);
  }
  return tex_log;
}

std::string tex_log_too_long_message(uint64_t bytes) {
  // The shift gives whole mebibytes rounded down: 5767168 bytes (5.5 MiB) shows as 5, and anything
  // under 1048576 shows as 0.
  return "TeX 日志过长（" + std::to_string(bytes >> 20) +
         " MB），超出一次编译能读的量，没有读它：缺少的文件可能没有全部找出。";
}

void note_tex_log_too_long(IssueReport& report, const TexLogLines& tex_log) {
  if (tex_log.read != BuildReads::Read::Spent) return;
  Issue issue;
  issue.level = IssueLevel::Warning;
  issue.kind = IssueKind::Other;
  issue.message = tex_log_too_long_message(tex_log.bytes);
  // Sixteen hex digits of a 64-bit hash plus the terminating NUL.
  char hex[17];
  // The hash takes the issue itself, so level, kind and message are filled in before this call and
  // the id after it.
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(issue_key_hash(issue)));
  issue.id = std::string(hex) + "-0";
  // After the other warnings, before the boxes.
  auto boxes = std::find_if(report.issues.begin(), report.issues.end(),
                            [](const Issue& i) { return i.level == IssueLevel::Box; });
  // With no box in the list, find_if returns the end and the warning is appended. The counter
  // below must grow with the list.
  report.issues.insert(boxes, std::move(issue));
  ++report.warnings;
}

void missing_items(std::vector<MissingItem>& list, const std::vector<MissingItem>& items) {
  list.insert(list.end(), items.begin(), items.end());
}

void emit_missing_event(AppState& state, std::string_view project_id, std::string_view job_id,
                        const std::vector<MissingItem>& items, std::vector<MissingItem> list,
                        bool resolved) {
  missing_items(list, items);
  json files = json::array();
  for (const MissingItem& item : list) files.push_back(missing_item_json(item));
  emit_event(state, project_id,
             json{{"type", "case.missing"}, {"jobId", job_id}, {"files", files},
                  {"resolved", resolved}});
}

std::vector<MissingItem> resolve_missing(const MissingInputs& found, std::mutex& cache_mutex,
                                         FileIndexCache& cache,
                                         const std::optional<std::string>& repository,
                                         bool allow_fallback, const LookupBounds& bounds) {
  std::vector<MissingItem> result;
  if (!found.files.empty()) {
    result = lookup_file_packages(cache_mutex, cache, found.files, repository, allow_fallback,
                                  bounds);
  }
  // Hints only add to the result, so each early return from here on hands back the package lookups
  // already made.
  if (found.hints.empty()) return result;
  std::optional<std::filesystem::path> index = local_file_index_path();
  if (!index) return result;
  std::optional<std::map<std::string, IndexHit>> hits = search_local_file_index(*index, found.hints);
  if (!hits || hits->empty()) return result;
  std::vector<std::string> names;
  for (const auto& [name, hit] : *hits) names.push_back(name);
  // All indexed names go to kpsewhich in one call, before the cache lock is taken.
  std::vector<std::string> installed = names_found_by_kpsewhich(names);
  std::vector<std::string> added;
  for (const auto& [name, hit] : *hits) {
    // Installed names are compared without regard to ASCII case, so a file kpsewhich reports in
    // another case still counts as installed.
    bool is_installed = std::any_of(installed.begin(), installed.end(),
                                    [&](const std::string& f) { return iequals_ascii(f, name); });
    if (is_installed || std::find(added.begin(), added.end(), name) != added.end()) continue;
    added.push_back(name);
    MissingItem item;
    item.file = name;
    item.package = hit.package;
    item.kind = MissingKind::File;
    item.lookup = LookupState::Found;
    result.push_back(std::move(item));
  }
  if (!added.empty()) {
    // The lock covers both the new entries and the save, so the cache written out matches the one
    // in memory. `at` cannot throw, since `added` holds only keys of `hits`.
    std::lock_guard lock(cache_mutex);
    for (const std::string& name : added) cache.entries[name] = hits->at(name).package;
    save_file_index_cache(cache);
  }
  return result;
}

void report_missing_inputs(AppState& state, std::string_view project_id, std::string_view job_id,
                           const MissingInputs& found, bool queue_unknown) {
  if (found.files.empty() && found.hints.empty() && found.items.empty()) return;
  if (!found.files.empty()) {
    // The pending list goes out before the lookup, which may take a while. Findings without file
    // names skip this event and get only the resolved one.
    std::vector<MissingItem> pending;
    for (const std::string& name : found.files) {
      MissingItem item;
      item.file = name;
      item.kind = MissingKind::File;
      item.lookup = LookupState::Pending;
      pending.push_back(std::move(item));
    }
    emit_missing_event(state, project_id, job_id, found.items, std::move(pending), false);
  }
  DownloadSource source = current_download_source(state);
  // The deadline is fixed once, here, so the names share the 30 seconds instead of getting 30
  // each.
  LookupBounds bounds{.max_searches = kMaxSearchesPerJob,
                      .deadline = std::chrono::steady_clock::now() + kLookupStepTime,
                      .skip_remembered_failures = true};
  std::vector<MissingItem> resolved = resolve_missing(found, state.file_index_mutex,
                                                      state.file_index, source.repository,
                                                      source.allow_fallback, bounds);
  std::vector<std::string> unknown;
  for (const MissingItem& item : resolved) {
    // Only Unknown is queued; a file looked up as Found or Absent already has its answer.
    if (item.kind == MissingKind::File && item.lookup == LookupState::Unknown) {
      unknown.push_back(item.file);
    }
  }
  if (!unknown.empty() && queue_unknown) {
    std::lock_guard lock(state.queue_mutex);
    // The queue is saved only when the add reports a change, and under the same lock.
    if (queue_add_missing(state.queue.queue.files, unknown, std::string(project_id))) {
      save_queue(state.queue);
    }
  }
  // Hints alone that resolve to nothing send no event. `resolved` is moved from here, so the
  // unknown names had to be copied out earlier.
  if (!resolved.empty() || !found.items.empty()) {
    emit_missing_event(state, project_id, job_id, found.items, std::move(resolved), true);
  }
}

}  // namespace quor
