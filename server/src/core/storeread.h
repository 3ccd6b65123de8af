// Strict reading of the service's own JSON state files. The stores never fail to load: a file that
// cannot be used reads as its empty value, so these helpers answer none instead of an error.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quor {

// One JSON value with only white space around it, or none (also for text nested deeper than
// kMaxJsonNesting, core/jsonlimit.h). A key that one object names twice
// keeps a value of no JSON type (is_discarded), at any depth: a record reader that looks at the
// key refuses it as it refuses any wrong type, and one that ignores the key is not affected, so
// only a record's own keys count as duplicates. A reader that walks every entry of a map finds
// the mark too and refuses the map. Never dump the result without checking for these marks.
std::optional<nlohmann::json> parse_json_strict(std::string_view text);

// The whole file at `path` (read_file_bytes) through parse_json_strict; none when it cannot be
// read or parsed.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// Records are stored as objects, but an array holding the fields in declaration order reads the
// same. True when `value` is an object or an array of at most `field_count` elements.
bool is_record(const nlohmann::json& value, std::size_t field_count);

// The field `key` (object form) or element `index` (array form) of a record accepted by
// is_record; nullptr when absent. The pointer lives as long as `record`.
const nlohmann::json* record_field(const nlohmann::json& record, std::string_view key,
                                   std::size_t index);

}  // namespace quor
