/*
 * Works in a single pass, copying the part of each line before its comment, so line numbers stay
 * valid although offsets shift.
 */
#include "library/tex_comments.h"

namespace quor {

std::string strip_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A "\r" on an unterminated last line stays as text.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t cut = line.size();
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\') {
        // Steps over the escaped character too.
        ++i;
      } else if (line[i] == '%') {
        cut = i;
        break;
      }
    }
    out.append(line.substr(0, cut));
    out.push_back('\n');
    start = next;
  }
  return out;
}

}  // namespace quor
