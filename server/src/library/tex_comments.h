// TeX comment removal that keeps every line where it was, shared by the scanners that read TeX
// sources as text.
#pragma once

#include <string>
#include <string_view>

namespace quor {

// `text` without TeX comments: each line ("\n" ends it, a "\r" before it belongs to the line end)
// is cut at its first "%" not escaped by a backslash (a backslash escapes the next character, so
// "\%" is text and "\\%" starts a comment) and written out followed by "\n". The result has one
// line per line of `text`, every one ending in "\n"; an empty text gives an empty result.
std::string strip_comments(std::string_view text);

}  // namespace quor
