// Layout items: the page, float and line overflows of a compile, which a change to the document
// can bring without any error. Stored after each successful compile as layout.json, so that a
// later compile can tell new layout problems from old ones.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/issue.h"

namespace quor {

enum class LayoutKind { PageOverflow, FloatTooLarge, LineOverflow };

struct Layout {
  LayoutKind kind = LayoutKind::LineOverflow;
  double pt = 0;                    // size in points, from the issue's pt
  std::optional<uint32_t> line;     // source line; only for LineOverflow
};

// The items of an issue list, in the order of their issues' first log lines: overfull hboxes
// wider than 30pt, overfull vboxes beyond 20pt while the output routine is active, and every
// float too large with a size. Errors and issues without pt give nothing.
std::vector<Layout> layout_items(const std::vector<Issue>& issues);

// The JSON name of a kind: "pageOverflow", "floatTooLarge" or "lineOverflow".
std::string_view layout_kind_name(LayoutKind kind);

// The layout.json text: a compact array of {"kind","pt","line"} objects in that key order, with
// null for an absent line or a pt that is not finite; "[]" for no items.
std::string layout_json(const std::vector<Layout>& items);

// The items of a layout.json text, each given as an object or as an array [kind, pt, line].
// None when the text is not such an array or nests deeper than kMaxJsonNesting; items that cannot be read make the whole text
// unreadable, since a partial list would make old problems look new.
std::optional<std::vector<Layout>> read_layout_json(std::string_view text);

}  // namespace quor
