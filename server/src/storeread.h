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

// One JSON value with only white space around it, or none. Unlike the library's own parser it
// refuses an object that names one key twice, at any depth, as a record reader must.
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
