// The diagnosis of a failed compile: what changed in the failing file since the last successful
// compile (line changes against the last-good copy), short summaries of the errors, and the text
// block that explains one error to a language model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compile/excerpts.h"
#include "core/issue.h"

namespace quor {

// One place where a new text differs from an old one.
struct Change {
  std::vector<std::string> removed;  // old lines replaced or deleted, without line ends
  uint32_t first = 0;  // first line of the change in the new text, from 1
  uint32_t last = 0;   // last added line in the new text; first - 1 when only lines were deleted
  bool structural = false;  // the brace or environment balance of removed and added lines differ
};

// The outcome of comparing two texts line by line.
struct LineDiff {
  enum class Kind { Unchanged, TooLarge, Changed };
  Kind kind = Kind::Unchanged;
  std::vector<Change> changes;  // in the order of the new text; not empty exactly for Changed
};

// The text of `rel` (project-relative, "/" separators, no leading "./") as of the last
// successful compile of the project folder at `root`, or none. Only a snapshot of that very
// folder counts (open_last_good): the one open as `project_fd` (borrowed) when given, else the
// one now at `root`.
std::optional<std::string> read_last_good(const std::filesystem::path& root, std::string_view rel,
                                          int project_fd = -1);

// The line changes from `old_text` to `new_text`: the common prefix and suffix are trimmed and
// the middles compared by their longest common subsequence; TooLarge when that needs more than
// 4,000,000 table cells. Line ends "\r\n" and "\n" and a final line feed do not count.
LineDiff diff_lines(std::string_view old_text, std::string_view new_text);

// The brace balance and the "\begin{" minus "\end{" balance of the code parts of `lines`.
std::pair<int64_t, int64_t> structure_balance(const std::vector<std::string_view>& lines);

// At most `limit` summary lines "file:line: message", each with the error's context when it
// helps, one per issue of level error, in list order.
std::vector<std::string> error_lines(const std::vector<Issue>& issues, size_t limit);

// Appends `text` unless the list holds it already or holds 20 texts.
void push_unique(std::vector<std::string>& list, std::string text);

// The context line of line `k` (1-based, within `lines`): " ", the number right-aligned in five
// places, " | " and the line, with a line feed.
void push_context_line(const std::vector<std::string_view>& lines, uint64_t k, std::string& out);

// The diagnosis block for `error` in the file `file` whose current text is `text`: the error and
// its hint, the changes since the last successful compile when `diff` is given, and the numbered
// excerpts. `diff` and `excerpts` must come from the same text. Never fails.
std::string build_diagnosis(std::string_view text, std::string_view file,
                            const DiagnosedError& error, const std::optional<LineDiff>& diff,
                            const std::vector<Excerpt>& excerpts);

}  // namespace quor
