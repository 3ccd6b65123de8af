#include "core/storeread.h"

#include <set>
#include <vector>

#include "core/jsonfile.h"
#include "core/jsonlimit.h"

namespace quor {

using json = nlohmann::json;

std::optional<json> parse_json_strict(std::string_view text) {
  if (!json_nesting_ok(text)) return std::nullopt;
  // Per object still open: the keys met so far and those met again. Nothing here knows which
  // keys a record names, so a repeated key is only marked; the reader that looks at it refuses it.
  struct OpenObject {
    std::set<std::string> keys;
    std::vector<std::string> repeated;
  };
  std::vector<OpenObject> open_objects;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty()) {
          OpenObject& open = open_objects.back();
          const std::string& key = parsed.get_ref<const std::string&>();
          if (!open.keys.insert(key).second) open.repeated.push_back(key);
        }
        break;
      case json::parse_event_t::object_end:
        // The parser only prunes discarded values among the direct children of the object that
        // encloses this one, so these marks stay in place.
        if (!open_objects.empty()) {
          for (const std::string& key : open_objects.back().repeated)
            parsed[key] = json(json::value_t::discarded);
          open_objects.pop_back();
        }
        break;
      default:
        break;
    }
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<json> read_json_file(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return parse_json_strict(*bytes);
}

bool is_record(const json& value, std::size_t field_count) {
  return value.is_object() || (value.is_array() && value.size() <= field_count);
}

const json* record_field(const json& record, std::string_view key, std::size_t index) {
  if (record.is_object()) {
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
  }
  if (record.is_array() && index < record.size()) return &record[index];
  return nullptr;
}

}  // namespace quor
