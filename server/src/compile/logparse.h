// The TeX log parser: reads the output of one engine pass message by message and turns what it
// recognises into issues, following the parentheses TeX writes around the files it reads so that
// each message knows its current file. Also the small recognisers of single log lines that the
// parser, the error block reader and the diagnosis share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/issue.h"

namespace quor {

// An error line: "! message", or the file-line-error form "file:line: message".
struct ErrorLine {
  std::optional<std::string> file;  // as the log writes it; always set in the file-line form
  std::optional<uint32_t> line;     // absent when the number does not fit 32 bits
  std::string message;
};

// "<source> Warning: <body>", where the source is "LaTeX", "LaTeX Font", "Package x", ...
struct WarningHeader {
  std::string source;
  std::string body;
};

// Whether a file name as the log writes it names an existing file of the compile (relative to
// the folder the engine ran in, or absolute). Only names holding a space are ever probed.
using FileProbe = std::function<bool(std::string_view)>;

// The error line that `line` is, or none. Recognises "! ", an optional "error: " prefix and a
// drive letter before the file name; the file part must hold a "." and no space, unless `exists`
// (when given) says that the name with its spaces is an existing file.
std::optional<ErrorLine> parse_error_line(std::string_view line, const FileProbe& exists = {});

// Whether an error message is one of TeX's closing lines ("Emergency stop", "==> Fatal error
// occurred", "job aborted", "cannot \read from terminal"), which carry no issue of their own.
bool is_fatal_line(std::string_view message);

// The package or class named by "Package <name> Error..." or "Class <name> Error...", or none.
std::optional<std::string> package_error_source(std::string_view message);

// Whether the line opens a message: a section header ("== "), a warning, a box message, an
// error line or a missing character.
bool is_message_start(std::string_view line);

// Whether the line begins with a continuation prefix such as "(hyperref)" followed by white space.
bool has_paren_prefix(std::string_view line);

// The line without its "(name)" prefix when it has one, trimmed of white space.
std::string_view strip_paren_prefix(std::string_view line);

// The source and body of a LaTeX, package or class warning line, or none for any other line.
std::optional<WarningHeader> parse_warning_header(std::string_view line);

// The box kind (OverfullH, UnderfullH, OverfullV, UnderfullV) of an overfull or underfull box
// line, or none.
std::optional<IssueKind> box_kind(std::string_view line);

// A file name from the log made project-relative: leading "./" and ".\" removed, "\" turned
// into "/". None for an absolute name ("/x", "\x", "C:/x"), which lies outside the project.
std::optional<std::string> normalize_log_path(std::string_view name);

// The leading run of ASCII digits of the text (possibly empty); no sign, no white space.
std::string parse_leading_number(std::string_view text);

// The leading ASCII digits read as a number; none when there are none or they exceed 2^32 - 1.
std::optional<uint32_t> leading_u32(std::string_view text);

// The text without its first n characters (code points); empty when it has n or fewer.
std::string skip_chars(std::string_view text, size_t n);

// The class of a TeX error (one of Here ... End) from its message, file, here text, macro
// chain and whether a runaway report preceded it.
IssueKind classify_error(std::string_view message, const std::optional<std::string>& file,
                         const std::optional<std::string>& here,
                         const std::vector<std::string>& chain, bool runaway);

// Text helpers with Unicode White_Space.
std::string_view trim_text(std::string_view text);
std::string_view trim_text_start(std::string_view text);
std::string_view trim_text_end(std::string_view text);

// Whether TeX broke `line` because it reached the console width, so that its text goes on at the
// start of `next` (none for the last line). pdfTeX breaks at 79 bytes (its split UTF-8 sequences
// arrive as U+FFFD on both sides of the break), XeTeX at 79 characters, LuaTeX before a
// multi-byte character that would reach the 79th byte.
bool is_wrapped(std::string_view line, std::optional<std::string_view> next);

// The state of one parse over the lines of a job log. The lines must outlive the parser.
struct LogParser {
  explicit LogParser(std::span<const std::string_view> log_lines) : lines(log_lines) {}
  LogParser(const LogParser&) = delete;
  LogParser& operator=(const LogParser&) = delete;

  // The errors and warnings, in the order they were added: every error, the first 300 warnings.
  std::vector<Issue> issues;
  // The 200 boxes with the largest pt (the earlier one among equals), by the order they were
  // added in; `box_rank` orders the same boxes by (pt, later first), so the box that leaves when
  // another comes is found at its front, whatever the number of issues.
  std::map<uint64_t, Issue> boxes_kept;
  struct SmallerPtLaterFirst {
    bool operator()(const std::pair<double, uint64_t>& a,
                    const std::pair<double, uint64_t>& b) const {
      return a.first != b.first ? a.first < b.first : a.second > b.second;
    }
  };
  std::set<std::pair<double, uint64_t>, SmallerPtLaterFirst> box_rank;
  uint64_t boxes_added = 0;  // numbers the boxes in the order they came
  // Issues of each level added, before the caps.
  uint32_t errors = 0;
  uint32_t warnings = 0;
  uint32_t boxes = 0;
  std::vector<std::string> stack;  // one entry per open "("; the file name, or "" for no file
  std::span<const std::string_view> lines;  // the job log's lines; index + 1 is the line number
  FileProbe exists;  // empty: every file name ends at its first space
  // (level, file, line, message) of every issue added, for the duplicate check.
  std::set<std::tuple<IssueLevel, std::optional<std::string>, std::optional<uint32_t>,
                      std::string>>
      seen;
};

// Reads the message that starts at `index` (which must be below lines.size()), or tracks the
// files opened and closed on an ordinary line, and adds at most one issue. A font-generation
// transcript (texlive/fontgen.h) starting there is passed over whole, adding nothing; a file
// name in double quotes, as LuaTeX writes ("./part one.tex", is tracked without them. Returns the
// index of the next line to read: greater than `index`, at most lines.size().
size_t parse_tex_log(LogParser& parser, size_t index);

// Adds the issue unless one with the same level, file, line and message was added before, and
// counts it. A warning past the 300th is counted but not kept; a box beyond 200 pushes out the
// kept box with the smallest pt (the later one among equals), so that a huge log costs memory
// only for its distinct keys. Each call costs logarithmic time, however many issues came before.
void push_issue(LogParser& parser, Issue issue);

// The kept issues: the errors and warnings in the order they were added, then the kept boxes in
// theirs. Leaves the parser without issues.
std::vector<Issue> take_issues(LogParser& parser);

inline constexpr uint32_t kMaxWarnings = 300;
inline constexpr uint32_t kMaxBoxes = 200;

// The current file: the topmost named entry of the stack, made project-relative; none when no
// entry is named or the topmost named one is an absolute path.
std::optional<std::string> current_file(const LogParser& parser);

// The topmost named entry of the stack as the log wrote it, or none.
std::optional<std::string> current_raw_file(const LogParser& parser);

// Whether the line at `index` is wrapped into the line after it.
bool line_wrapped(const LogParser& parser, size_t index);

}  // namespace quor
