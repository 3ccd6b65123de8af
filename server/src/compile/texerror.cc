/*
 * Turns one TeX error in a log into an Issue. read_error_block joins the error line with its
 * continuation lines, looks just above for a runaway report, and has read_context walk the lines
 * below for macro levels and the source line. The gathered message, file, chain and position then
 * go through classify_error before the issue is pushed. Positions are zero-based indices into
 * p.lines until the issue is filled, where they become one-based.
 */
#include "compile/texerror.h"

#include <algorithm>
#include <string>
#include <utility>

namespace quor {

namespace {

constexpr size_t kContextWindow = 400;
constexpr size_t kMaxChain = 12;
constexpr size_t kBeforeChars = 60;
constexpr size_t kAfterChars = 30;
constexpr std::string_view kHere = "\u27E8here\u27E9";
constexpr std::string_view kEllipsis = "\u2026";

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's end, so a text shorter than the prefix compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ':' || c == '@' || c == '_';
}

size_t utf8_length(std::string_view text) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte "é" counts
  // as 1.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Byte length of the first character of a non-empty text.
size_t first_char_bytes(std::string_view text) {
  size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

// The macro level a context line names: "\name", "\" and one character, or "<...>"; empty for
// any other line.
std::string_view level_name(std::string_view t) {
  if (starts_with(t, "\\")) {
    size_t n = 1;
    while (n < t.size() && is_name_char(t[n])) ++n;
    // For a control symbol such as "\%" the loop stops at once; the next character is taken whole,
    // so a multi-byte one is not split.
    if (n == 1 && t.size() > 1) n += first_char_bytes(t.substr(1));
    return t.substr(0, n);
  }
  if (starts_with(t, "<")) {
    size_t close = t.find('>');
    return close == std::string_view::npos ? t : t.substr(0, close + 1);
  }
  return {};
}

bool adds_nothing(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {"\\GenericError", "\\@latex@error",
                                                  "\\PackageError",  "\\ClassError",
                                                  "\\@err@",         "\\msg_error:nnn"};
  // An empty name stands for a "..." line: it stays out of the chain, though read_context still
  // counts it as part of the block.
  if (name.empty() || name.find(':') != std::string_view::npos ||
      name.find('_') != std::string_view::npos) {
    return true;
  }
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

std::string chain_entry(std::string_view name, std::string_view t,
                        std::optional<std::string_view> after) {
  std::string before(trim_text(t.substr(name.size())));
  // The error point lies between the halves, so this one loses its start and the tail its end: of
  // 75 characters the first 15 go.
  if (size_t n = utf8_length(before); n > kBeforeChars) {
    before = std::string(kEllipsis) + skip_chars(before, n - kBeforeChars);
  }
  std::string tail(after.value_or(std::string_view()));
  if (utf8_length(tail) > kAfterChars) {
    std::string rest = skip_chars(tail, kAfterChars);
    // What skip_chars leaves gives the byte length of the kept part, so the cut falls between
    // characters.
    tail = tail.substr(0, tail.size() - rest.size()) + std::string(kEllipsis);
  }
  std::string entry(name);
  entry += ' ';
  entry += before;
  entry += kHere;
  entry += tail;
  return entry;
}

struct Context {
  std::vector<std::string> chain;
  std::optional<std::string> here;
  std::optional<uint32_t> source_line;
  size_t last = 0;  // index of the last log line of the block
};

Context read_context(const LogParser& p, size_t m) {
  Context c;
  // With no context below, the block ends at the message's last line.
  c.last = m;
  size_t stop = std::min(m + 1 + kContextWindow, p.lines.size());
  for (size_t k = m + 1; k < stop; ++k) {
    std::string_view line = p.lines[k];
    std::string_view t = trim_text_start(line);
    if (starts_with(line, "== ")) break;
    if (auto error = parse_error_line(line, p.exists)) {
      // A fatal closing line is passed over; another error line belongs to the next block and ends
      // this one.
      if (is_fatal_line(error->message)) continue;
      break;
    }
    // Such a line is the second half of an entry, already taken as `after` when k stood on the
    // line above.
    if (starts_with(line, " ") && !starts_with(t, "...")) continue;
    if (trim_text(line).empty()) continue;
    if (starts_with(t, "Here is how much") || starts_with(t, "No pages of output") ||
        starts_with(t, "Transcript written")) {
      break;
    }
    std::optional<std::string_view> after;
    if (k + 1 < p.lines.size()) {
      std::string_view next = p.lines[k + 1];
      if (starts_with(next, " ") && !starts_with(trim_text_start(next), "...")) {
        after = trim_text(next);
      }
    }
    // A second half belongs to the block even when it is blank after trimming.
    size_t end_of_entry = after ? k + 1 : k;

    if (t.size() > 2 && starts_with(t, "l.") && t[2] >= '0' && t[2] <= '9') {
      std::string digits = parse_leading_number(t.substr(2));
      c.source_line = leading_u32(digits);
      std::string_view rest = t.substr(2 + digits.size());
      std::string_view before = starts_with(rest, " ") ? trim_text_end(rest.substr(1)) : "";
      std::string here(before);
      here += kHere;
      here += after.value_or(std::string_view());
      c.here = std::move(here);
      c.last = end_of_entry;
      break;
    }

    std::string_view name = level_name(t);
    if (name.empty() && !starts_with(t, "...")) continue;
    // Breaking before c.last moves leaves this line outside the block.
    if (name == "<*>" || t.find("\\@@input") != std::string_view::npos) break;
    if (!adds_nothing(name) && c.chain.size() < kMaxChain) {
      c.chain.push_back(chain_entry(name, t, after));
    }
    // Entries left out of the chain, skipped or past the twelfth, still extend the block.
    c.last = end_of_entry;
  }
  return c;
}

bool names_package(std::string_view message) {
  return starts_with(message, "LaTeX Error:") || package_error_source(message).has_value();
}

}  // namespace

size_t read_error_block(LogParser& p, size_t i) {
  ErrorLine e = *parse_error_line(p.lines[i], p.exists);
  if (is_fatal_line(e.message)) return i + 1;

  // The package test is made again after each wrapped piece, since TeX may break the error
  // line inside the package name itself.
  std::string text = e.message;
  bool package = names_package(text);
  size_t m = i;
  for (size_t j = i + 1; j < p.lines.size(); ++j) {
    std::string_view line = p.lines[j];
    if (trim_text(line).empty() || is_message_start(line)) break;
    // A wrapped line goes on without a blank, so "Pack" and "age" rejoin; other continuations are
    // accepted only for package or LaTeX errors and get one.
    if (line_wrapped(p, m)) {
      text.append(line);
      package = package || names_package(text);
    } else if (package && (starts_with(line, " ") || has_paren_prefix(line))) {
      text += ' ';
      text.append(strip_paren_prefix(line));
    } else {
      break;
    }
    m = j;
  }
  // This is a view into text, which must stay unchanged until message has copied it.
  std::string_view cleaned = trim_text(text);
  while (starts_with(cleaned, "LaTeX Error: ")) cleaned.remove_prefix(13);
  std::string message(trim_text(cleaned));

  std::optional<std::string> runaway;
  if (i >= 2 && starts_with(p.lines[i - 2], "Runaway ")) {
    std::string_view text_line = trim_text(p.lines[i - 1]);
    // A blank line here leaves runaway unset, so the block then starts at the error line.
    if (!text_line.empty()) runaway = std::string(text_line);
  }

  Context context = read_context(p, m);

  Issue issue;
  // The class looks at the file as the log names it: an auxiliary file in the output folder is
  // named by an absolute path, which has no project-relative form.
  std::optional<std::string> raw_file;
  if (e.file) {
    raw_file = e.file;
    if (auto file = normalize_log_path(*e.file)) {
      issue.file = std::move(file);
      // The number on the error line wins over the one from the "l." line; if the path cannot be
      // normalized, both file and line stay empty.
      issue.line = e.line ? e.line : context.source_line;
    }
  } else {
    raw_file = current_raw_file(p);
    issue.file = current_file(p);
    if (issue.file) issue.line = context.source_line;
  }
  issue.level = IssueLevel::Error;
  // This must come before the moves below, which empty the context.
  issue.kind = classify_error(message, raw_file, context.here, context.chain, runaway.has_value());
  issue.source = package_error_source(message);
  issue.here = std::move(context.here);
  issue.chain = std::move(context.chain);
  // The report starts two lines above the error: with i = 10 the first line is 9 with a runaway,
  // else 11.
  issue.log_first = static_cast<uint32_t>(runaway ? i - 1 : i + 1);
  issue.log_last = static_cast<uint32_t>(context.last + 1);
  issue.runaway = std::move(runaway);
  issue.message = std::move(message);
  push_issue(p, std::move(issue));
  return context.last + 1;
}

}  // namespace quor
