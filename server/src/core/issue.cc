/*
 * Gives issues their JSON form and maps kinds and levels to the names used there. For kinds, one
 * table indexed by enum value serves both directions, so a name written out reads back as the same
 * kind.
 */
#include "core/issue.h"

#include <array>

namespace quor {

namespace {

// Entries must follow the order of IssueKind; a swapped pair still compiles but mislabels issues.
// A missing last entry would become an empty name.
constexpr std::array<std::string_view, kIssueKindCount> kKindNames = {
    "here",          "scan",          "env",           "output",          "package",
    "aux",           "end",           "driver",        "undefinedRef",    "undefinedCite",
    "multiplyDefined", "missingChar", "floatTooLarge", "font",            "bib",
    "summary",       "other",         "overfullH",     "underfullH",      "overfullV",
    "underfullV",
};

}  // namespace

std::string_view issue_kind_name(IssueKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

// Exact, case-sensitive search: "env" matches at index 2 and gives Env, while "Env" gives none.
std::optional<IssueKind> issue_kind_from_name(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<IssueKind>(i);
  }
  return std::nullopt;
}

std::string_view issue_level_name(IssueLevel level) {
  switch (level) {
    case IssueLevel::Error:
      return "error";
    case IssueLevel::Warning:
      return "warning";
    case IssueLevel::Box:
      return "box";
  }
  return "warning";
}

json issue_json(const Issue& issue) {
  json out = json::object();
  out["id"] = issue.id;
  out["level"] = issue_level_name(issue.level);
  out["kind"] = issue_kind_name(issue.kind);
  out["message"] = issue.message;
  out["logRange"] = json::array({issue.log_first, issue.log_last});
  // These tests look at presence, not content, so an empty string or a line of 0 is still written.
  if (issue.file) out["file"] = *issue.file;
  if (issue.line) out["line"] = *issue.line;
  if (issue.line_end) out["lineEnd"] = *issue.line_end;
  if (issue.here) out["here"] = *issue.here;
  if (!issue.chain.empty()) out["chain"] = issue.chain;
  if (issue.runaway) out["runaway"] = *issue.runaway;
  if (issue.source) out["source"] = *issue.source;
  if (issue.key) out["key"] = *issue.key;
  // nlohmann writes a non-finite number as null and a whole one with ".0".
  if (issue.pt) out["pt"] = *issue.pt;
  return out;
}

}  // namespace quor
