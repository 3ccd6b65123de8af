/*
 * Turns the console output of a TeX run into issues, one message at a time. parse_tex_log looks at
 * the line at an index, hands it to the reader for that sort of message and returns the index to
 * go on from, so the caller drives the loop. A reader gathers the continuation lines, builds an
 * Issue and passes it to push_issue, which drops duplicates and applies the caps; take_issues
 * collects the result at the end. The readers share the LogParser, whose stack track_files keeps
 * from the parentheses of ordinary lines. Since current_file reads that stack, lines must be
 * parsed in order from the first.
 */
#include "compile/logparse.h"

#include <charconv>
#include <utility>

#include "core/paths.h"
#include "compile/texerror.h"
#include "texlive/fontgen.h"

namespace quor {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Length of the UTF-8 sequence that the lead byte announces; 1 for ASCII and stray bytes.
size_t sequence_length(unsigned char lead) {
  // The bounds leave out bytes that cannot start valid UTF-8: 0x80 to 0xC1 (continuation bytes and
  // overlong forms) and 0xF5 upward all give 1. The 0xF0 test has to come first, because the next
  // one only checks its upper end inside.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// The code point starting at byte i and its length; an invalid sequence reads as one U+FFFD byte.
std::pair<char32_t, size_t> char_at(std::string_view text, size_t i) {
  auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  size_t n = sequence_length(lead);
  // A sequence cut off by the end of the text advances by one byte like any other invalid one, so
  // loops that add the returned length always move on and never pass the end.
  if (n == 1 || i + n > text.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the lead byte: for n = 3 the mask is 0xFF >> 4 = 0x0F, so 0xE2 gives
  // 2. Each continuation byte then adds six bits.
  char32_t c = lead & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, n};
}

// Length of the white-space character at byte i, 0 when there is none.
size_t white_space_at(std::string_view text, size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
  auto [c, n] = char_at(text, i);
  return is_white_space(c) ? n : 0;
}

// Start of the character that ends right before byte `end`.
size_t previous_char_start(std::string_view text, size_t end) {
  // `end` must be above 0. The walk back takes at most three steps, as no UTF-8 sequence has more
  // than three continuation bytes.
  size_t i = end - 1;
  size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  // A lone continuation byte counts as one character of its own.
  if (char_at(text, i).second != end - i) return end - 1;
  return i;
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += char_at(text, i).second) ++n;
  return n;
}

// The text split at white space and joined with single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t ws = white_space_at(text, i);
    if (ws > 0) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing white space vanish: "  a \t b " becomes "a b".
      pending_space = !out.empty();
      i += ws;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    size_t n = char_at(text, i).second;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// The whole text read as a decimal number; "inf" and "nan" read too.
std::optional<double> read_double(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (starts_with(text, "+")) text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Anything left over after the number makes the whole text unreadable: "12.5" gives 12.5 but
  // "12.5x" gives none.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Tells a file name from ordinary words after a "(". The comparison is exact and case-sensitive,
// and a name whose only dot is its first character does not count.
bool has_known_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  static constexpr std::string_view kKnown[] = {
      "fd",  "tex", "sty", "cls", "cfg", "def", "clo", "bbl", "aux", "toc",
      "lof", "lot", "out", "ldf", "ltx", "bib", "ind", "gls", "nav", "snm"};
  for (auto known : kKnown) {
    if (ext == known) return true;
  }
  return false;
}

// The slash after the colon is required, so that "a:12" is not taken for a drive.
bool has_drive_prefix(std::string_view text) {
  return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' &&
         (text[2] == '/' || text[2] == '\\');
}

bool looks_like_path(std::string_view name) {
  return starts_with(name, "/") || starts_with(name, "./") || starts_with(name, "../") ||
         starts_with(name, ".\\") || has_drive_prefix(name);
}

// Where a file name that follows "(" ends: white space, a parenthesis, "[" or "{".
size_t name_end(std::string_view text, size_t from, bool stop_at_brackets) {
  size_t i = from;
  while (i < text.size()) {
    char c = text[i];
    if (c == '(' || c == ')') break;
    if (stop_at_brackets && (c == '[' || c == '{')) break;
    if (white_space_at(text, i) > 0) break;
    // Steps by whole characters, so a byte inside a multi-byte character is never tested as a
    // delimiter or as white space.
    i += char_at(text, i).second;
  }
  return i;
}

// TeX writes "(./name with space.tex" unquoted: where the name read up to its first space is
// followed by more, the end is moved to the last space-separated end at which the longer name
// is an existing file (at most eight spaces further); otherwise it stays.
size_t spaced_name_end(const LogParser& p, std::string_view line, size_t from, size_t end) {
  size_t best = end;
  size_t at = end;
  for (int spaces = 0; spaces < 8 && at < line.size() && line[at] == ' '; ++spaces) {
    at = name_end(line, at + 1, true);
    // A miss does not end the search, because a prefix of the name need not be a file: for "my
    // long file.tex", "my long" fails and the next round finds the full name. `best` holds the
    // last hit, or the first end when there was none.
    if (p.exists(line.substr(from, at - from))) best = at;
  }
  return best;
}

// LuaTeX writes a name that holds a blank in double quotes: ("./part one.tex". Pushes the name
// without its quotes (taking the start of the next line when the quote closes only there) and
// returns where the visit goes on: after the closing quote, so parentheses inside the name do
// not count. Returns npos, pushing nothing, when no quote follows the "(" at `open`, or when
// the quote closes neither on this line nor on the next one of a wrapped line: then the "(" is
// an ordinary one.
size_t track_quoted_name(LogParser& p, size_t index, size_t open) {
  std::string_view line = p.lines[index];
  if (open + 1 >= line.size() || line[open + 1] != '"') return std::string_view::npos;
  size_t close = line.find('"', open + 2);
  std::string name(line.substr(open + 2, close == std::string_view::npos ? std::string_view::npos
                                                                          : close - open - 2));
  if (close == std::string_view::npos) {
    // is_wrapped can hold for the last line too, so the existence of a next line is checked on its
    // own before it is read.
    if (index + 1 >= p.lines.size() || !line_wrapped(p, index)) return std::string_view::npos;
    std::string_view next = p.lines[index + 1];
    size_t next_close = next.find('"');
    if (next_close == std::string_view::npos) return std::string_view::npos;
    name.append(next.substr(0, next_close));
  }
  bool is_file = !name.empty() && (has_known_extension(name) || looks_like_path(name));
  // Text in quotes that is no file name still gets an empty entry, so that the ")" closing it
  // later pops that entry and not the file around it.
  p.stack.push_back(is_file ? std::move(name) : std::string());
  // When the quote closes on the next line, nothing after the opening quote on this line is left
  // to visit; line.size() ends the caller's scan.
  return close == std::string_view::npos ? line.size() : close + 1;
}

// Keeps the stack in step with the parentheses of one line. Each "(" pushes an entry, named or
// empty, and each ")" pops one: "(./a.tex (see above) text" pushes "./a.tex", pushes and pops "",
// and leaves "./a.tex" as the current file.
void track_files(LogParser& p, size_t index) {
  std::string_view line = p.lines[index];
  size_t i = line.find_first_of("()");
  while (i != std::string_view::npos) {
    if (line[i] == ')') {
      // A ")" without an open entry is ignored, since ordinary text may hold unbalanced
      // parentheses.
      if (!p.stack.empty()) p.stack.pop_back();
    } else if (size_t after = track_quoted_name(p, index, i); after != std::string_view::npos) {
      i = line.find_first_of("()", after);
      continue;
    } else {
      size_t end = name_end(line, i + 1, true);
      // spaced_name_end calls p.exists without checking it, and calling an empty std::function
      // throws, so the probe is tested here.
      if (p.exists && end < line.size() && line[end] == ' ') end = spaced_name_end(p, line, i + 1, end);
      std::string_view name = line.substr(i + 1, end - i - 1);
      bool is_file = !name.empty() && (has_known_extension(name) || looks_like_path(name));
      if (!is_file) {
        p.stack.emplace_back();
      } else {
        std::string entry(name);
        // Only a name that reaches the very end of a wrapped line can go on in the next one; a
        // name ended by a space or bracket is complete.
        if (end == line.size() && index + 1 < p.lines.size() && line_wrapped(p, index)) {
          std::string_view next = p.lines[index + 1];
          entry.append(next.substr(0, name_end(next, 0, false)));
        }
        p.stack.push_back(std::move(entry));
      }
    }
    i = line.find_first_of("()", i + 1);
  }
}

// The line must contain "fatal:", which parse_tex_log has checked; otherwise the offset after find
// would be meaningless. The message is the text after it, and the issue gets neither file nor
// line.
void add_driver_issue(LogParser& p, size_t index) {
  std::string_view line = p.lines[index];
  Issue issue;
  issue.level = IssueLevel::Error;
  issue.kind = IssueKind::Driver;
  issue.message = std::string(trim_text(line.substr(line.find("fatal:") + 6)));
  issue.log_first = issue.log_last = static_cast<uint32_t>(index + 1);
  push_issue(p, std::move(issue));
}

// Reads "Missing character: There is no X in font F!" with its wrapped lines, and stores X as the
// key and F as the source. Returns the index after the last line it took.
size_t add_missing_char_issue(LogParser& p, size_t index) {
  // 19 is the length of "Missing character: ", which parse_tex_log has matched.
  std::string text(p.lines[index].substr(19));
  size_t j = index;
  while (line_wrapped(p, j) && j + 1 < p.lines.size() && !p.lines[j + 1].empty() &&
         !is_message_start(p.lines[j + 1])) {
    ++j;
    // Wrapped lines are joined without a space, because the break may fall inside a word or font
    // name.
    text.append(p.lines[j]);
  }
  std::string_view body = text;
  if (starts_with(body, "There is no ")) body.remove_prefix(12);
  std::string_view character = body, font;
  if (size_t at = body.find(" in font "); at != std::string_view::npos) {
    character = body.substr(0, at);
    font = body.substr(at + 9);
  }
  while (!font.empty() && font.back() == '!') font.remove_suffix(1);
  // Cuts the font features and then the brackets of a font given by file name:
  // "[lmroman10-regular]:+tlig" becomes "lmroman10-regular". The "!" has to be gone before this,
  // or it would hide a closing bracket at the end.
  font = font.substr(0, font.find(':'));
  while (!font.empty() && (font.front() == '[' || font.front() == ']')) font.remove_prefix(1);
  while (!font.empty() && (font.back() == '[' || font.back() == ']')) font.remove_suffix(1);

  Issue issue;
  issue.level = IssueLevel::Warning;
  issue.kind = IssueKind::MissingChar;
  issue.message = std::string(trim_text(text));
  issue.key = std::string(trim_text(character));
  if (!font.empty()) issue.source = std::string(font);
  issue.file = current_file(p);
  issue.log_first = static_cast<uint32_t>(index + 1);
  issue.log_last = static_cast<uint32_t>(j + 1);
  push_issue(p, std::move(issue));
  return j + 1;
}

// The first matching test decides, so a message from "LaTeX Font" becomes Font only when its
// wording fits none of the kinds above. The prefix tests expect text whose white space is already
// collapsed.
IssueKind warning_kind(std::string_view m, std::string_view source) {
  auto contains = [&](std::string_view part) { return m.find(part) != std::string_view::npos; };
  if (starts_with(m, "Reference ") && contains("undefined")) return IssueKind::UndefinedRef;
  if (contains("Citation ") && contains("undefined")) return IssueKind::UndefinedCite;
  if (starts_with(m, "The following entry could not be found")) return IssueKind::UndefinedCite;
  if (starts_with(m, "Label ") && contains("multiply defined")) return IssueKind::MultiplyDefined;
  if (starts_with(m, "Float too large for page")) return IssueKind::FloatTooLarge;
  if (starts_with(m, "There were undefined") || starts_with(m, "There were multiply") ||
      starts_with(m, "Label(s) may have changed") || contains("Rerun to get") ||
      starts_with(m, "Please (re)run") || starts_with(m, "Please rerun")) {
    return IssueKind::Summary;
  }
  if (source == "LaTeX Font") return IssueKind::Font;
  return IssueKind::Other;
}

// Finds the label or citation name a warning is about. "Citation `knuth84' on page 3 undefined"
// gives "knuth84"; a message without a quoted name, or with empty quotes, gives none.
std::optional<std::string> warning_key(std::string_view m, IssueKind kind) {
  if (kind == IssueKind::UndefinedCite && starts_with(m, "The following entry")) {
    size_t at = m.find("database:");
    if (at == std::string_view::npos) return std::nullopt;
    // This form of message has no quotes around the entry, so the first word after "database:" is
    // taken as the key.
    std::string word = collapse_white_space(m.substr(at + 9));
    word = word.substr(0, word.find(' '));
    if (word.empty()) return std::nullopt;
    return word;
  }
  // The search for quotes starts after the marker word, so that a quoted text before it is not
  // taken for the key. Without a marker it starts at the beginning.
  size_t from = 0;
  for (std::string_view word : {"Reference ", "Citation ", "Label "}) {
    if (size_t at = m.find(word); at != std::string_view::npos) {
      from = at + word.size();
      break;
    }
  }
  size_t open = m.find_first_of("`'", from);
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = m.find('\'', open + 1);
  if (close == std::string_view::npos || close == open + 1) return std::nullopt;
  return std::string(m.substr(open + 1, close - open - 1));
}

// Gathers the whole warning before looking at its content, since the line number or the key may
// stand on a continuation line. Text is added until an empty line, the start of another message or
// the end of the log.
size_t add_warning_issue(LogParser& p, size_t index, WarningHeader header) {
  std::string text = std::move(header.body);
  size_t j = index;
  while (j + 1 < p.lines.size()) {
    std::string_view next = p.lines[j + 1];
    if (trim_text(next).empty() || is_message_start(next)) break;
    // Tested before the wrap, because a prefix such as "(hyperref)" is layout and must not end up
    // in the message even when the line before it is 79 bytes long.
    if (has_paren_prefix(next)) {
      text += ' ';
      text.append(strip_paren_prefix(next));
    } else if (line_wrapped(p, j)) {
      // The line goes on where TeX broke it: a blank at the break belongs to the text.
      text.append(next);
    } else {
      text += ' ';
      text.append(trim_text(next));
    }
    ++j;
  }

  std::optional<uint32_t> input_line;
  static constexpr std::string_view kPhrase = "on input line ";
  if (size_t at = text.find(kPhrase); at != std::string::npos) {
    std::string_view after = std::string_view(text).substr(at + kPhrase.size());
    if (auto n = leading_u32(after)) {
      input_line = n;
      size_t skip = parse_leading_number(after).size();
      while (skip < after.size() && after[skip] == '.') ++skip;
      text = text.substr(0, at) + std::string(after.substr(skip));
    }
  }
  // Joining lines and cutting out the phrase can leave double spaces. They are collapsed before
  // classifying, because warning_kind, warning_key and the fixed offset of the float size rely on
  // single ones.
  std::string m = collapse_white_space(text);
  IssueKind kind = warning_kind(m, header.source);

  Issue issue;
  issue.level = IssueLevel::Warning;
  issue.kind = kind;
  std::string_view source = header.source;
  for (std::string_view word : {"Package ", "Class "}) {
    if (starts_with(source, word)) {
      // Takes the second word only: "Package hyperref" gives "hyperref". A source of "LaTeX" or
      // "LaTeX Font" matches neither word and leaves issue.source unset.
      std::string_view rest = source.substr(word.size());
      issue.source = std::string(rest.substr(0, rest.find(' ')));
    }
  }
  if (kind == IssueKind::UndefinedRef || kind == IssueKind::UndefinedCite ||
      kind == IssueKind::MultiplyDefined) {
    issue.key = warning_key(m, kind);
  }
  if (kind == IssueKind::FloatTooLarge && m.size() >= 28) {
    // The fixed text "Float too large for page by " is ASCII, so byte 28 starts the number.
    std::string_view amount = std::string_view(m).substr(28);
    // Only the part before the unit is a number: from "12.5pt on page 3" this leaves "12.5". If it
    // does not read as a number, pt stays absent.
    amount = amount.substr(0, amount.find("pt"));
    issue.pt = read_double(trim_text(amount));
  }
  // A line number means nothing without its file, so it is dropped when the current file is
  // unknown or outside the project.
  if (input_line) {
    if (auto file = current_file(p)) {
      issue.file = std::move(file);
      issue.line = input_line;
    }
  }
  // Moved last, because the kind, the key and the size above are all read from m.
  issue.message = std::move(m);
  issue.log_first = static_cast<uint32_t>(index + 1);
  issue.log_last = static_cast<uint32_t>(j + 1);
  push_issue(p, std::move(issue));
  return j + 1;
}

size_t add_box_issue(LogParser& p, size_t index, IssueKind kind) {
  std::string_view line = p.lines[index];
  size_t j = index;
  while (j + 1 < p.lines.size()) {
    std::string_view next = p.lines[j + 1];
    if (next.empty() || is_message_start(next)) break;
    // Lines starting with "[]" or a backslash are the printed content of the box. They are
    // consumed so that parentheses in them do not reach track_files.
    if (!starts_with(next, "[]") && !starts_with(next, "\\") && !line_wrapped(p, j)) break;
    ++j;
  }

  std::string_view m = line;
  // The place is cut from the message because it is stored as line and line_end. The numbers below
  // are therefore read from the full line, not from m.
  for (std::string_view cut : {" in paragraph", " in alignment", " detected at"}) {
    m = m.substr(0, m.find(cut));
  }
  m = trim_text_end(m);
  while (m.size() >= 2 && m.substr(m.size() - 2) == "[]") m.remove_suffix(2);
  m = trim_text_end(m);

  Issue issue;
  issue.level = IssueLevel::Box;
  issue.kind = kind;
  issue.message = std::string(m);
  if (size_t at = line.find(" at lines "); at != std::string_view::npos) {
    std::string_view after = line.substr(at + 10);
    issue.line = leading_u32(after);
    std::optional<uint32_t> end;
    if (size_t dash = after.find("--"); dash != std::string_view::npos) {
      end = leading_u32(after.substr(dash + 2));
    }
    // A range such as "10--10" is stored as a single line. The end is kept when it differs or when
    // the start could not be read.
    if (end && (!issue.line || *issue.line != *end)) issue.line_end = end;
  } else if (size_t at = line.find(" at line "); at != std::string_view::npos) {
    issue.line = leading_u32(line.substr(at + 9));
  }
  // Underfull boxes report a badness instead of a size, so they keep no pt, and push_issue ranks
  // them as 0.
  if (kind == IssueKind::OverfullH || kind == IssueKind::OverfullV) {
    if (size_t open = line.find('('); open != std::string_view::npos) {
      if (size_t unit = line.find("pt", open + 1); unit != std::string_view::npos) {
        issue.pt = read_double(line.substr(open + 1, unit - open - 1));
      }
    }
  }
  issue.file = current_file(p);
  issue.log_first = static_cast<uint32_t>(index + 1);
  issue.log_last = static_cast<uint32_t>(j + 1);
  push_issue(p, std::move(issue));
  return j + 1;
}

}  // namespace

std::string_view trim_text_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t n = white_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_text_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t start = previous_char_start(text, end);
    // The white space must fill the whole last character. For a visible character white_space_at
    // gives 0, which never equals its length, and the loop stops.
    if (white_space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_text(std::string_view text) {
  return trim_text_end(trim_text_start(text));
}

bool is_wrapped(std::string_view line, std::optional<std::string_view> next) {
  static constexpr size_t kWidth = 79;
  // Holds whether or not there is a next line, so callers must check that one exists before they
  // read it.
  if (line.size() == kWidth) return true;
  if (line.size() > kWidth && char_count(line) == kWidth) return true;
  if (!next || next->empty()) return false;
  auto lead = static_cast<unsigned char>(next->front());
  // LuaTeX moves a multi-byte character that would reach the 79th byte to the next line.
  if (line.size() < kWidth && lead >= 0xC2) {
    // Example: a line of 76 bytes followed by a three-byte character counts as wrapped, since 76 +
    // 3 reaches 79; one of 75 bytes does not.
    size_t n = sequence_length(lead);
    if (n > 1 && line.size() + n >= kWidth) return true;
  }
  // pdfTeX cut a UTF-8 sequence in two; both halves were replaced when the output was decoded.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Needed when earlier multi-byte characters keep the count below 79: 37 two-byte characters, 4
  // ASCII ones and a replaced lead byte make 81 bytes but only 42 characters.
  return line.size() > kWidth && line.substr(line.size() - 3) == kReplacement &&
         starts_with(*next, kReplacement);
}

std::optional<ErrorLine> parse_error_line(std::string_view line, const FileProbe& exists) {
  if (starts_with(line, "! ")) return ErrorLine{std::nullopt, std::nullopt, std::string(line.substr(2))};
  std::string_view r = starts_with(line, "error: ") ? line.substr(7) : line;
  // Skips the colon of a drive, so that in "C:/a.tex:12: msg" the first colon found is the one
  // after the file name.
  size_t from = has_drive_prefix(r) ? 2 : 0;
  size_t c1 = r.find(':', from);
  if (c1 == std::string_view::npos) return std::nullopt;
  size_t c2 = r.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view file = r.substr(0, c1);
  std::string_view number = r.substr(c1 + 1, c2 - c1 - 1);
  // These tests keep ordinary text with two colons from passing as an error: the file part needs a
  // dot and must not begin with the "(" of a file being opened.
  if (file.empty() || file.front() == '(' || file.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  if (file.find(' ') != std::string_view::npos && !(exists && exists(file))) return std::nullopt;
  // The text between the colons must be digits throughout. A number too large for 32 bits still
  // makes an error line, only with its line absent.
  if (number.empty() || parse_leading_number(number).size() != number.size()) return std::nullopt;
  std::string_view message = r.substr(c2 + 1);
  if (!message.empty() && message.front() == ' ') message.remove_prefix(1);
  return ErrorLine{std::string(file), leading_u32(number), std::string(message)};
}

bool is_fatal_line(std::string_view message) {
  // Leading blanks are skipped because TeX prints "!  ==> Fatal error occurred" with two spaces,
  // and parse_error_line removes just one.
  std::string_view m = trim_text_start(message);
  return starts_with(m, "Emergency stop") || starts_with(m, "==> Fatal error occurred") ||
         starts_with(m, "job aborted") || starts_with(m, "cannot \\read from terminal");
}

std::optional<std::string> package_error_source(std::string_view message) {
  size_t start;
  if (starts_with(message, "Package ")) {
    start = 8;
  } else if (starts_with(message, "Class ")) {
    start = 6;
  } else {
    return std::nullopt;
  }
  // The name runs to the next space and must be followed by "Error": "Package foo Error: bar"
  // gives "foo", while other messages that begin with "Package " give none.
  size_t space = message.find(' ', start);
  if (space == std::string_view::npos) return std::nullopt;
  if (!starts_with(message.substr(space + 1), "Error")) return std::nullopt;
  return std::string(message.substr(start, space - start));
}

bool is_message_start(std::string_view line) {
  return starts_with(line, "== ") || starts_with(line, "Missing character: ") ||
         box_kind(line) || parse_warning_header(line) || parse_error_line(line);
}

bool has_paren_prefix(std::string_view line) {
  if (!starts_with(line, "(")) return false;
  size_t close = line.find(')');
  // The bound keeps white_space_at inside the line, and means that "(hyperref)" with nothing after
  // it is not a prefix.
  return close != std::string_view::npos && close + 1 < line.size() &&
         white_space_at(line, close + 1) > 0;
}

std::string_view strip_paren_prefix(std::string_view line) {
  if (has_paren_prefix(line)) return trim_text(line.substr(line.find(')') + 1));
  return trim_text(line);
}

std::optional<WarningHeader> parse_warning_header(std::string_view line) {
  static constexpr std::string_view kMark = " Warning: ";
  size_t at = line.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view source = line.substr(0, at);
  // Words are counted as spaces plus one: "Package hyperref" has 2 and "LaTeX Font" has 2.
  // Limiting the count keeps running text that happens to contain " Warning: " from being read as
  // a header.
  size_t words = 1;
  for (char c : source) words += c == ' ';
  std::string_view first = source.substr(0, source.find(' '));
  bool accepted = ((first == "Package" || first == "Class") && (words == 2 || words == 3)) ||
                  (first == "LaTeX" && (words == 1 || words == 2));
  // A double or trailing space would make the count by spaces wrong, so such a source is refused.
  if (!accepted || source.find("  ") != std::string_view::npos ||
      (!source.empty() && source.back() == ' ')) {
    return std::nullopt;
  }
  return WarningHeader{std::string(source), std::string(line.substr(at + kMark.size()))};
}

std::optional<IssueKind> box_kind(std::string_view line) {
  // "Overfull \" takes 10 bytes and the box name 4, hence the minimum of 14; "Underfull \" is one
  // byte longer.
  if (starts_with(line, "Overfull \\") && line.size() >= 14) {
    std::string_view box = line.substr(10, 4);
    if (box == "hbox") return IssueKind::OverfullH;
    if (box == "vbox") return IssueKind::OverfullV;
  } else if (starts_with(line, "Underfull \\") && line.size() >= 15) {
    std::string_view box = line.substr(11, 4);
    if (box == "hbox") return IssueKind::UnderfullH;
    if (box == "vbox") return IssueKind::UnderfullV;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_log_path(std::string_view name) {
  if (starts_with(name, "/") || starts_with(name, "\\") || has_drive_prefix(name)) {
    return std::nullopt;
  }
  while (starts_with(name, "./")) name.remove_prefix(2);
  while (starts_with(name, ".\\")) name.remove_prefix(2);
  std::string out(name);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Callers use the length of the result as the number of digits, so leading zeros have to stay.
std::string parse_leading_number(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  return std::string(text.substr(0, n));
}

std::optional<uint32_t> leading_u32(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) return std::nullopt;
  uint32_t value = 0;
  // Only the digits are passed on, so the one way to fail is overflow: 4294967295 is read,
  // 4294967296 gives none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n) return std::nullopt;
  return value;
}

std::string skip_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) i += char_at(text, i).second;
  return std::string(text.substr(i));
}

// The order of the tests decides where several fit: an error inside the output routine is Output
// whatever its message says, and a scanning error in an .aux file is Scan, not Aux.
IssueKind classify_error(std::string_view message, const std::optional<std::string>& file,
                         const std::optional<std::string>& here,
                         const std::vector<std::string>& chain, bool runaway) {
  auto contains = [&](std::string_view part) {
    return message.find(part) != std::string_view::npos;
  };
  bool aux_file = false;
  if (file && file->size() >= 4) {
    std::string_view f = *file;
    for (std::string_view ext : {".aux", ".toc", ".lof", ".lot", ".bbl", ".out", ".ind", ".gls",
                                 ".nav", ".snm"}) {
      if (f.substr(f.size() - 4) == ext) aux_file = true;
    }
  }
  for (const auto& entry : chain) {
    if (starts_with(entry, "<output>")) return IssueKind::Output;
  }
  if (contains("on input line")) {
    if (contains("ended by")) return IssueKind::Env;
    if (runaway) return IssueKind::Scan;
  } else if (runaway) {
    return IssueKind::Scan;
  }
  if (starts_with(message, "Paragraph ended before")) return IssueKind::Scan;
  if (starts_with(message, "File ended while scanning")) return IssueKind::Scan;
  if (aux_file) return IssueKind::Aux;
  if (starts_with(message, "Package ") || starts_with(message, "Class ")) return IssueKind::Package;
  if (here && starts_with(trim_text_start(*here), "\\end{document}")) return IssueKind::End;
  return IssueKind::Here;
}

void push_issue(LogParser& parser, Issue issue) {
  // The key copies its fields, because the issue itself is moved away further down.
  auto key = std::make_tuple(issue.level, issue.file, issue.line, issue.message);
  // A duplicate returns before the counters, so errors, warnings and boxes count distinct issues.
  if (!parser.seen.insert(std::move(key)).second) return;
  switch (issue.level) {
    case IssueLevel::Error:
      ++parser.errors;
      break;
    case IssueLevel::Warning:
      // The counter goes up before the test, so the 300th warning is kept and the 301st is only
      // counted. Its key stays in `seen`, so a repeat of it is not counted again.
      if (++parser.warnings > kMaxWarnings) return;
      break;
    case IssueLevel::Box:
      ++parser.boxes;
      break;
  }
  if (issue.level != IssueLevel::Box) {
    parser.issues.push_back(std::move(issue));
    return;
  }
  // Keeping the largest boxes as they come equals sorting them all at the end: the box that
  // leaves is the last among those with the smallest pt.
  uint64_t number = parser.boxes_added++;
  // Both containers must hold the same boxes: box_rank finds the one to drop and boxes_kept stores
  // it under the same number. A box without a size ranks as 0 and so leaves early.
  parser.box_rank.emplace(issue.pt.value_or(0), number);
  parser.boxes_kept.emplace(number, std::move(issue));
  if (parser.boxes_kept.size() <= kMaxBoxes) return;
  // This may be the box just added: if it ties with the smallest pt, it is the later one and goes
  // at once. boxes_kept is erased first, since the number is read through the iterator into
  // box_rank.
  auto smallest = parser.box_rank.begin();
  parser.boxes_kept.erase(smallest->second);
  parser.box_rank.erase(smallest);
}

std::vector<Issue> take_issues(LogParser& parser) {
  std::vector<Issue> out = std::move(parser.issues);
  parser.issues.clear();
  // The map is ordered by arrival number, so the boxes come out in log order. The counters and
  // `seen` stay as they are, so an issue already taken is still refused as a duplicate later.
  for (auto& [number, box] : parser.boxes_kept) out.push_back(std::move(box));
  parser.boxes_kept.clear();
  parser.box_rank.clear();
  return out;
}

std::optional<std::string> current_raw_file(const LogParser& parser) {
  for (auto it = parser.stack.rbegin(); it != parser.stack.rend(); ++it) {
    if (!it->empty()) return *it;
  }
  return std::nullopt;
}

std::optional<std::string> current_file(const LogParser& parser) {
  for (auto it = parser.stack.rbegin(); it != parser.stack.rend(); ++it) {
    // Stops at the topmost named entry even when it is absolute. A message from an installed
    // package thus gets no file, instead of being blamed on the project file that loaded it.
    if (!it->empty()) return normalize_log_path(*it);
  }
  return std::nullopt;
}

bool line_wrapped(const LogParser& parser, size_t index) {
  std::optional<std::string_view> next;
  if (index + 1 < parser.lines.size()) next = parser.lines[index + 1];
  return is_wrapped(parser.lines[index], next);
}

size_t parse_tex_log(LogParser& parser, size_t index) {
  // mktextfm and METAFONT, run by kpathsea for a missing font, print lines that look like TeX's
  // errors ("! I can't find file `SimSun'."); they are none.
  if (size_t end = font_generation_end(parser.lines, index); end > index) return end;
  std::string_view line = parser.lines[index];
  // Uses the probe, so an error in a file whose name holds spaces is recognised when that file
  // exists.
  if (parse_error_line(line, parser.exists)) return read_error_block(parser, index);
  if (line.find("dvipdfmx:fatal:") != std::string_view::npos) {
    add_driver_issue(parser, index);
    return index + 1;
  }
  if (starts_with(line, "Missing character: ")) return add_missing_char_issue(parser, index);
  if (auto header = parse_warning_header(line)) {
    return add_warning_issue(parser, index, std::move(*header));
  }
  if (auto kind = box_kind(line)) return add_box_issue(parser, index, *kind);
  // Reached only by lines that open no message, so a parenthesis in a warning or box text, such as
  // "(12.0pt too wide)", does not disturb the stack.
  if (!line.empty()) track_files(parser, index);
  return index + 1;
}

}  // namespace quor
