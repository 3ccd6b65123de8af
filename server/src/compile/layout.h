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

// The items of a layout.json text: one array of entries, each an object with "kind" and "pt"
// (each once) and an optional "line" (other keys ignored), or an array [kind, pt, line]. A kind
// is its name or {"<name>": null}, pt any number, line null or an integer of 32 bits. Anything
// else makes the whole text unreadable (none), since a partial list would make old problems look
// new; so does nesting deeper than kMaxJsonNesting.
std::optional<std::vector<Layout>> read_layout_json(std::string_view text);

}  // namespace quor
