// The project registry: one shared Project per id for the life of the process, and the
// read-only guard that every writing route applies right after the lookup.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <system_error>

#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/fail.h"
#include "core/reply.h"

namespace quor {

namespace fs = std::filesystem;

struct AppState;
struct Job;  // one stored compile job; defined with the compile jobs

// The stored compile jobs of a project; the compile jobs keep at most five, dropping the oldest.
struct JobTable {
  std::map<std::string, std::shared_ptr<Job>> by_id;
  std::deque<std::string> order;  // job ids in the order they were stored
};

// Set and cleared by the build tasks; the project rename refuses while `running`.
struct BuildFlags {
  bool running = false;  // a build task works for this project
  bool rerun = false;    // another build was requested while one was running
  std::string job;       // id of the job under way; empty while none compiles
};

// One open project, shared between the registry, request handlers and build tasks. Obtained only
// through find_project; never copied, so all users see one job table and one pair of flags.
struct Project {
  Project() = default;
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;

  std::string id;      // as requested, with its "@" or "~" prefix
  fs::path root;       // canonical project folder
  fs::path build_dir;  // press folder joined with hash_path_hex(root); created when compiling
  std::mutex jobs_mutex;
  JobTable jobs;  // guarded by jobs_mutex
  std::mutex flags_mutex;
  BuildFlags flags;  // guarded by flags_mutex
  // Notified whenever a build task lets go of a job (clears `flags.job`), so that a request that
  // waited for a job's end answers only once the project no longer counts that job as under way.
  std::condition_variable flags_changed;
  bool preview = false;  // a read-only template preview ("~" id)
};

// The registry field of AppState. Lock order: `mutex` before the outside-folder list and before
// the library path's read lock, never the other way round.
struct ProjectRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Project>> by_id;
  // Every Project find_project handed out, by build folder, also after its entry left `by_id`:
  // a build task keeps its Project alive while it runs, so a later lookup finds the one under
  // way instead of emptying its build folder beside it. Guarded by `mutex`.
  std::multimap<fs::path, std::weak_ptr<Project>> by_build_dir;
};

// Whether `id` has the form of a project id: 1 to 255 bytes, not beginning with ".", without
// NUL, "/" or "\".
bool valid_project_id(std::string_view id);

// The shared Project of `id`, or null for every failure: a malformed id, an unknown outside
// folder, a folder that is missing, not a folder or cannot be resolved. The first lookup of an id
// in a process removes a library project's former `.quor/press` folder, empties the build folder
// (empty_build_folder: not while a compile in any process holds it) and caches the result; later
// lookups return the cached entry without touching the disk. A Project of the same id and folder
// that is still alive though its entry was dropped (a build task under way holds it) is
// registered again and returned instead, and a build folder that a live Project with a run under
// way uses is never emptied.
// Holds the registry lock throughout, taking the outside-folder list or the library path inside.
std::shared_ptr<Project> find_project(AppState& state, std::string_view id);

// The build folder of one compile, held for its length, or why it could not be.
struct HeldBuildFolder {
  HeldLock lock;                         // shared, on its lock file "locks/press-<name>"
  std::optional<FolderTrouble> failure;  // why the folder cannot be held
};

// The build folder `build_dir` held by one compile for its length: a shared lock on its lock file
// ("press-<name>" among the data folder's locks, core/data_locks.h), so that no process empties
// it meanwhile (empty_build_folder), then the folder made when missing. The folder of the
// build folders is private (make_private_folder) and neither it nor the build folder is reached
// through a link. The lock is waited for at most until `deadline` (the end of the compile's time
// limit); a failure names the folder or lock that stood in the way.
HeldBuildFolder hold_build_folder(const fs::path& build_dir, LockDeadline deadline);

// Removes the build folder `build_dir` with everything in it (never following a link), unless a
// compile in any process holds it (hold_build_folder): then it is left as it is. Nothing is
// removed through a link in place of the folder of the build folders.
void empty_build_folder(const fs::path& build_dir);

// 404 "project.notFound" "没有这个项目", the answer to a null find_project.
Fail project_not_found();

// The project's folder opened as the anchor of every operation on its files (core/beneath.h).
// The folder is never created: one that is gone since the lookup (renamed or deleted) gives
// project_not_found, so no write can bring an old project folder back.
Result<UniqueFd> open_project_root(const Project& project);

// The project registered under `id`, or null, and whether a compile of it runs (each flag read
// under its build-flag lock, released at once). A build task keeps the Project it was given, which
// need not be the registered entry (the entry may have been dropped and made again since, or the
// same folder may be open under another id), so every live Project is asked whose id is `id` or
// whose build folder is the entry's or `build_dir`. The caller holds `registry.mutex`.
std::pair<std::shared_ptr<Project>, bool> registered_project(
    ProjectRegistry& registry, const std::string& id,
    const std::optional<fs::path>& build_dir = std::nullopt);

// Whether the project is archived: never for a preview; for an "@" id the archived flag of its
// outside folder (false when unregistered); else whether `.quor-archived` in the root is a
// regular file (links followed).
bool is_archived(AppState& state, const Project& project);

// None when the project may be changed, else the finished 403 reply: "preview.readOnly" for a
// template preview, "project.archivedReadOnly" for an archived project.
std::optional<Reply> ensure_writable(AppState& state, const Project& project);

// The project's history folder: `history` joined with hash_path_hex(root). Creates nothing.
fs::path history_dir(const fs::path& history, const fs::path& root);

// The PDF name for an entry path: the stem of its last component followed by ".pdf", invalid
// UTF-8 replaced; "main.pdf" when the path has no last component of its own ("", "/", "..").
std::string pdf_name(std::string_view entry);

// The finished 404 reply "file.readFailed" "读取失败: <text>", param `detail` = the text.
Reply read_failed(std::string_view error_text);
Reply read_failed(const std::error_code& error);

}  // namespace quor
