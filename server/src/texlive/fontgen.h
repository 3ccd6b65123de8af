// Font generation in TeX's console output. When TeX asks kpathsea for a font metric it lacks (a
// class probing for a Windows font, \IfFontExistsTF), kpathsea runs mktextfm, which runs METAFONT;
// their transcript ("! I can't find file `SimSun'.", "! Emergency stop.") lands on the engine's
// standard error. Those lines look like TeX's errors but are not: the log parser and the
// missing-input detector pass over them. What TeX itself reports about the font stays.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quor {

// A transcript longer than this is not taken for one (METAFONT lists the characters it made on
// a few dozen lines at most).
inline constexpr size_t kMaxTranscriptLines = 400;

// Where the font-generation transcript that starts at lines[index] ends: the index of the line
// after it, or `index` itself when no transcript starts there. A transcript starts at a line
// beginning "kpathsea: Running mktex" and ends with the line in which an mktex script reports
// its outcome ("mktextfm: ... failed to make ...", "... successfully generated"), together with
// kpathsea's "Appending font creation commands" line right after it. Without such a report
// within kMaxTranscriptLines lines, or with a job log section header ("== ") before it, nothing
// is taken for a transcript: the lines stay TeX output.
size_t font_generation_end(std::span<const std::string_view> lines, size_t index);

// The text without the lines of its font-generation transcripts (lines split at "\n").
std::string without_font_generation(std::string_view text);

}  // namespace quor
