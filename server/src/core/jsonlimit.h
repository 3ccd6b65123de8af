// A bound on the nesting of JSON that comes from outside the process: stored files that a user may
// have copied in by hand, and request bodies. Parsing is iterative, but serialising, copying and
// comparing a parsed value recurse once per level, so a value nested a hundred thousand levels
// deep overflows the stack the first time it is written out. Every reader of such JSON refuses
// text nested deeper than kMaxJsonNesting before a value is built from it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quor {

// Arrays and objects inside one another, the outermost one counting as the first level. No file
// or body of this service needs more than a handful.
inline constexpr std::size_t kMaxJsonNesting = 256;

// The offset of the first "[" or "{" in `text` that opens a level deeper than `limit`, or none.
// Brackets inside strings do not count. Meant for text about to be parsed: on text that is not
// JSON the answer may be anything, and the parser refuses such text anyway.
std::optional<std::size_t> json_too_deep_at(std::string_view text,
                                             std::size_t limit = kMaxJsonNesting);

// True when nothing in `text` is nested deeper than kMaxJsonNesting.
inline bool json_nesting_ok(std::string_view text) { return !json_too_deep_at(text).has_value(); }

// One JSON value with only white space around it, or none when the text is not JSON (invalid
// UTF-8 included) or nests deeper than kMaxJsonNesting.
std::optional<nlohmann::json> parse_json_bounded(std::string_view text);

}  // namespace quor
