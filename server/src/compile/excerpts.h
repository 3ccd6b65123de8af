// Excerpt selection for the diagnosis of an error: the stretches of one source file that most
// likely hold the cause of an error of a given kind (where an unclosed argument starts, where an
// environment was opened, the page-style settings, the macro definitions involved, the open
// environments) plus where TeX stopped, bounded to 150 lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/issue.h"

namespace quor {

// The error as the diagnosis sees it; the fields mean what the Issue fields of the same names do.
struct DiagnosedError {
  std::string message;
  std::vector<std::string> chain;  // innermost first; entries may hold "⟨here⟩"
  std::optional<std::string> file;
  std::optional<std::string> here;
  std::optional<std::string> runaway;
  std::optional<uint32_t> line;
  IssueKind kind = IssueKind::Here;
};

// The error of an issue.
DiagnosedError diagnosed_error(const Issue& issue);

// One chosen range of lines, 1-based and inclusive (start <= end), with the reasons it was
// chosen in the order they were added, without repeats.
struct Excerpt {
  std::vector<std::string> labels;
  uint32_t start = 0;
  uint32_t end = 0;
};

// The lines of a source text: split at line feeds, a carriage return before a line feed dropped,
// no empty last line after a final line feed. Views into `text`.
std::vector<std::string_view> source_lines(std::string_view text);

// The line up to its first "%" that is not directly preceded by a backslash; empty for a line
// that begins with "%".
std::string_view code_part(std::string_view line);

// The number of Unicode scalar values of UTF-8 text (an invalid byte counts as one).
size_t char_count(std::string_view text);

// The ranges of `text` (the file named `file` by the caller) worth showing for `error`, sorted
// and merged, every one inside the text's lines. Empty for an empty text. Never fails.
std::vector<Excerpt> pick_excerpts(std::string_view text, std::string_view file,
                                   const DiagnosedError& error);

// The text without any character of the Unicode White_Space property.
std::string strip_whitespace(std::string_view text);

// Whether `text` holds the control sequence `command`; one that ends in an ASCII letter must not
// be followed by an ASCII letter or "@" («\lhead» is not in «\lheadline»). An empty control
// sequence is always contained.
bool contains_command(std::string_view text, std::string_view command);

// The names after each backslash followed by ASCII letters or "@", each once, in order of first
// appearance.
std::vector<std::string> macro_names(std::string_view text);

// For each chain entry in order, the macro_names of its part before its first "⟨here⟩".
std::vector<std::string> chain_macro_names(const std::vector<std::string>& chain);

// The maximal runs of Unicode letters and numbers of at least 4 characters, in order.
std::vector<std::string> long_words(std::string_view text);

}  // namespace quor
