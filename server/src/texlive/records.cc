/*
 * Gives the missing-input records their JSON form and rebuilds logical lines from wrapped TeX
 * output. The two name functions supply the strings that the item's JSON carries, so changing one
 * changes what readers of the events see. The line joiner is independent of them and keeps its
 * state in local variables.
 */
#include "texlive/records.h"

namespace quor {

using json = nlohmann::json;

const char* missing_kind_name(MissingKind kind) {
  switch (kind) {
    case MissingKind::File: return "file";
    case MissingKind::Font: return "font";
    case MissingKind::Tool: return "tool";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "file";
}

const char* lookup_state_name(LookupState state) {
  switch (state) {
    case LookupState::Pending: return "pending";
    case LookupState::Found: return "found";
    case LookupState::Absent: return "absent";
    case LookupState::Unknown: return "unknown";
    case LookupState::Project: return "project";
  }
  return "pending";
}

json missing_item_json(const MissingItem& item) {
  json out = json::object();
  out["kind"] = missing_kind_name(item.kind);
  out["file"] = item.file;
  out["lookup"] = lookup_state_name(item.lookup);
  if (item.package) out["package"] = *item.package;
  if (item.fontFile) out["fontFile"] = *item.fontFile;
  if (item.projectPath) out["projectPath"] = *item.projectPath;
  if (!item.neededBy.empty()) out["neededBy"] = item.neededBy;
  return out;
}

json compat_hit_json(const CompatHit& hit) {
  return json{{"id", hit.id}, {"file", hit.file}, {"line", hit.line}};
}

namespace {

// Unicode scalar values in UTF-8 text: every byte that does not continue a sequence.
size_t char_count(std::string_view line) {
  size_t n = 0;
  for (unsigned char c : line) {
    // Continuation bytes have the form 10xxxxxx: "é" is C3 A9, of which C3 counts and A9 does not.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::vector<std::string> unwrap_log_lines(std::string_view text) {
  constexpr size_t kTexLineWidth = 79;
  std::vector<std::string> lines;
  std::string open;
  bool joining = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = end == std::string_view::npos ? text.substr(start)
                                                           : text.substr(start, end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Dropped before counting, so a full line with a CRLF ending still measures 79 and not 80.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    open.append(line);
    // The physical line is measured, not the text gathered in `open`; lines of 79, 79 and 10
    // characters become one of 168.
    if (char_count(line) == kTexLineWidth) {
      joining = true;
      continue;
    }
    lines.push_back(std::move(open));
    // A moved-from string has an unspecified value, so it is cleared before the next line is
    // appended.
    open.clear();
    joining = false;
  }
  // When the text ends right after a full line, nothing follows to close it; without this its
  // content would be lost.
  if (joining) lines.push_back(std::move(open));
  return lines;
}

}  // namespace quor
