/*
 * Measures bracket depth in one pass with a counter and no recursion, and lets the parser build a
 * value only from text that passes.
 */
#include "core/jsonlimit.h"

namespace quor {

std::optional<std::size_t> json_too_deep_at(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote or backslash included, is part of the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth is raised before the comparison, so with a limit of 3 "[[[[" returns offset 3.
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard above keeps a stray closing bracket from wrapping the unsigned depth around.
      --depth;
    }
  }
  return std::nullopt;
}

std::optional<nlohmann::json> parse_json_bounded(std::string_view text) {
  if (!json_nesting_ok(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                               /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace quor
