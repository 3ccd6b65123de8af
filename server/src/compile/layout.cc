/*
 * Picks the layout problems worth remembering out of a compile's issues and converts them to and
 * from JSON text. layout_items filters the issues by kind and size and puts them in log order, and
 * layout_json writes the result as an array of objects. read_layout_json goes the other way and is
 * strict: one unacceptable item refuses the whole text. Both directions take the kind names from
 * layout_kind_name, so what is written can be matched again on reading.
 */
#include "compile/layout.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/jsonlimit.h"
#include "core/storeread.h"

namespace quor {

namespace {

// Both limits are exclusive: a line that is exactly 30 pt too wide is not kept.
constexpr double kLineOverflowPt = 30.0;
constexpr double kPageOverflowPt = 20.0;

// A new kind must be added to this list as well as to layout_kind_name, or it would be written but
// refused on reading.
std::optional<LayoutKind> kind_from_name(std::string_view name) {
  for (auto kind : {LayoutKind::PageOverflow, LayoutKind::FloatTooLarge, LayoutKind::LineOverflow}) {
    if (layout_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

// A kind is its name, or an object holding that one name with the value null.
std::optional<LayoutKind> read_kind(const json& kind) {
  if (kind.is_string()) return kind_from_name(kind.get_ref<const std::string&>());
  if (kind.is_object() && kind.size() == 1 && kind.begin().value().is_null()) {
    return kind_from_name(kind.begin().key());
  }
  return std::nullopt;
}

// `line` is null for none; a repeated key (parse_json_strict's mark) or any other value refuses
// the item.
std::optional<Layout> read_item(const json& kind, const json& pt, const json& line) {
  std::optional<LayoutKind> k = read_kind(kind);
  // Only a non-negative integer passes as a line: 12 does, while -1 and 12.0 are refused. A pt of
  // null, as written for a value that is not finite, is refused too.
  if (!k || !pt.is_number() || !(line.is_null() || line.is_number_unsigned())) {
    return std::nullopt;
  }
  Layout item;
  item.kind = *k;
  item.pt = pt.get<double>();
  if (line.is_number_unsigned()) {
    auto value = line.get<uint64_t>();
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    item.line = static_cast<uint32_t>(value);
  }
  return item;
}

}  // namespace

std::string_view layout_kind_name(LayoutKind kind) {
  switch (kind) {
    case LayoutKind::PageOverflow:
      return "pageOverflow";
    case LayoutKind::FloatTooLarge:
      return "floatTooLarge";
    case LayoutKind::LineOverflow:
      return "lineOverflow";
  }
  // Reached only by a value outside the enumerators.
  return "lineOverflow";
}

std::vector<Layout> layout_items(const std::vector<Issue>& issues) {
  std::vector<std::pair<uint32_t, Layout>> keyed;
  for (const auto& issue : issues) {
    // Errors are not layout items, and an issue without a measured size has nothing to compare.
    if (issue.level == IssueLevel::Error || !issue.pt) continue;
    double pt = *issue.pt;
    Layout item;
    item.pt = pt;
    if (issue.kind == IssueKind::OverfullH && pt > kLineOverflowPt) {
      item.kind = LayoutKind::LineOverflow;
      item.line = issue.line;
    } else if (issue.kind == IssueKind::OverfullV && pt > kPageOverflowPt &&
               issue.message.find("\\output is active") != std::string::npos) {
      item.kind = LayoutKind::PageOverflow;
    } else if (issue.kind == IssueKind::FloatTooLarge) {
      // No minimum size applies here, and as with page overflow the line stays unset.
      item.kind = LayoutKind::FloatTooLarge;
    } else {
      continue;
    }
    keyed.emplace_back(issue.log_first, item);
  }
  // The sort is stable, so issues that start at the same log line keep their incoming order.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Layout> items;
  items.reserve(keyed.size());
  for (auto& [first, item] : keyed) items.push_back(item);
  return items;
}

std::string layout_json(const std::vector<Layout>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) {
    ordered_json entry = ordered_json::object();
    entry["kind"] = layout_kind_name(item.kind);
    entry["pt"] = item.pt;  // written as null when not finite
    entry["line"] = item.line ? ordered_json(*item.line) : ordered_json(nullptr);
    out.push_back(std::move(entry));
  }
  return dump_json(out);
}

std::optional<std::vector<Layout>> read_layout_json(std::string_view text) {
  std::optional<json> parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Layout> items;
  for (const auto& entry : *parsed) {
    std::optional<Layout> item;
    if (entry.is_object()) {
      // kind and pt must be there; a missing line is none.
      auto kind = entry.find("kind");
      auto pt = entry.find("pt");
      auto line = entry.find("line");
      if (kind != entry.end() && pt != entry.end()) {
        // A default-constructed json is null, which read_item takes as no line.
        item = read_item(*kind, *pt, line == entry.end() ? json() : *line);
      }
    } else if (entry.is_array() && entry.size() == 3) {
      // The short form is positional: kind, pt, line, as in ["lineOverflow", 42.5, 7]. All three
      // must be present, with null for no line.
      item = read_item(entry[0], entry[1], entry[2]);
    }
    if (!item) return std::nullopt;
    items.push_back(*item);
  }
  return items;
}

}  // namespace quor
