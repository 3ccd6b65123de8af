/*
 * Keeps a stored queue of package and file names, each with a list of project ids, and turns it
 * into JSON and back. load_queue reads the file into a QueueStore, queue_add_missing changes one
 * of its maps in memory, and save_queue stamps the time and writes the whole store back. The file
 * and the HTTP reply share one serializer. No lock is taken here, so callers that share a store
 * must serialize their access.
 */
#include "core/queue.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/storeread.h"

namespace quor {

using json = nlohmann::json;

namespace {

using NameMap = std::map<std::string, std::vector<std::string>>;

// All or nothing: one value of the wrong type rejects the whole map. {"a":[],"b":["p"]} gives two
// names, since the entry is made before its ids are read, while {"a":"p"} gives nullopt.
std::optional<NameMap> read_name_map(const json& value) {
  if (!value.is_object()) return std::nullopt;
  NameMap names;
  for (const auto& [name, ids] : value.items()) {
    if (!ids.is_array()) return std::nullopt;
    std::vector<std::string>& list = names[name];
    for (const json& id : ids) {
      if (!id.is_string()) return std::nullopt;
      list.push_back(id.get<std::string>());
    }
  }
  return names;
}

// A field for which record_field returns null keeps its default; one that is present with the
// wrong shape rejects the whole queue.
std::optional<Queue> read_queue(const json& value) {
  if (!is_record(value, 3)) return std::nullopt;
  Queue queue;
  if (const json* packages = record_field(value, "packages", 0)) {
    std::optional<NameMap> names = read_name_map(*packages);
    if (!names) return std::nullopt;
    queue.packages = std::move(*names);
  }
  if (const json* files = record_field(value, "files", 1)) {
    std::optional<NameMap> names = read_name_map(*files);
    if (!names) return std::nullopt;
    queue.files = std::move(*names);
  }
  if (const json* updated = record_field(value, "updated", 2)) {
    // Refuses negative numbers and fractions, such as -1 or 1.5, before the conversion to
    // uint64_t.
    if (!updated->is_number_unsigned()) return std::nullopt;
    queue.updated = updated->get<uint64_t>();
  }
  return queue;
}

// The map iterates in sorted order and ordered_json keeps insertion order, so equal maps give the
// same text.
ordered_json name_map_json(const NameMap& names) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, ids] : names) out[name] = ids;
  return out;
}

}  // namespace

// When the file gives no valid queue the store starts empty, but it keeps its path, so a later
// save_queue knows where to write.
QueueStore load_queue(const std::filesystem::path& path) {
  QueueStore store{path, {}};
  if (std::optional<json> value = read_json_file(path)) {
    if (std::optional<Queue> queue = read_queue(*value)) store.queue = std::move(*queue);
  }
  return store;
}

// Returns whether the map changed. Without a project a new name is still stored, with an empty id
// list.
bool queue_add_missing(NameMap& map, const std::vector<std::string>& names,
                       const std::optional<std::string>& project) {
  constexpr size_t kMaxNames = 500;
  bool changed = false;
  for (const std::string& name : names) {
    auto it = map.find(name);
    if (it == map.end()) {
      // The limit counts distinct names in the map. With 499 stored and two new ones given, the
      // first is added and the second ends the call, returning true.
      if (map.size() >= kMaxNames) return changed;
      it = map.emplace(name, std::vector<std::string>{}).first;
      changed = true;
    }
    std::vector<std::string>& ids = it->second;
    // Keeps each id at most once per name, in the order of first addition.
    if (project && std::find(ids.begin(), ids.end(), *project) == ids.end()) {
      ids.push_back(*project);
      changed = true;
    }
  }
  return changed;
}

std::string queue_json(const Queue& queue, bool pretty) {
  ordered_json out = ordered_json::object();
  out["packages"] = name_map_json(queue.packages);
  out["files"] = name_map_json(queue.files);
  out["updated"] = queue.updated;
  return dump_json(out, pretty ? 2 : -1);
}

void save_queue(QueueStore& store) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge number;
  // 0 is stored instead.
  store.queue.updated = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
  std::error_code ec;
  std::filesystem::create_directories(store.path.parent_path(), ec);
  (void)write_bytes_atomic(store.path, queue_json(store.queue, true), "json.tmp");
}

Reply write_queue_reply(const Queue& queue) { return json_reply(200, queue_json(queue, false)); }

}  // namespace quor
