#include "core/queue.h"

#include <optional>

#include "core/storeread.h"

namespace quor {

using json = nlohmann::json;

namespace {

using NameMap = std::map<std::string, std::vector<std::string>>;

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
    if (!updated->is_number_unsigned()) return std::nullopt;
    queue.updated = updated->get<uint64_t>();
  }
  return queue;
}

}  // namespace

QueueStore load_queue(const std::filesystem::path& path) {
  QueueStore store{path, {}};
  if (std::optional<json> value = read_json_file(path)) {
    if (std::optional<Queue> queue = read_queue(*value)) store.queue = std::move(*queue);
  }
  return store;
}

}  // namespace quor
