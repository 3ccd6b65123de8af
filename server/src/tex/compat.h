// One-step repairs of two known incompatibilities of older documents: the pdfLaTeX-only CJK
// package under the XeTeX-based engines, and class code whose patch of \@combinedblfloats fails
// since LaTeX 2021.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// A fix being applied: its id, the text put in place of the match, the comment appended to a
// changed line, and how many lines it changed so far.
struct CompatFix {
  std::string id;  // "cjkutf8" or "combinedblfloats"
  std::string replacement;
  std::string comment;
  size_t changed = 0;
};

// The comment each fix appends ("" for an unknown id).
std::string_view compat_comment(std::string_view id);

// The byte range [first, second) of the text fix `id` replaces in `line` (given without its line
// ending), looking only at the code part before the first "%"; none when the line does not match
// or the id is unknown.
std::optional<std::pair<size_t, size_t>> find_compat_fix(std::string_view id, std::string_view line);

// `line` (possibly ending in "\r" / "\n") with the fix applied and its comment appended before
// the line ending; unchanged when the fix does not match. Counts a change in `fix.changed`.
std::string apply_compat_fix(CompatFix& fix, std::string_view line);

// Whether the code part (before the first "%") of some line holds a kana, CJK ideograph or
// Hangul syllable.
bool has_cjk_text(std::string_view text);

// POST /api/p/:id/compat, body CompatBody {"id", "file"}: stores the file's text as a version,
// rewrites every matching line through a unique temporary sibling and a rename, and answers
// {"changed": n, "ok": true}.
Reply handle_compat(AppState& state, Request& request);

}  // namespace quor
