/*
 * Parses JSON text while watching for repeated keys, and reads record fields by name or by
 * position. A caller loads a file with read_json_file, tests the shape with is_record, then
 * fetches fields with record_field.
 */
#include "storeread.h"

#include <set>
#include <vector>

#include "jsonfile.h"

namespace quor {

using json = nlohmann::json;

std::optional<json> parse_json_strict(std::string_view text) {
  // One set of keys per object still open; a key already in the innermost set is a duplicate.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // In {"a":1,"a":2} the second insert of "a" fails and sets the flag; {"a":{"a":1}} passes,
        // since the inner object has its own set.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second)
          duplicate = true;
        break;
      default:
        break;
    }
    // True keeps the value; a duplicate is judged after the parse.
    return true;
  };
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

std::optional<json> read_json_file(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return parse_json_strict(*bytes);
}

bool is_record(const json& value, std::size_t field_count) {
  // A short array passes: with three fields, [1,2] is a record whose index 2 reads as nullptr.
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
