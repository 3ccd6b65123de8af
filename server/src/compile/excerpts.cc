/*
 * Chooses the line ranges of one source file to show for an error. pick_excerpts splits the text
 * into line views, derives the line where TeX stopped, and lets one collector suited to the error
 * kind append candidate ranges; macro definitions, the stop window and open environments follow.
 * admit_and_merge then spends a shared budget on the candidates in the order they were appended,
 * so that order is their priority, and returns them sorted and joined. Line numbers are 1-based,
 * hence the lines[k - 1] accesses. The line views point into the caller's text, while the returned
 * excerpts own their labels.
 */
#include "compile/excerpts.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <utf8proc.h>

#include "compile/logparse.h"
#include "core/paths.h"

namespace quor {

namespace {

constexpr std::string_view kHereMark = "\u27E8here\u27E9";
// Both limits apply to the sum over all admitted candidates, and a line shared by several
// candidates counts once.
constexpr size_t kMostLines = 150;
// Measured in characters plus 8 per line, so 57 lines of 200 characters fit (57 * 208 = 11856) and
// 58 do not.
constexpr size_t kMostCost = 12000;

constexpr std::string_view kUnclosed = "the unclosed argument starts here";
constexpr std::string_view kEnvOpened = "the environment was opened here";
constexpr std::string_view kPageSettings = "page style, numbering, header and footer settings";
constexpr std::string_view kPreamble = "preamble and start of the document";
constexpr std::string_view kPackage = "where the package is loaded";
constexpr std::string_view kAuxSource = "source text written to the auxiliary file";
constexpr std::string_view kDefinition = "definition of a macro involved in the error";
constexpr std::string_view kStopped = "where TeX stopped";
constexpr std::string_view kAround = "the environment around the error starts here";

// Matched with contains_command, so entries ending in a letter need a name boundary after them.
// "\\ps@" and "\\setcounter{page}" end in other characters and match as plain substrings, which
// lets "\\ps@" find \ps@plain.
constexpr std::array<std::string_view, 24> kPageCommands = {
    "\\pagenumbering", "\\pagestyle",  "\\thispagestyle",     "\\fancyhead", "\\fancyfoot",
    "\\fancyhf",       "\\fancypagestyle", "\\lhead",         "\\chead",     "\\rhead",
    "\\lfoot",         "\\cfoot",      "\\rfoot",             "\\thepage",   "\\setcounter{page}",
    "\\markboth",      "\\markright",  "\\headrule",          "\\footrule",  "\\@oddfoot",
    "\\@evenfoot",     "\\@oddhead",   "\\@evenhead",         "\\ps@",
};

// defines() searches for these directly followed by the backslash and name of a macro, in text
// that has lost its blanks, stars and braces. An entry containing one of those characters could
// never match.
constexpr std::array<std::string_view, 13> kDefiners = {
    "\\newcommand",         "\\renewcommand",         "\\providecommand",
    "\\DeclareRobustCommand", "\\NewDocumentCommand", "\\RenewDocumentCommand",
    "\\ProvideDocumentCommand", "\\DeclareDocumentCommand", "\\def",
    "\\gdef",               "\\edef",                 "\\xdef",
    "\\let",
};

// A 1-based inclusive range. Both ends must lie within the file's lines, because admit_and_merge
// uses them as indexes without checking.
struct Candidate {
  uint64_t start = 0;
  uint64_t end = 0;
  std::string_view label;
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The window of line x with `before` lines before and `after` lines after, within 1..n.
Candidate window(uint64_t x, uint64_t before, uint64_t after, uint64_t n, std::string_view label) {
  uint64_t start = x < before + 1 ? 1 : std::min(x - before, n);
  // x can be any 64-bit number read from a message, so the sum is capped instead of wrapping to a
  // small line.
  uint64_t last = x > UINT64_MAX - after ? UINT64_MAX : x + after;
  // The outer max matters for x = 0 with after = 0, where last is 0 but start is already 1.
  return Candidate{start, std::max(start, std::min(last, n)), label};
}

bool is_letter_or_number(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// The first `count` characters of a text.
std::string_view first_chars(std::string_view text, size_t count) {
  auto chars = decode_utf8(text);
  if (chars.size() <= count) return text;
  // The second member is the byte offset of the first character left out, so the cut never falls
  // inside a multi-byte sequence.
  return text.substr(0, chars[count].second);
}

// The words of a text separated by Unicode white space.
std::vector<std::string_view> white_space_words(std::string_view text) {
  std::vector<std::string_view> words;
  auto chars = decode_utf8(text);
  size_t begin = std::string_view::npos;
  // Runs one step past the last character and treats that position as white space, which closes a
  // word that reaches the end of the text.
  for (size_t i = 0; i <= chars.size(); ++i) {
    bool space = i == chars.size() || is_white_space(chars[i].first);
    size_t at = i == chars.size() ? text.size() : chars[i].second;
    if (space && begin != std::string_view::npos) {
      words.push_back(text.substr(begin, at - begin));
      begin = std::string_view::npos;
    } else if (!space && begin == std::string_view::npos) {
      begin = at;
    }
  }
  return words;
}

// Without a mark, find gives npos and the whole text is returned.
std::string_view before_mark(std::string_view text) {
  return text.substr(0, text.find(kHereMark));
}

// Takes the macro named in the message, gathers the lines up to the stop line that use it, and
// picks the use whose following text agrees with the runaway text. Without such agreement the last
// use is taken; without a macro name or a use, nothing is added.
void scan_candidates(const std::vector<std::string_view>& lines, std::optional<uint64_t> stop,
                     const DiagnosedError& error, std::vector<Candidate>& out) {
  std::string_view message = error.message;
  // Both phrases are eight characters before their backslash.
  size_t at = message.find(" before \\");
  if (at == std::string_view::npos) at = message.find(" use of \\");
  if (at == std::string_view::npos) return;
  std::vector<std::string> names = macro_names(message.substr(at + 8));
  if (names.empty()) return;
  std::string macro = "\\" + names.front();
  // White space is removed here and from the source line below, so different spacing or line
  // breaks do not spoil the comparison. "{never closed" becomes "{neverclosed", and the needle is
  // its first ten characters, "{neverclos".
  std::string stripped = error.runaway ? strip_whitespace(*error.runaway) : std::string();
  std::string_view needle = first_chars(stripped, 10);
  // stop has already been brought into 1..lines.size() by pick_excerpts, so the loop's index stays
  // in range.
  uint64_t searched = stop ? *stop : lines.size();
  std::vector<uint64_t> users;
  for (uint64_t k = 1; k <= searched; ++k) {
    if (contains_command(code_part(lines[k - 1]), macro)) users.push_back(k);
  }
  if (users.empty()) return;
  uint64_t chosen = users.back();
  // Walks backwards so that, among several matching uses, the one nearest the stop line wins.
  for (auto it = users.rbegin(); it != users.rend(); ++it) {
    std::string_view line = lines[*it - 1];
    size_t found = line.find(macro);
    std::string rest =
        found == std::string_view::npos ? std::string() : strip_whitespace(line.substr(found + macro.size()));
    // The second direction covers an argument that continues on the next line, where the rest of
    // this line is shorter than the needle. An empty rest has to be excluded because it is a
    // prefix of any needle, and a macro at the end of a line would match without evidence.
    if (!needle.empty() && !rest.empty() &&
        (std::string_view(rest).starts_with(needle) || needle.starts_with(rest))) {
      chosen = *it;
      break;
    }
  }
  out.push_back(window(chosen, 1, 1, lines.size(), kUnclosed));
}

// Adds a window for each line number the message gives after the phrase, in message order. Numbers
// beyond the file are kept, since window() moves them to the last line.
void env_candidates(const DiagnosedError& error, uint64_t n, std::vector<Candidate>& out) {
  constexpr std::string_view kPhrase = "on input line ";
  std::string_view message = error.message;
  for (size_t at = message.find(kPhrase); at != std::string_view::npos;
       at = message.find(kPhrase, at + 1)) {
    std::string digits = parse_leading_number(message.substr(at + kPhrase.size()));
    if (digits.empty()) continue;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A number too large for 64 bits makes from_chars report an error and is skipped, not clamped.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    out.push_back(window(value, 1, 1, n, kEnvOpened));
  }
}

void page_candidates(const std::vector<std::string_view>& lines, std::vector<Candidate>& out) {
  size_t found = 0;
  // Stopping at eight hits bounds this collector to 8 * 3 = 24 lines, which leaves budget for the
  // candidates appended later.
  for (uint64_t k = 1; k <= lines.size() && found < 8; ++k) {
    std::string_view code = code_part(lines[k - 1]);
    bool sets = std::any_of(kPageCommands.begin(), kPageCommands.end(),
                            [&](std::string_view command) { return contains_command(code, command); });
    if (!sets) continue;
    out.push_back(window(k, 1, 1, lines.size(), kPageSettings));
    ++found;
  }
  if (found > 0) return;
  uint64_t last = 40;
  for (uint64_t k = 1; k <= lines.size(); ++k) {
    if (code_part(lines[k - 1]).find("\\begin{document}") != std::string_view::npos) {
      last = std::min<uint64_t>(k + 3, 60);
      break;
    }
  }
  // The file has at least one line here because pick_excerpts returns early for an empty text, so
  // the range cannot become 1..0.
  out.push_back(Candidate{1, std::min<uint64_t>(last, lines.size()), kPreamble});
}

void package_candidates(const std::vector<std::string_view>& lines, const DiagnosedError& error,
                        std::vector<Candidate>& out) {
  std::vector<std::string_view> words = white_space_words(error.message);
  // The second word is taken as the package name: "Package geometry Error: bad" gives "geometry".
  std::string_view name = words.size() >= 2 ? words[1] : std::string_view();
  for (uint64_t k = 1; k <= lines.size(); ++k) {
    std::string_view code = code_part(lines[k - 1]);
    if (!contains_command(code, "\\usepackage") && !contains_command(code, "\\RequirePackage") &&
        !contains_command(code, "\\documentclass")) {
      continue;
    }
    bool loads = false;
    size_t begin = 0;
    for (size_t i = 0; i <= code.size() && !loads; ++i) {
      if (i < code.size() && code[i] != '{' && code[i] != ',' && code[i] != '}') continue;
      loads = trim_white_space(code.substr(begin, i - begin)) == name;
      begin = i + 1;
    }
    if (loads) out.push_back(window(k, 1, 1, lines.size(), kPackage));
  }
}

// Looks for words of the error context anywhere in the raw lines, comments included. From
// "\\newlabel{sec:intro}{{1}}" come "newlabel" and "intro", while "sec" is too short; a line with
// \label{intro} therefore qualifies. At most three lines are taken.
void aux_candidates(const std::vector<std::string_view>& lines, const DiagnosedError& error,
                    std::vector<Candidate>& out) {
  if (!error.here) return;
  std::vector<std::string> words = long_words(*error.here);
  size_t found = 0;
  for (uint64_t k = 1; k <= lines.size() && found < 3; ++k) {
    std::string_view line = lines[k - 1];
    bool holds = std::any_of(words.begin(), words.end(),
                             [&](const std::string& word) { return line.find(word) != std::string_view::npos; });
    if (!holds) continue;
    out.push_back(window(k, 1, 1, lines.size(), kAuxSource));
    ++found;
  }
}

// Whether the compacted code part of a line defines \name with one of the definers.
bool defines(std::string_view line, std::string_view name) {
  // For "\\newcommand*{\\foo}[1]{x}" this becomes "\\newcommand\\foo[1]x", so the braced, starred
  // and bare spellings of the macro name compare alike.
  std::string compact;
  for (char c : code_part(line)) {
    if (c != '\t' && c != ' ' && c != '*' && c != '{' && c != '}') compact += c;
  }
  return std::any_of(kDefiners.begin(), kDefiners.end(), [&](std::string_view definer) {
    std::string command(definer);
    command += '\\';
    command += name;
    return contains_command(compact, command);
  });
}

void definition_candidates(const std::vector<std::string_view>& lines, const DiagnosedError& error,
                           std::vector<Candidate>& out) {
  // Names from the chain are looked up before those from the context, so they have first claim on
  // the four definitions allowed below.
  std::vector<std::string> names = chain_macro_names(error.chain);
  if (error.here) {
    std::vector<std::string> near = macro_names(before_mark(*error.here));
    size_t keep = std::min<size_t>(near.size(), 3);
    // Counts from the back, so the name that comes last before the mark is tried first.
    for (size_t i = 0; i < keep; ++i) names.push_back(near[near.size() - 1 - i]);
  }
  std::vector<std::string> used;
  size_t found = 0;
  for (const std::string& name : names) {
    if (found >= 4) break;
    // chain_macro_names may repeat a name from different entries, and the context may repeat one
    // from the chain. Without this check a definition could use up two of the four places.
    if (std::find(used.begin(), used.end(), name) != used.end()) continue;
    used.push_back(name);
    for (uint64_t k = 1; k <= lines.size(); ++k) {
      if (!defines(lines[k - 1], name)) continue;
      out.push_back(window(k, 0, 3, lines.size(), kDefinition));
      ++found;
      // The first matching definition in the file ends the search for this name. A name without
      // one does not count towards the four.
      break;
    }
  }
}

// Replays \begin and \end up to and including the stop line, and what remains on the stack is
// still open there. stop must lie within the file.
void environment_candidates(const std::vector<std::string_view>& lines, uint64_t stop,
                            std::vector<Candidate>& out) {
  struct Open {
    std::string_view name;
    uint64_t line;
  };
  std::vector<Open> stack;
  for (uint64_t k = 1; k <= stop; ++k) {
    std::string_view code = code_part(lines[k - 1]);
    size_t i = 0;
    while ((i = code.find('\\', i)) != std::string_view::npos) {
      std::string_view rest = code.substr(i + 1);
      bool begin = rest.starts_with("begin{");
      bool end = rest.starts_with("end{");
      if (!begin && !end) {
        ++i;
        continue;
      }
      // Skips the backslash plus "begin{" (6 characters) or "end{" (4) to reach the name.
      size_t name_start = i + 1 + (begin ? 6 : 4);
      size_t close = code.find('}', name_start);
      // A name whose closing brace is not on this line cannot be read, so the remainder of the
      // line is passed over.
      if (close == std::string_view::npos) break;
      std::string_view name = code.substr(name_start, close - name_start);
      if (begin) {
        stack.push_back(Open{name, k});
      } else {
        // An \end closes the nearest open environment of its name together with those opened
        // inside it. After x, y, z, an \end{y} leaves x. An \end that matches nothing leaves the
        // stack alone.
        for (size_t j = stack.size(); j-- > 0;) {
          if (stack[j].name == name) {
            stack.resize(j);
            break;
          }
        }
      }
      i = close + 1;
    }
  }
  // Removed before the two innermost are taken, so that "document" does not use up one of those
  // places.
  std::erase_if(stack, [](const Open& open) { return open.name == "document"; });
  for (size_t taken = 0; taken < 2 && taken < stack.size(); ++taken) {
    out.push_back(window(stack[stack.size() - 1 - taken].line, 0, 1, lines.size(), kAround));
  }
}

std::vector<Excerpt> admit_and_merge(const std::vector<std::string_view>& lines,
                                     const std::vector<Candidate>& candidates) {
  // One element more than there are lines, so that 1-based numbers index it directly; element 0
  // stays unused.
  std::vector<bool> covered(lines.size() + 1, false);
  size_t total_lines = 0;
  size_t total_cost = 0;
  std::vector<Excerpt> admitted;
  for (const Candidate& candidate : candidates) {
    size_t new_lines = 0;
    size_t cost = 0;
    for (uint64_t k = candidate.start; k <= candidate.end; ++k) {
      if (covered[k]) continue;
      ++new_lines;
      cost += char_count(lines[k - 1]) + 8;
    }
    // A candidate is admitted whole or not at all, and a rejected one does not end the loop, since
    // a smaller one may still fit. One whose lines are all covered costs nothing and is admitted
    // even with the budget spent, which adds its label.
    if (total_lines + new_lines > kMostLines || total_cost + cost > kMostCost) continue;
    total_lines += new_lines;
    total_cost += cost;
    for (uint64_t k = candidate.start; k <= candidate.end; ++k) covered[k] = true;
    admitted.push_back(Excerpt{{std::string(candidate.label)},
                               static_cast<uint32_t>(candidate.start),
                               static_cast<uint32_t>(candidate.end)});
  }
  // Stability keeps candidates with equal starts in priority order, which decides the order of
  // their labels after merging.
  std::stable_sort(admitted.begin(), admitted.end(),
                   [](const Excerpt& a, const Excerpt& b) { return a.start < b.start; });
  std::vector<Excerpt> merged;
  for (Excerpt& excerpt : admitted) {
    // The + 1 also joins ranges that merely touch: 2-4 and 5-7 become 2-7. Widening first keeps
    // the sum from wrapping.
    if (!merged.empty() && excerpt.start <= static_cast<uint64_t>(merged.back().end) + 1) {
      Excerpt& last = merged.back();
      // A later range may lie inside the previous one, as 14-15 does in 12-16, so the end must not
      // shrink.
      last.end = std::max(last.end, excerpt.end);
      for (std::string& label : excerpt.labels) {
        if (std::find(last.labels.begin(), last.labels.end(), label) == last.labels.end()) {
          last.labels.push_back(std::move(label));
        }
      }
    } else {
      merged.push_back(std::move(excerpt));
    }
  }
  return merged;
}

}  // namespace

DiagnosedError diagnosed_error(const Issue& issue) {
  // Designated initializers must follow the declaration order of the members in DiagnosedError.
  return DiagnosedError{.message = issue.message,
                        .chain = issue.chain,
                        .file = issue.file,
                        .here = issue.here,
                        .runaway = issue.runaway,
                        .line = issue.line,
                        .kind = issue.kind};
}

std::vector<std::string_view> source_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // After a final line feed start equals text.size(), which ends the loop without an empty last
  // line.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view code_part(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '%' && (i == 0 || line[i - 1] != '\\')) return line.substr(0, i);
  }
  return line;
}

size_t char_count(std::string_view text) { return decode_utf8(text).size(); }

std::string strip_whitespace(std::string_view text) {
  std::string out;
  auto chars = decode_utf8(text);
  for (size_t i = 0; i < chars.size(); ++i) {
    if (is_white_space(chars[i].first)) continue;
    // A character's bytes run to the start of the next one, so they are copied as they stand
    // without being encoded again.
    size_t end = i + 1 < chars.size() ? chars[i + 1].second : text.size();
    out.append(text.substr(chars[i].second, end - chars[i].second));
  }
  return out;
}

bool contains_command(std::string_view text, std::string_view command) {
  if (command.empty()) return true;
  bool letter_end = is_ascii_letter(command.back());
  // Goes on after a match that turned out to be part of a longer name, so "\\lheadline \\lhead{x}"
  // still yields \lhead at its second place.
  for (size_t at = text.find(command); at != std::string_view::npos; at = text.find(command, at + 1)) {
    if (!letter_end) return true;
    size_t after = at + command.size();
    if (after == text.size() || (!is_ascii_letter(text[after]) && text[after] != '@')) return true;
  }
  return false;
}

std::vector<std::string> macro_names(std::string_view text) {
  std::vector<std::string> names;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    size_t end = i + 1;
    while (end < text.size() && (is_ascii_letter(text[end]) || text[end] == '@')) ++end;
    if (end == i + 1) continue;
    std::string name(text.substr(i + 1, end - i - 1));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    // The loop's ++i then lands on the first character after the name, which may itself be a
    // backslash, as in "\\a\\b@c".
    i = end - 1;
  }
  return names;
}

std::vector<std::string> chain_macro_names(const std::vector<std::string>& chain) {
  std::vector<std::string> names;
  for (const std::string& entry : chain) {
    // Repeats are dropped within one entry but not across entries, so callers that need unique
    // names must filter.
    for (std::string& name : macro_names(before_mark(entry))) names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> long_words(std::string_view text) {
  std::vector<std::string> words;
  auto chars = decode_utf8(text);
  size_t run = 0;
  // The extra step past the end closes a run that reaches the end of the text.
  for (size_t i = 0; i <= chars.size(); ++i) {
    if (i < chars.size() && is_letter_or_number(chars[i].first)) {
      ++run;
      continue;
    }
    if (run >= 4) {
      // run counts characters, not bytes, so the run began run characters back. In "ab cdef" the
      // loop ends with i = 7 and run = 4, giving the character at index 3.
      size_t begin = chars[i - run].second;
      size_t end = i < chars.size() ? chars[i].second : text.size();
      words.emplace_back(text.substr(begin, end - begin));
    }
    run = 0;
  }
  return words;
}

std::vector<Excerpt> pick_excerpts(std::string_view text, std::string_view file,
                                   const DiagnosedError& error) {
  std::vector<std::string_view> lines = source_lines(text);
  // Guarantees n >= 1 from here on, which the clamping to 1..n relies on.
  if (lines.empty()) return {};
  uint64_t n = lines.size();
  std::optional<uint64_t> stop;
  // A line number means something only in the file it belongs to. For another file stop stays
  // empty, and the stop window and open environments are left out.
  if (error.line && error.file && *error.file == file) {
    stop = *error.line == 0 ? 1 : std::min<uint64_t>(*error.line, n);
  }
  std::vector<Candidate> candidates;
  // Runs before the general collectors so that the ranges specific to the error kind get the
  // budget first.
  switch (error.kind) {
    case IssueKind::Scan:
      scan_candidates(lines, stop, error, candidates);
      break;
    case IssueKind::Env:
      env_candidates(error, n, candidates);
      break;
    case IssueKind::Output:
    case IssueKind::End:
      page_candidates(lines, candidates);
      break;
    case IssueKind::Package:
      package_candidates(lines, error, candidates);
      break;
    case IssueKind::Aux:
      aux_candidates(lines, error, candidates);
      break;
    default:
      break;
  }
  definition_candidates(lines, error, candidates);
  if (stop) {
    bool short_stop = error.kind == IssueKind::Env || error.kind == IssueKind::Output ||
                      error.kind == IssueKind::End;
    candidates.push_back(short_stop ? window(*stop, 1, 0, n, kStopped) : window(*stop, 4, 2, n, kStopped));
    environment_candidates(lines, *stop, candidates);
  }
  return admit_and_merge(lines, candidates);
}

}  // namespace quor
