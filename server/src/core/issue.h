// One finding in a compile log (an error, a warning or a box message) and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"

namespace quor {

// Declared in the order in which reports list issues: errors, then warnings, then boxes.
enum class IssueLevel { Error, Warning, Box };

// The position of a kind matters: the error classifier returns the first seven, the box
// recogniser the last four.
enum class IssueKind {
  Here,
  Scan,
  Env,
  Output,
  Package,
  Aux,
  End,
  Driver,
  UndefinedRef,
  UndefinedCite,
  MultiplyDefined,
  MissingChar,
  FloatTooLarge,
  Font,
  Bib,
  Summary,
  Other,
  OverfullH,
  UnderfullH,
  OverfullV,
  UnderfullV,
};

inline constexpr int kIssueKindCount = 21;

// An issue as the log parsers make it. Optional fields are absent when the log does not tell
// them (absent is not the same as empty). `chain` is empty for every issue but errors.
struct Issue {
  std::string id;  // empty until the job log parser numbers the report
  IssueLevel level = IssueLevel::Warning;
  IssueKind kind = IssueKind::Other;
  std::string message;
  std::optional<std::string> file;  // relative to the folder the engine ran in, "/" separators
  std::optional<uint32_t> line;
  std::optional<uint32_t> line_end;  // set only when it differs from `line` or `line` is absent
  std::optional<std::string> here;   // source text with "⟨here⟩" at the error point
  std::vector<std::string> chain;    // macro context of an error, log order, at most 12
  std::optional<std::string> runaway;
  std::optional<std::string> source;  // package, class, font or bibliography tool
  std::optional<std::string> key;     // label, citation key or missing character
  std::optional<double> pt;           // excess of an overfull box or a float too large
  uint32_t log_first = 0;             // first and last job log line of the message, from 1
  uint32_t log_last = 0;
};

// The JSON name of a kind ("here", "undefinedRef", "overfullH", ...). Every kind has one.
std::string_view issue_kind_name(IssueKind kind);

// The kind whose JSON name is `name`, or none for any other text.
std::optional<IssueKind> issue_kind_from_name(std::string_view name);

// The JSON name of a level: "error", "warning" or "box".
std::string_view issue_level_name(IssueLevel level);

// The issue as a JSON object (keys sorted): id, kind, level, logRange and message always; the
// optional fields only when present, "chain" only when not empty; a `pt` that is not finite is
// written as null.
json issue_json(const Issue& issue);

}  // namespace quor
