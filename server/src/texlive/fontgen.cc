/*
 * Removes font-generation transcripts from console text. The text is split into line views, and at
 * each line font_generation_end returns either the index after a transcript, which is then
 * skipped, or the same index, which keeps the line.
 */
#include "texlive/fontgen.h"

#include <algorithm>
#include <vector>

namespace quor {

namespace {

bool is_mktex_report(std::string_view line) {
  if (!line.starts_with("mktex")) return false;
  return line.find("failed to make ") != std::string_view::npos ||
         line.find("successfully generated") != std::string_view::npos;
}

}  // namespace

size_t font_generation_end(std::span<const std::string_view> lines, size_t index) {
  if (index >= lines.size() || !lines[index].starts_with("kpathsea: Running mktex")) return index;
  size_t last = std::min(lines.size(), index + 1 + kMaxTranscriptLines);
  for (size_t i = index + 1; i < last; ++i) {
    std::string_view line = lines[i];
    if (line.starts_with("== ")) return index;
    if (!is_mktex_report(line)) continue;
    // Step past the report so that i is the index to return; kpathsea's follow-up line moves it
    // once more: a report at 5 and that line at 6 give 7.
    ++i;
    if (i < lines.size() && lines[i].starts_with("kpathsea: Appending font creation commands")) ++i;
    return i;
  }
  return index;
}

std::string without_font_generation(std::string_view text) {
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < lines.size();) {
    size_t end = font_generation_end(lines, i);
    if (end > i) {
      i = end;
      continue;
    }
    out.append(lines[i]);
    // A newline is written only when another input line follows, so text without transcripts comes
    // back unchanged, final newline included.
    if (++i < lines.size()) out += '\n';
  }
  return out;
}

}  // namespace quor
