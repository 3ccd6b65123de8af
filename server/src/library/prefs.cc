/*
 * Stores each project's engine and entry in its own JSON file. The public functions take
 * prefs_mutex and then call the unlocked helpers, which check the id and do the file work. The
 * mutex is not recursive, so code that already holds it must call the helpers, never the public
 * functions.
 */
#include "library/prefs.h"

#include <cstdio>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/beneath.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/project.h"

namespace quor {

namespace {

namespace fs = std::filesystem;

// Serialises every read-modify-write of a preferences file in this process: without it an entry
// change and an engine change made at the same moment could each write back the other's old
// value.
std::mutex prefs_mutex;

// Appends the suffix to the text instead of replacing an extension, so "v1.2" gives "v1.2.json"
// and not "v1.json". Callers check the id first, since it is joined to the path as it stands.
fs::path prefs_file(const fs::path& projects, std::string_view id) {
  return projects / (std::string(id) + ".json");
}

ProjectPrefs read_unlocked(const fs::path& projects, std::string_view id) {
  if (!valid_project_id(id)) return {};
  auto bytes = read_file_bytes(prefs_file(projects, id));
  if (!bytes) return {};
  static constexpr std::string_view kKeys[] = {"engine", "entry"};
  auto value = parse_json_unique_keys(*bytes, kKeys);
  if (!value || !value->is_object()) return {};
  ProjectPrefs prefs;
  // Pairs each key with the field it fills. An absent or null key leaves that field empty, and
  // other keys are ignored.
  for (auto [key, field] : {std::pair{"engine", &prefs.engine}, std::pair{"entry", &prefs.entry}}) {
    auto it = value->find(key);
    if (it == value->end() || it->is_null()) continue;
    // One wrong type discards the whole file, even a field already read: {"engine":"a","entry":7}
    // yields neither value.
    if (!it->is_string()) return {};
    *field = it->get<std::string>();
  }
  return prefs;
}

std::error_code write_unlocked(const fs::path& projects, std::string_view id,
                               const ProjectPrefs& prefs) {
  if (!valid_project_id(id)) return std::make_error_code(std::errc::invalid_argument);
  fs::path file = prefs_file(projects, id);
  std::error_code ec;
  // Comes before the folder is created, so clearing preferences that were never stored leaves no
  // folder behind.
  if (!prefs.engine && !prefs.entry) {
    fs::remove(file, ec);  // a missing file is no error for remove
    return ec;
  }
  // The data folder's own folder and files: the user's alone whatever the umask.
  UniqueFd folder;
  if ((ec = make_private_folder(projects, folder))) return ec;
  // Built from the two fields alone, in insertion order: an unset field is left out instead of
  // written as null, and unknown keys of the earlier file are dropped.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (prefs.engine) object["engine"] = *prefs.engine;
  if (prefs.entry) object["entry"] = *prefs.entry;
  return write_bytes_atomic(file, dump_json(object, 2), "json.tmp", 0600);
}

}  // namespace

ProjectPrefs read_project_prefs(const fs::path& projects, std::string_view id) {
  std::lock_guard lock(prefs_mutex);
  return read_unlocked(projects, id);
}

std::error_code write_project_prefs(const fs::path& projects, std::string_view id,
                                    const ProjectPrefs& prefs) {
  std::lock_guard lock(prefs_mutex);
  return write_unlocked(projects, id, prefs);
}

std::error_code update_project_prefs(const fs::path& projects, std::string_view id,
                                     const std::function<void(ProjectPrefs&)>& change) {
  std::lock_guard lock(prefs_mutex);
  ProjectPrefs prefs = read_unlocked(projects, id);
  // Runs with prefs_mutex held, so the callback must not call back into these functions. A
  // malformed file arrives here as empty preferences and is then replaced by whatever the callback
  // sets.
  change(prefs);
  return write_unlocked(projects, id, prefs);
}

void set_project_engine(const fs::path& projects, std::string_view id, std::string_view engine) {
  auto ec = update_project_prefs(projects, id,
                                 [&](ProjectPrefs& prefs) { prefs.engine = std::string(engine); });
  if (ec) {
    // A string_view need not end in NUL, so the length is passed through "%.*s".
    std::fprintf(stderr, "[engine] 记录项目 %.*s 的引擎失败：%s\n", static_cast<int>(id.size()),
                 id.data(), ec.message().c_str());
  }
}

void move_project_prefs(const fs::path& projects, std::string_view old_id,
                        std::string_view new_id) {
  if (!valid_project_id(old_id) || !valid_project_id(new_id)) return;
  std::lock_guard lock(prefs_mutex);
  std::error_code ec;
  // The error_code overload keeps a missing source file from throwing; the result is dropped.
  fs::rename(prefs_file(projects, old_id), prefs_file(projects, new_id), ec);
}

}  // namespace quor
