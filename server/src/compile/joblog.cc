#include "compile/joblog.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compile/logparse.h"
#include "core/paths.h"

namespace quor {

namespace {

constexpr std::array<std::string_view, kIssueKindCount> kKindKeyNames = {
    "Here",          "Scan",         "Env",           "Output",   "Package",     "Aux",
    "End",           "Driver",       "UndefinedRef",  "UndefinedCite", "MultiplyDefined",
    "MissingChar",   "FloatTooLarge", "Font",         "Bib",      "Summary",     "Other",
    "OverfullH",     "UnderfullH",   "OverfullV",     "UnderfullV",
};

std::string_view level_key_name(IssueLevel level) {
  switch (level) {
    case IssueLevel::Error:
      return "Error";
    case IssueLevel::Warning:
      return "Warning";
    case IssueLevel::Box:
      return "Box";
  }
  return "Warning";
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_pass_header(std::string_view line) {
  return starts_with(line, "== ") && line.find(" \u7B2C ") != std::string_view::npos &&
         trim_text_end(line).ends_with("\u904D");
}

// The first word after "== " of a tool header; empty for a header with nothing after it.
std::string_view header_tool(std::string_view line) {
  std::string_view rest = trim_text_start(line.substr(3));
  // The word ends where white space begins, that is where trimming would remove something.
  size_t end = 0;
  while (end < rest.size() && trim_text_start(rest.substr(end)).size() == rest.size() - end) {
    ++end;
  }
  return rest.substr(0, end);
}

// The text with "\r\n" and every lone "\r" read as "\n"; a copy is made in `storage` only when
// the text holds a carriage return.
std::string_view normalize_line_ends(std::string_view log, std::string& storage) {
  if (log.find('\r') == std::string_view::npos) return log;
  storage.reserve(log.size());
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\r') {
      storage += '\n';
      if (i + 1 < log.size() && log[i + 1] == '\n') ++i;
    } else {
      storage += log[i];
    }
  }
  return storage;
}

// The one data source that biber reports finding in the tool section around `index` ("Found
// BibTeX data source 'NAME'"), or none when it names none or several.
std::optional<std::string> single_biber_source(const LogParser& parser, size_t index) {
  constexpr std::string_view kFound = "Found BibTeX data source '";
  size_t first = index;
  while (first > 0 && !starts_with(parser.lines[first - 1], "== ")) --first;
  std::optional<std::string> source;
  for (size_t i = first; i < parser.lines.size() && !starts_with(parser.lines[i], "== "); ++i) {
    std::string_view line = parser.lines[i];
    size_t at = line.find(kFound);
    if (at == std::string_view::npos) continue;
    std::string_view name = line.substr(at + kFound.size());
    name = name.substr(0, name.find('\''));
    if (source && *source != name) return std::nullopt;
    source = std::string(name);
  }
  return source;
}

void add_tool_issue(LogParser& parser, std::string_view line, size_t index,
                    std::string_view tool) {
  Issue issue;
  auto n = static_cast<uint32_t>(index + 1);
  issue.log_first = issue.log_last = n;
  if (line.find("dvipdfmx:fatal:") != std::string_view::npos) {
    issue.level = IssueLevel::Error;
    issue.kind = IssueKind::Driver;
    issue.message = std::string(trim_text(line.substr(line.find("fatal:") + 6)));
    push_issue(parser, std::move(issue));
    return;
  }
  if (!starts_with(tool, "biber") && !starts_with(tool, "bibtex")) return;
  size_t database_at = starts_with(tool, "bibtex") ? line.find("---line ") : std::string_view::npos;
  // A location alone on its line ends the message of the line above, which is reported there.
  if (database_at != std::string_view::npos && trim_text(line.substr(0, database_at)).empty()) return;
  if (!starts_with(line, "ERROR - ") && !starts_with(line, "I couldn't open") &&
      !starts_with(line, "I found no") && line.find("---this can't happen") == std::string_view::npos &&
      database_at == std::string_view::npos) {
    return;
  }
  std::string_view message = trim_text(line);
  while (starts_with(message, "ERROR - ")) message.remove_prefix(8);
  issue.level = IssueLevel::Warning;
  issue.kind = IssueKind::Bib;
  issue.message = std::string(message);
  issue.source = std::string(tool);
  if (database_at != std::string_view::npos) {
    // BibTeX's database and style errors: "<message>---line N of file NAME".
    std::string_view rest = line.substr(database_at + 8);
    std::string digits = parse_leading_number(rest);
    rest.remove_prefix(digits.size());
    if (!digits.empty() && starts_with(rest, " of file ")) {
      issue.message = std::string(trim_text(line.substr(0, database_at)));
      issue.line = leading_u32(digits);
      issue.file = std::string(trim_text(rest.substr(9)));
    }
  } else if (starts_with(message, "BibTeX subsystem: ")) {
    // biber names a temporary copy of the data source here; the copy keeps the source's lines.
    size_t at = message.find(", line ");
    std::string digits = at == std::string_view::npos ? std::string() : parse_leading_number(message.substr(at + 7));
    if (!digits.empty() && message.substr(at + 7 + digits.size()).starts_with(",")) {
      issue.line = leading_u32(digits);
      issue.file = single_biber_source(parser, index);
    }
  }
  push_issue(parser, std::move(issue));
}

}  // namespace

uint64_t issue_key_hash(const Issue& issue) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ULL;
    }
  };
  feed(level_key_name(issue.level));
  feed("|");
  feed(kKindKeyNames[static_cast<size_t>(issue.kind)]);
  feed("|");
  if (issue.file) feed(*issue.file);
  feed("|");
  feed(issue.message);
  return hash;
}

static IssueReport parse_job_log_with(std::string_view log, FileProbe exists);

// Where a TeX error starts inside `line`, or 0. The console text is standard output followed
// directly by standard error, so an error that the engine wrote to standard error while its
// output stood in the middle of a line ("(./ch.tex (/dev/zero! Unable to read an entire line")
// starts right after the name of the file it was opening.
static size_t error_start_in_line(std::string_view line) {
  if (line.empty() || line.front() != '(') return 0;
  size_t at = line.find("! ");
  if (at == std::string_view::npos || at == 0) return 0;
  size_t token = line.rfind(' ', at - 1);
  token = token == std::string_view::npos ? 0 : token + 1;
  if (line[token] != '(' || at - token < 2) return 0;
  return at;
}

IssueReport parse_job_log(std::string_view log) { return parse_job_log_with(log, {}); }

IssueReport parse_job_log(std::string_view log, const std::filesystem::path& project) {
  return parse_job_log_with(log, [&project](std::string_view name) {
    std::error_code ec;
    return std::filesystem::is_regular_file(project / std::string(name), ec);
  });
}

static IssueReport parse_job_log_with(std::string_view log, FileProbe exists) {
  std::string storage;
  std::string_view text = normalize_line_ends(log, storage);
  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  size_t last_pass = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    if (is_pass_header(lines[i])) {
      last_pass = i + 1;
      break;
    }
  }

  LogParser parser(lines);
  parser.exists = std::move(exists);
  std::string_view tool;
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i];
    if (starts_with(line, "== ")) {
      tool = is_pass_header(line) ? std::string_view() : header_tool(line);
      ++i;
    } else if (tool.empty()) {
      size_t split = i < last_pass ? 0 : error_start_in_line(line);
      if (split > 0) {
        // The files opened before the error, then the error from where it starts; the line keeps
        // its number.
        lines[i] = line.substr(0, split);
        parse_tex_log(parser, i);
        lines[i] = line.substr(split);
        size_t next = parse_tex_log(parser, i);
        lines[i] = line;
        i = next;
        continue;
      }
      i = i < last_pass ? i + 1 : parse_tex_log(parser, i);
    } else {
      add_tool_issue(parser, line, i, tool);
      ++i;
    }
  }

  IssueReport report;
  report.errors = parser.errors;
  report.warnings = parser.warnings;
  report.boxes = parser.boxes;
  report.issues = take_issues(parser);
  std::stable_sort(report.issues.begin(), report.issues.end(),
                   [](const Issue& a, const Issue& b) {
                     if (a.level != b.level) return a.level < b.level;
                     return a.log_first < b.log_first;
                   });
  std::unordered_map<uint64_t, uint32_t> occurrences;
  for (auto& issue : report.issues) {
    uint64_t hash = issue_key_hash(issue);
    uint32_t& count = occurrences[hash];
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    issue.id = std::string(hex) + "-" + std::to_string(count);
    ++count;
  }
  return report;
}

json issue_report_json(const IssueReport& report) {
  json issues = json::array();
  for (const auto& issue : report.issues) issues.push_back(issue_json(issue));
  json out = json::object();
  out["issues"] = std::move(issues);
  out["errors"] = report.errors;
  out["warnings"] = report.warnings;
  out["boxes"] = report.boxes;
  return out;
}

namespace {

// In "<...><program>: <file>", the program (the word of lowercase letters right before the
// first ": " after which such a word is one that `accept` takes) and the file after it, "./"
// dropped; none when no word is taken, or the file after the first one taken is empty.
std::optional<std::pair<std::string_view, std::string_view>> program_and_file(
    std::string_view body, bool (*accept)(std::string_view)) {
  for (size_t colon = body.find(": "); colon != std::string_view::npos;
       colon = body.find(": ", colon + 1)) {
    size_t word = colon;
    while (word > 0 && body[word - 1] >= 'a' && body[word - 1] <= 'z') --word;
    std::string_view program = body.substr(word, colon - word);
    if (!accept(program)) continue;
    std::string_view name = body.substr(colon + 2);
    while (name.starts_with("./")) name.remove_prefix(2);
    if (name.empty()) return std::nullopt;
    return std::pair{program, name};
  }
  return std::nullopt;
}

// The errors of a refused write and the texts the system gives them.
struct RefusalText {
  int error;
  std::string text;
};
const std::array<RefusalText, 3>& refusal_texts() {
  static const std::array<RefusalText, 3> texts = [] {
    std::array<RefusalText, 3> made;
    int errors[] = {ENOSPC, EDQUOT, EROFS};
    for (size_t i = 0; i < made.size(); ++i) {
      made[i] = {errors[i], std::error_code(errors[i], std::generic_category()).message()};
    }
    return made;
  }();
  return texts;
}

// Whether `text` begins with " at <script> line <n>", as Perl ends the text of die and warn.
bool perl_place_follows(std::string_view text) {
  if (!text.starts_with(" at ")) return false;
  size_t line = text.find(" line ");
  return line != std::string_view::npos && line > 4 &&
         !parse_leading_number(text.substr(line + 6)).empty();
}

// The refused write's error whose system text `text` is exactly; 0 for any other text.
int refusal_error(std::string_view text) {
  for (const RefusalText& refusal : refusal_texts()) {
    if (text == refusal.text) return refusal.error;
  }
  return 0;
}

// Whether `word` is a C name as the C library's and kpathsea's messages name a call ("fclose",
// "fwrite"): lowercase letters, digits and "_", beginning with a letter.
bool is_call_name(std::string_view word) {
  if (word.empty() || word.front() < 'a' || word.front() > 'z') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The program of a TeX pass as kpathsea names it: a word ending in "tex".
bool is_tex_program(std::string_view word) { return word.ends_with("tex"); }

// "<program>: <file>: <text>" at the end of `line` (standard error may follow standard output
// in the middle of a line), for a program that `accept` takes and a refusal's text; the file as
// named, "./" dropped.
std::optional<RefusedWrite> program_file_refusal(std::string_view line,
                                                 bool (*accept)(std::string_view)) {
  const size_t last = line.rfind(": ");
  if (last == std::string_view::npos) return std::nullopt;
  const int error = refusal_error(trim_text_end(line.substr(last + 2)));
  if (error == 0) return std::nullopt;
  auto named = program_and_file(line.substr(0, last), accept);
  if (!named) return std::nullopt;
  return RefusedWrite{error, std::string(named->second)};
}

// A TeX error's first line: "! <message>" or, with -file-line-error, "<file>:<line>: <message>".
bool is_tex_error_line(std::string_view line) {
  if (line.starts_with("! ")) return true;
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view head = line.substr(0, colon);
  const size_t number = head.rfind(':');
  return number != std::string_view::npos && number > 0 && number + 1 < head.size() &&
         std::all_of(head.begin() + static_cast<std::ptrdiff_t>(number) + 1, head.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// The lines of `lines` with TeX's broken lines joined, for the messages TeX itself prints.
std::vector<std::string> joined_lines(const std::vector<std::string_view>& lines) {
  std::vector<std::string> joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(lines[i]);
    while (i + 1 < lines.size() && is_wrapped(lines[i], lines[i + 1])) line += lines[++i];
    joined.push_back(std::move(line));
  }
  return joined;
}

// The refused write of kpathsea's fatal "<program>: <call>: <text>" (a program of TeX's) at the
// end of `line`, where it may follow what the program still had of a line of standard output;
// none for any other line.
std::optional<RefusedWrite> call_fatal(std::string_view line) {
  const size_t last_colon = line.rfind(": ");
  if (last_colon == std::string_view::npos) return std::nullopt;
  const int refused = refusal_error(line.substr(last_colon + 2));
  if (refused == 0) return std::nullopt;
  std::string_view before = line.substr(0, last_colon);
  const size_t call_colon = before.rfind(": ");
  if (call_colon == std::string_view::npos || !is_call_name(before.substr(call_colon + 2))) {
    return std::nullopt;
  }
  size_t word = call_colon;
  while (word > 0 && before[word - 1] >= 'a' && before[word - 1] <= 'z') --word;
  if (!is_tex_program(before.substr(word, call_colon - word))) return std::nullopt;
  return RefusedWrite{refused, {}};
}

// perror's "<call>: <text>" with a refusal's text at the end of `line`: its error, with `start`
// where the call's name begins (0 for the whole line; else what standard output left unfinished
// stands before it); 0 for any other line.
int trailing_call_refusal(std::string_view line, size_t& start) {
  const size_t colon = line.rfind(": ");
  if (colon == std::string_view::npos) return 0;
  const int refused = refusal_error(trim_text_end(line.substr(colon + 2)));
  if (refused == 0) return 0;
  auto in_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  size_t word = colon;
  while (word > 0 && in_name(line[word - 1])) --word;
  // A page number that standard output left unfinished ("[11") is no part of the name.
  while (word < colon && !(line[word] >= 'a' && line[word] <= 'z')) ++word;
  if (!is_call_name(line.substr(word, colon - word))) return 0;
  start = word;
  return refused;
}

// The lines of a pass's standard output as it ended, with what kpathsea printed on standard
// error after it taken off (`closing`: the refused write's error that it gave, 0 when none): its
// fatal error on a file ("<program>: <file>: <text>"), last, and before it perror's "<call>:
// <text>" for every file it could not close. The first of these lines stands at the end of the
// last line of standard output when the program left that line unfinished.
struct OutputEnd {
  std::vector<std::string> lines;
  int closing = 0;
};

OutputEnd without_closing_errors(std::vector<std::string> lines) {
  OutputEnd end;
  bool unfinished = false;  // what was taken off stood at the end of a line of standard output
  if (!lines.empty()) {
    const std::string_view line = lines.back();
    const size_t last_colon = line.rfind(": ");
    const int refused = last_colon == std::string_view::npos
                            ? 0
                            : refusal_error(trim_text_end(line.substr(last_colon + 2)));
    if (refused != 0) {
      if (auto named = program_and_file(line.substr(0, last_colon), is_tex_program)) {
        end.closing = refused;
        const auto at = static_cast<size_t>(named->first.data() - line.data());
        if (at == 0) {
          lines.pop_back();
        } else {
          lines.back().resize(at);
          unfinished = true;
        }
      }
    }
  }
  while (!unfinished && !lines.empty()) {
    std::string& line = lines.back();
    size_t start = 0;
    const int refused = trailing_call_refusal(line, start);
    if (refused == 0) break;
    end.closing = refused;
    if (start == 0) {
      lines.pop_back();
    } else {
      line.resize(start);
      unfinished = true;
    }
  }
  end.lines = std::move(lines);
  return end;
}

// The refused write with which a TeX program ended its pass: its last words, after which it
// printed nothing of a run that goes on or ends in order (no error context, no "Output written
// on"), whatever kpathsea printed on standard error as it closed the files the program had open
// or gave up (standard error follows all of standard output in the log, and its first line the
// end of a line that standard output left unfinished). `lines`: the pass's lines, without the
// empty ones at its end.
//  - kpathsea's fatal "<program>: <call>: <text>", from standard error, on the last line or on the
//    one before what the program still had of a line of standard output.
//  - the C library's abort of a program on a file kpathsea could not close: "<program>:
//    <source>:<n>: xfclose: Assertion `f' failed.", which names no reason.
//  - pdfTeX's and LuaTeX's fatal I/O error: "!pdfTeX error: <program>: <call>() failed
//    (<text>)" or "<place> error:  (file io): <call>() failed (<text>)", the text left out
//    where the C library gave none, then "<place> ==> Fatal error occurred, no output PDF file
//    produced!"; where the error line gave no reason, what kpathsea printed as it closed the files
//    ("fclose: <text>") gives it. Both remove or give up the PDF they were writing.
//  - XeTeX's "Error <n> (<text>) generating output;" and "file <file> may not be valid.", after
//    which it still closes its SyncTeX file ("SyncTeX written on ...") and its transcript
//    ("Transcript written on ..."), unless kpathsea gives up on one of them.
std::optional<RefusedWrite> pass_end_refusal(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return std::nullopt;
  // kpathsea's fatal error on a call: only the two last lines are looked at, so that no line a
  // document printed earlier in the pass counts.
  for (size_t back = 1; back <= 2 && back <= lines.size(); ++back) {
    if (back == 2) {
      std::string_view rest = lines.back();
      constexpr std::string_view kFatal = " ==> Fatal error occurred, no output PDF file produced!";
      if (rest.find("Transcript written on ") != std::string_view::npos ||
          rest.find(kFatal) != std::string_view::npos || is_tex_error_line(rest)) {
        break;
      }
    }
    if (std::optional<RefusedWrite> fatal = call_fatal(lines[lines.size() - back])) return fatal;
  }
  constexpr std::string_view kCloseAbort = ": xfclose: Assertion `f' failed.";
  if (std::string_view line = trim_text_end(lines.back()); line.ends_with(kCloseAbort)) {
    std::string_view before = line.substr(0, line.size() - kCloseAbort.size());
    // "<program>: <source>:<n>" with a program of TeX's.
    const size_t number = before.rfind(':');
    if (number != std::string_view::npos &&
        !parse_leading_number(before.substr(number + 1)).empty() &&
        program_and_file(before.substr(0, number), is_tex_program)) {
      return RefusedWrite{};
    }
    return std::nullopt;
  }
  OutputEnd end = without_closing_errors(joined_lines(lines));
  const std::vector<std::string>& output = end.lines;
  if (output.size() < 2) return std::nullopt;
  constexpr std::string_view kFatal = " ==> Fatal error occurred, no output PDF file produced!";
  if (output.back().ends_with(kFatal)) {
    std::string_view error = output[output.size() - 2];
    const bool pdftex = error.starts_with("!pdfTeX error: ");
    const bool luatex = error.find(" error:  (file io): ") != std::string_view::npos;
    if (pdftex || luatex) {
      if (error.ends_with("() failed")) return RefusedWrite{end.closing, {}, true};
      const size_t open = error.rfind("() failed (");
      if (open != std::string_view::npos && error.ends_with(")")) {
        std::string_view text = error.substr(open + 11);
        text.remove_suffix(1);
        if (int refused = refusal_error(text)) return RefusedWrite{refused, {}, true};
        if (end.closing != 0) return RefusedWrite{end.closing, {}, true};
      }
    }
    return std::nullopt;
  }
  // XeTeX's closing lines after its error, each as it prints them and at most once, in order.
  size_t last = output.size();
  for (std::string_view closing_line : {"Transcript written on ", "SyncTeX written on "}) {
    if (last > 0 && output[last - 1].starts_with(closing_line)) --last;
  }
  constexpr std::string_view kNotValid = " may not be valid.";
  if (last < 2 || !output[last - 1].starts_with("file ") ||
      !output[last - 1].ends_with(kNotValid)) {
    return std::nullopt;
  }
  const std::string_view not_valid = output[last - 1];
  std::string_view error = output[last - 2];
  constexpr std::string_view kGenerating = ") generating output;";
  const size_t open = error.find(" (");
  if (!error.starts_with("Error ") || !error.ends_with(kGenerating) ||
      open == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view text = error.substr(open + 2, error.size() - kGenerating.size() - open - 2);
  std::string_view file = not_valid.substr(5, not_valid.size() - 5 - kNotValid.size());
  while (file.starts_with("./")) file.remove_prefix(2);
  if (int refused = refusal_error(text)) return RefusedWrite{refused, std::string(file)};
  return std::nullopt;
}

// The refused write that a TeX pass reports: the one it ended with (pass_end_refusal), else the
// first "<program>: <file>: <text>" that kpathsea printed for an absolute file (the output
// folder is given absolute) before any error of TeX's, outside whose lines and context no
// program's message stands. Lines are read as printed: the system's texts are never broken.
std::optional<RefusedWrite> pass_refusal(std::vector<std::string_view> lines) {
  while (!lines.empty() && trim_text(lines.back()).empty()) lines.pop_back();
  if (std::optional<RefusedWrite> ended = pass_end_refusal(lines)) {
    ended->last_words = true;
    return ended;
  }
  for (std::string_view line : lines) {
    if (is_tex_error_line(line)) break;
    std::optional<RefusedWrite> refused = program_file_refusal(line, is_tex_program);
    if (refused && refused->file.starts_with("/")) return refused;
  }
  return std::nullopt;
}

// The refused write that the section of a tool (`tool`: its header's first word) reports, in a
// whole line: perror's "<call>: <text>" and kpathsea's "<program>: <file>: <text>" (bibtex,
// makeindex), and in biber's section Perl's "...: <text> at <script> line <n>." and "...
// (<text>) at <script> line <n>".
std::optional<RefusedWrite> tool_refusal(const std::vector<std::string_view>& lines,
                                         std::string_view tool) {
  for (std::string_view raw : lines) {
    std::string_view line = trim_text_end(raw);
    const size_t colon = line.find(": ");
    if (colon != std::string_view::npos && is_call_name(line.substr(0, colon))) {
      std::string_view rest = line.substr(colon + 2);
      if (int refused = refusal_error(rest)) return RefusedWrite{refused, {}};
      const size_t last = rest.rfind(": ");
      if (last != std::string_view::npos && last > 0) {
        if (int refused = refusal_error(rest.substr(last + 2))) {
          std::string_view file = rest.substr(0, last);
          if (is_call_name(file)) file = {};  // kpathsea's "<program>: <call>: <text>"
          while (file.starts_with("./")) file.remove_prefix(2);
          return RefusedWrite{refused, std::string(file)};
        }
      }
    }
    if (!tool.starts_with("biber")) continue;
    for (const RefusalText& refusal : refusal_texts()) {
      const size_t at = line.find(refusal.text);
      if (at == std::string_view::npos) continue;
      std::string_view before = line.substr(0, at);
      std::string_view after = line.substr(at + refusal.text.size());
      if ((before.ends_with(": ") && perl_place_follows(after)) ||
          (before.ends_with("(") && after.starts_with(")") && perl_place_follows(after.substr(1)))) {
        // "Cannot write to '<file>': <text> at <script> line <n>."
        std::string file;
        if (size_t open = before.find('\''); open != std::string_view::npos) {
          size_t close = before.find('\'', open + 1);
          if (close != std::string_view::npos) file = before.substr(open + 1, close - open - 1);
        }
        return RefusedWrite{refusal.error, std::move(file)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProgramStop> tex_program_stop(std::string_view log) {
  // The texts the system gives its errors, so that no line TeX itself printed is taken.
  static const std::set<std::string> kSystemTexts = [] {
    std::set<std::string> texts;
    for (int error = 1; error < 200; ++error) {
      std::string text = std::error_code(error, std::generic_category()).message();
      if (!text.starts_with("Unknown error")) texts.insert(std::move(text));
    }
    return texts;
  }();
  size_t pass = log.rfind("\n== ");
  std::string_view rest = log.substr(pass == std::string_view::npos ? 0 : pass + 1);
  std::optional<ProgramStop> stop;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t last = line.rfind(": ");
    if (last == std::string_view::npos || !kSystemTexts.count(std::string(line.substr(last + 2)))) {
      continue;
    }
    // The program's name ends in "tex" (pdflatex, xelatex, luahbtex, ...); a path may come first.
    auto tex_program = [](std::string_view word) { return word.ends_with("tex"); };
    if (auto named = program_and_file(line.substr(0, last), tex_program)) {
      stop = ProgramStop{std::string(named->first), std::string(named->second),
                         std::string(line.substr(last + 2))};
    }
  }
  return stop;
}

std::optional<RefusedWrite> refused_write(std::string_view log) {
  std::string storage;
  std::vector<std::string_view> lines = text_lines(normalize_line_ends(log, storage));
  for (size_t first = 0; first < lines.size();) {
    // One section: its header (none before the first) and the lines up to the next.
    std::string_view header = starts_with(lines[first], "== ") ? lines[first] : std::string_view();
    size_t begin = header.empty() ? first : first + 1;
    size_t end = begin;
    while (end < lines.size() && !starts_with(lines[end], "== ")) ++end;
    std::vector<std::string_view> section(lines.begin() + static_cast<std::ptrdiff_t>(begin),
                                          lines.begin() + static_cast<std::ptrdiff_t>(end));
    std::optional<RefusedWrite> refused;
    if (is_pass_header(header)) {
      refused = pass_refusal(std::move(section));
    } else if (!header.empty()) {
      refused = tool_refusal(section, header_tool(header));
      if (refused) refused->last_words = true;
    }
    if (refused) return refused;
    first = end;
  }
  return std::nullopt;
}

}  // namespace quor
