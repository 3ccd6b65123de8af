/*
 * Reads JSON text straight into typed records, with no document tree in between, and turns
 * failures into HTTP replies. Each reader skips blanks, picks a parser by the next byte and
 * returns false on failure; the first failure is recorded and later reads give up at once, so
 * callers just pass the false upwards. read_record is driven by a field table whose entries call
 * back into the same reader for nested values, while path_ and depth_ follow the nesting. Failures
 * are of two classes, malformed JSON and well-formed JSON of the wrong shape, and body_rejection
 * gives each its own status. The content type is judged separately, by a small media type parser
 * at the end.
 */
#include "core/body.h"

#include <utf8proc.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "core/fail.h"
#include "core/jsonlimit.h"
#include "core/paths.h"

namespace quor {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// Takes an int because peek() gives -1 at the end of the text: that is neither a digit nor a
// blank, so the scanning loops stop there without a check of their own.
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_whitespace(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A float as the type texts show it: the shortest digits that read back to the same value,
// written out without exponent, and ".0" added when no decimal point results ("30.0", "1.5").
std::string float_text(double value) {
  // Works on the scientific form: its digits without the point, plus the exponent, say where the
  // point belongs. 30 gives "3e+01", so digits "3" and point 2, written "30.0"; 1.5 gives digits
  // "15" and point 1, written "1.5"; 0.05 gives "5e-02", so point -1 and one zero put before the
  // 5. The value must be finite, since "inf" has no exponent to read.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "0.0";
  std::string sci(buf, end);
  std::string sign;
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    // The sign is taken off first so that it is not counted among the digits; -0.0 keeps it and
    // comes out as "-0.0".
    sci.erase(0, 1);
  }
  size_t e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int point = exponent + 1;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, point) + "." + digits.substr(point);
  }
  return sign + out;
}

// Characters shown as \u{..} inside a quoted string of a type text: controls, format characters,
// separators other than the blank, unassigned and private-use code points, and marks that join
// the character before them.
bool escape_in_quote(utf8proc_int32_t c) {
  const utf8proc_property_t* p = utf8proc_get_property(c);
  switch (p->category) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    case UTF8PROC_CATEGORY_ZS:
      return c != ' ';
    default:
      // Such a mark, printed as it is, would attach itself to the opening quote or to the
      // character before it in the message.
      return p->boundclass == UTF8PROC_BOUNDCLASS_EXTEND;
  }
}

// A decoded (valid UTF-8) string between double quotes with backslash escapes.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(s.size());
  while (i < n) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t len = utf8proc_iterate(bytes + i, n - i, &c);
    if (len <= 0) break;  // cannot happen: the string was checked
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (escape_in_quote(c)) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else {
          out.append(s.substr(static_cast<size_t>(i), static_cast<size_t>(len)));
        }
    }
    i += len;
  }
  return out + "\"";
}

void append_utf8(std::string& out, uint32_t c) {
  // Four bytes is the longest UTF-8 sequence. parse_escape passes no lone surrogate and nothing
  // above 0x10FFFF, which keeps the decoded text valid.
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

// Two names are joined by "or", more by commas: "`a` or `b`", but "`a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// The text naming a record and its key count, used when its array form is too short.
std::string length_text(const RecordDesc& desc) {
  size_t n = desc.fields.size();
  return "struct " + std::string(desc.name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

}  // namespace

BodyError JsonReader::error() const {
  BodyError out = error_;
  size_t line = 1, column = 0;
  for (size_t i = 0; i < error_consumed_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  out.detail += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

int JsonReader::peek_after_whitespace() {
  while (!at_end() && is_whitespace(peek())) ++pos_;
  return peek();
}

// For a failure seen on a byte that was peeked but not taken: the byte counts as consumed in the
// reported place, though pos_ stays. At the end of the text there is no such byte, hence the min.
bool JsonReader::syntax_peek(const char* message) {
  return fail_at(message, std::min(text_.size(), pos_ + 1), false);
}

// Records a failure noticed after `consumed` bytes, prefixed with the path to the value being
// read. Only the first failure counts.
bool JsonReader::fail_at(std::string message, size_t consumed, bool data) {
  // Returns false in every case, so a caller can report and leave in one statement. The path text
  // is built now because the callers pop their steps as they unwind.
  if (failed_) return false;
  failed_ = true;
  error_consumed_ = consumed;
  // A path of unknown steps alone names nothing and is left out.
  std::string path;
  // Steps for the key "services", index 1 and the key "baseUrl" give "services[1].baseUrl". A step
  // of unknown kind shows as "?", for instance "services[1].?" when the key itself could not be
  // read.
  bool named = false;
  for (const Step& step : path_) {
    if (step.kind == Step::index) {
      path += "[" + std::to_string(step.at) + "]";
      named = true;
      continue;
    }
    if (!path.empty()) path += ".";
    path += step.kind == Step::key ? step.name : "?";
    named = named || step.kind == Step::key;
  }
  if (!named) path.clear();
  error_.data = data;
  error_.detail = path.empty() ? std::move(message) : path + ": " + message;
  return false;
}

// A failure of a record or map as a whole (missing or duplicate key, too short an array): its
// place is after the blanks that follow and the closing bracket when that comes next.
bool JsonReader::data_whole(std::string message, char close) {
  // Looks ahead with a copy of pos_, since this changes just the place reported. For a missing
  // field the closing brace is still unread and gets counted; for a duplicate key a colon normally
  // follows, and the place stays before it.
  size_t at = pos_;
  while (at < text_.size() && is_whitespace(static_cast<unsigned char>(text_[at]))) ++at;
  if (at < text_.size() && text_[at] == close) ++at;
  return fail_at(std::move(message), at, true);
}

// The failure for a value of the wrong kind: reads the value found (so its text can be named)
// and words it as "invalid type: <found>, expected <expected>".
bool JsonReader::invalid_type(std::string_view expected) {
  // The caller must have skipped blanks already, as this looks at the very next byte. Because the
  // value is parsed first, a malformed one is reported as a syntax failure and not as a wrong
  // type: where a string is expected, 12 gives "invalid type: integer `12`, expected a string",
  // but "nul" gives the end-of-text message. An array or object is named by its bracket alone and
  // its contents are not read.
  std::string found;
  int c = peek();
  if (c == 'n') {
    ++pos_;
    if (!parse_ident("ull")) return false;
    found = "null";
  } else if (c == 't') {
    ++pos_;
    if (!parse_ident("rue")) return false;
    found = "boolean `true`";
  } else if (c == 'f') {
    ++pos_;
    if (!parse_ident("alse")) return false;
    found = "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    bool positive = c != '-';
    // parse_number expects the minus sign to be behind pos_ already.
    if (!positive) ++pos_;
    Number n;
    if (!parse_number(positive, n)) return false;
    if (n.kind == Number::u64) found = "integer `" + std::to_string(n.u) + "`";
    if (n.kind == Number::i64) found = "integer `" + std::to_string(n.i) + "`";
    if (n.kind == Number::f64) found = "floating point `" + float_text(n.f) + "`";
  } else if (c == '"') {
    ++pos_;
    std::string s;
    if (!parse_string(s)) return false;
    found = "string " + debug_quoted(s);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    return syntax_peek("expected value");
  }
  return data("invalid type: " + found + ", expected " + std::string(expected));
}

// Matches the rest of a literal whose first letter the caller has taken. The byte that differs is
// consumed before the failure is reported. What comes after the literal is not looked at here: in
// "nullx" the x is left for whatever reads next.
bool JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return syntax("EOF while parsing a value");
    char c = text_[pos_++];
    if (c != expected) return syntax("expected ident");
  }
  return true;
}

bool JsonReader::parse_hex4(uint16_t& out) {
  // pos_ does not pass the end of the text, so the subtraction cannot wrap. With fewer than four
  // bytes left the rest is consumed and reported as the end of the text, even if one of those
  // bytes is no hex digit.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return syntax("EOF while parsing a string");
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char c = text_[pos_++];
    int v = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (v < 0) return syntax("invalid escape");
    out = static_cast<uint16_t>(out * 16 + v);
  }
  return true;
}

// After a backslash: one escape, decoded into `out`.
bool JsonReader::parse_escape(std::string& out) {
  if (at_end()) return syntax("EOF while parsing a string");
  char c = text_[pos_++];
  switch (c) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return syntax("invalid escape");
  }
  uint16_t n1 = 0;
  if (!parse_hex4(n1)) return false;
  // The second half of a surrogate pair cannot come first.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax("lone leading surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return true;
  }
  for (char want : {'\\', 'u'}) {
    if (at_end()) return syntax("EOF while parsing a string");
    if (text_[pos_] != want) {
      ++pos_;
      return syntax("unexpected end of hex escape");
    }
    ++pos_;
  }
  uint16_t n2 = 0;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax("lone leading surrogate in hex escape");
  append_utf8(out, ((static_cast<uint32_t>(n1) - 0xD800) << 10 | (n2 - 0xDC00u)) + 0x10000);
  return true;
}

// After the opening quote: the string up to its closing quote, decoded; it must be valid UTF-8.
bool JsonReader::parse_string(std::string& out) {
  // Clearing first lets a caller reuse one string, as the object loops do with their key. Plain
  // bytes are copied a run at a time, and the loop stops only for a quote, a backslash, a control
  // character or the end.
  out.clear();
  for (;;) {
    size_t start = pos_;
    while (!at_end()) {
      // Without the unsigned cast, bytes from 0x80 up could be negative and be taken for control
      // characters.
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.substr(start, pos_ - start));
    if (at_end()) return syntax("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') break;
    if (c != '\\')
      return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (!parse_escape(out)) return false;
  }
  // Checked once over the whole result, because the loop copies raw bytes unseen. debug_quoted
  // relies on this when it decodes the string for a message.
  if (!is_valid_utf8(out)) return syntax("invalid unicode code point");
  return true;
}

// After the opening quote: checks the string's escapes and control characters without keeping it.
// A \u escape needs four hex digits and nothing more: what it encodes, a lone surrogate
// included, matters only to a string that is kept.
bool JsonReader::skip_string() {
  // Receives what parse_escape decodes and is emptied before each use, so a long skipped string
  // does not pile up in memory.
  std::string scratch;
  for (;;) {
    while (!at_end()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (at_end()) return syntax("EOF while parsing a string");
    char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\')
      return syntax("control character (\\u0000-\\u001F) found while parsing a string");
    if (!at_end() && text_[pos_] == 'u') {
      ++pos_;
      uint16_t unit = 0;
      if (!parse_hex4(unit)) return false;
      continue;
    }
    scratch.clear();
    if (!parse_escape(scratch)) return false;
  }
}

// The digits of a number after its optional minus sign. Whole numbers within 64 bits stay
// whole (a negative one as i64, -0 excepted); every other number becomes a double.
bool JsonReader::parse_number(bool positive, Number& out) {
  // Includes the minus sign, which the caller has consumed, so that a number re-read as a double
  // keeps its sign.
  size_t start = positive ? pos_ : pos_ - 1;
  if (at_end() || !is_digit(peek())) {
    if (!at_end()) ++pos_;
    return syntax("invalid number");
  }
  uint64_t significand = 0;
  bool overflow = false;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero stands alone: "0" and "0.5" pass, "01" does not.
    if (is_digit(peek())) return syntax_peek("invalid number");
  } else {
    while (is_digit(peek())) {
      uint64_t d = static_cast<uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 so far, a next
      // digit 5 just reaches the 64-bit maximum, while a 6 sets overflow. From then on significand
      // is frozen and meaningless, but the digits are still stepped over so that the literal can
      // be converted as a double.
      if (significand > (kU64Max - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++pos_;
    }
  }
  if (peek() == '.' || peek() == 'e' || peek() == 'E' || overflow) {
    return parse_fraction_or_exponent(start, out);
  }
  if (positive) {
    out.kind = Number::u64;
    // Zero goes to a double because an integer would lose the sign of -0; below -2^63 the number
    // no longer fits an i64.
    out.u = significand;
  } else if (significand == 0 || significand > (uint64_t{1} << 63)) {
    out.kind = Number::f64;
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::i64;
    // Negates in unsigned arithmetic, so that 2^63 becomes the smallest i64 without signed
    // overflow on the way.
    out.i = static_cast<int64_t>(~significand + 1);
  }
  return true;
}

// Moves pos_ and checks the form without computing a value, so reading and skipping a number share
// one grammar. Both parts may be absent, but a point or an exponent needs at least one digit after
// it: "1." and "1e+" are refused.
bool JsonReader::scan_fraction_and_exponent() {
  if (peek() == '.') {
    ++pos_;
    if (!is_digit(peek())) {
      return syntax_peek(at_end() ? "EOF while parsing a value" : "invalid number");
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return syntax("EOF while parsing a value");
    if (!is_digit(peek())) {
      ++pos_;
      return syntax("invalid number");
    }
    while (is_digit(peek())) ++pos_;
  }
  return true;
}

// The rest of a number from its integer digits on; `start` is where the number began.
bool JsonReader::parse_fraction_or_exponent(size_t start, Number& out) {
  if (!scan_fraction_and_exponent()) return false;
  // Converts the whole literal afresh, since the digits collected by parse_number may have
  // overflowed. from_chars does not depend on the locale, so the decimal point is a dot
  // everywhere.
  std::string_view literal = text_.substr(start, pos_ - start);
  double value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is refused.
    size_t e = literal.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < literal.size() && literal[e + 1] == '-';
    if (!tiny) return syntax("number out of range");
    value = literal[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
    return syntax("invalid number");
  }
  out.kind = Number::f64;
  out.f = value;
  return true;
}

// A number in a skipped value: its form is checked, its range is not.
bool JsonReader::skip_number() {
  // Takes the minus sign itself, unlike parse_number. As the range is not checked, 1e999 passes in
  // a skipped value but is refused in one that is read.
  if (peek() == '-') ++pos_;
  if (at_end() || !is_digit(peek())) {
    if (!at_end()) ++pos_;
    return syntax("invalid number");
  }
  if (text_[pos_] == '0') {
    ++pos_;
    if (is_digit(peek())) return syntax_peek("invalid number");
  } else {
    while (is_digit(peek())) ++pos_;
  }
  return scan_fraction_and_exponent();
}

// Reads any one JSON value and drops it. Open brackets are kept on an explicit stack, so a value
// nested a million levels deep costs a million bytes of stack, not a million calls.
bool JsonReader::skip_value() {
  // Each round of the outer loop starts where a value is due. For [1,{}] the first round opens
  // "[", the second takes 1 and its comma, the third opens "{"; the inner loop then closes both
  // brackets in turn, and the empty stack ends the call. Whatever follows the value is left
  // unread.
  std::string open;  // the brackets still open, innermost last
  for (;;) {
    // A value.
    int c = peek_after_whitespace();
    bool opened = false;
    switch (c) {
      case -1:
        return syntax_peek("EOF while parsing a value");
      case 'n':
        ++pos_;
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!parse_ident("alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        ++pos_;
        // Adds the levels the readers above have entered, so the limit holds for the document as a
        // whole and not for each skipped value anew.
        if (depth_ + open.size() >= kMaxJsonNesting) return syntax("recursion limit exceeded");
        open += static_cast<char>(c);
        opened = true;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return syntax_peek("expected value");
    }
    // What follows it: a comma, or the close of as many containers as end here.
    bool after_value = !opened;
    // after_value tells a container just opened, which may close at once or start its first value,
    // from one that has a value behind it and needs a comma or its close.
    for (;;) {
      if (open.empty()) return true;
      char frame = open.back();
      int next = peek_after_whitespace();
      if (next == -1) {
        return syntax_peek(frame == '[' ? "EOF while parsing a list"
                                        : "EOF while parsing an object");
      }
      if (after_value && next == ',') {
        ++pos_;
        break;
      }
      if ((frame == '[' && next == ']') || (frame == '{' && next == '}')) {
        ++pos_;
        open.pop_back();
        after_value = true;
        continue;
      }
      if (after_value) {
        return syntax_peek(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
      break;  // the first value of a container just opened
    }
    // In an object the key and colon are consumed here, after the opening brace and after each
    // comma alike, so that the next round again starts at a value.
    if (open.back() == '{') {
      int q = peek_after_whitespace();
      if (q == -1) return syntax_peek("EOF while parsing an object");
      if (q != '"') return syntax_peek("key must be a string");
      ++pos_;
      if (!skip_string()) return false;
      int colon = peek_after_whitespace();
      if (colon == -1) return syntax_peek("EOF while parsing an object");
      if (colon != ':') return syntax_peek("expected `:`");
      ++pos_;
    }
  }
}

// Judges by the first letter and consumes blanks at most: for "nope" this is true, and take_null
// then reports the failure.
bool JsonReader::next_is_null() { return !failed_ && peek_after_whitespace() == 'n'; }

bool JsonReader::next_is_string() { return !failed_ && peek_after_whitespace() == '"'; }

bool JsonReader::skip() { return !failed_ && skip_value(); }

JsonReader::Level::Level(JsonReader& reader) : reader_(reader) {}

// Takes back the count only if entered() made it. Readers can therefore leave at any point, even
// before the bracket is known to be one, and depth_ stays balanced.
JsonReader::Level::~Level() {
  if (counted_) --reader_.depth_;
}

bool JsonReader::Level::entered() {
  // Compared before counting, so a refused level leaves depth_ as it was.
  if (reader_.depth_ >= kMaxJsonNesting) return reader_.syntax("recursion limit exceeded");
  ++reader_.depth_;
  counted_ = true;
  return true;
}

bool JsonReader::take_null() {
  if (failed_) return false;
  if (peek_after_whitespace() != 'n') return invalid_type("null");
  ++pos_;
  return parse_ident("ull");
}

bool JsonReader::read_string(std::string& out) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c != '"') return invalid_type("a string");
  ++pos_;
  return parse_string(out);
}

bool JsonReader::read_bool(bool& out) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c == 't') {
    ++pos_;
    // Set before the rest of the word is checked, so after a failure the target may already have
    // changed; its value counts only when true is returned.
    out = true;
    return parse_ident("rue");
  }
  if (c == 'f') {
    ++pos_;
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

// Parses the number in full before judging it, so that the message can name it. With a maximum of
// 4294967295, both 4294967296 and -1 are an "invalid value: integer", while 1.0 is an "invalid
// type: floating point", although it is whole. -0 is also refused, because parse_number makes it a
// double.
bool JsonReader::read_unsigned(uint64_t max, std::string_view type, uint64_t& out) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type(type);
  bool positive = c != '-';
  if (!positive) ++pos_;
  Number n;
  if (!parse_number(positive, n)) return false;
  // Begins with the backtick that closes the number in each of the three messages below.
  const std::string expected = "`, expected " + std::string(type);
  if (n.kind == Number::u64 && n.u <= max) {
    out = n.u;
    return true;
  }
  if (n.kind == Number::u64)
    return data("invalid value: integer `" + std::to_string(n.u) + expected);
  if (n.kind == Number::i64)
    return data("invalid value: integer `" + std::to_string(n.i) + expected);
  return data("invalid type: floating point `" + float_text(n.f) + expected);
}

bool JsonReader::read_f64(double& out) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) return invalid_type("f64");
  bool positive = c != '-';
  if (!positive) ++pos_;
  Number n;
  if (!parse_number(positive, n)) return false;
  // Whole numbers are accepted too; beyond 2^53 the conversion may round.
  out = n.kind == Number::u64   ? static_cast<double>(n.u)
        : n.kind == Number::i64 ? static_cast<double>(n.i)
                                : n.f;
  return true;
}

bool JsonReader::read_choice(std::span<const std::string_view> names, size_t& index) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c != '"') return invalid_type("one of " + one_of(names));
  ++pos_;
  std::string s;
  if (!parse_string(s)) return false;
  for (size_t i = 0; i < names.size(); ++i) {
    // The match is exact, case included, and index is left alone when no name fits.
    if (names[i] == s) {
      index = i;
      return true;
    }
  }
  return data("unknown variant `" + s + "`, expected one of " + one_of(names));
}

// Between elements of an array: false at its closing bracket (left unread) or on a failure.
bool JsonReader::list_has_next(bool& first) {
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a list");
  if (c == ']') return false;
  // The first element has no comma before it. In "[," this still answers true, and the element's
  // reader then refuses the comma.
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return syntax_peek("expected `,` or `]`");
  ++pos_;
  int next = peek_after_whitespace();
  // The byte after the comma is checked here, so that "[1,]" is reported as a trailing comma and
  // not as a bad element.
  if (next == ']') return syntax_peek("trailing comma");
  if (next == -1) return syntax_peek("EOF while parsing a value");
  return true;
}

// After read_list the bracket is already known to be next. After a record's array form it is not:
// a surplus element shows up here as a comma and is refused as trailing characters.
bool JsonReader::end_list() {
  int c = peek_after_whitespace();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    return syntax_peek(peek_after_whitespace() == ']' ? "trailing comma" : "trailing characters");
  }
  if (c == -1) return syntax_peek("EOF while parsing a list");
  return syntax_peek("trailing characters");
}

// Before a key of an object: reads it into `key` with more = true, or finds the closing brace
// (left unread) with more = false.
bool JsonReader::object_next_key(bool& first, std::string& key, bool& more) {
  more = false;
  int c = peek_after_whitespace();
  if (c == '}') return true;
  if (c == -1) return syntax_peek("EOF while parsing an object");
  // The first key needs no comma, but one found there is not skipped, so "{," fails below because
  // a key must be a string.
  if (first) {
    first = false;
  } else if (c == ',') {
    ++pos_;
    c = peek_after_whitespace();
  } else {
    return syntax_peek("expected `,` or `}`");
  }
  if (c == '}') return syntax_peek("trailing comma");
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c != '"') return syntax_peek("key must be a string");
  ++pos_;
  if (!parse_string(key)) return false;
  more = true;
  return true;
}

bool JsonReader::next_key(bool& first, std::string& key, bool& more) {
  // The key has no name until it is read, so a failure inside it is placed at an unknown step. The
  // step is popped again on success too, before the caller pushes the real key.
  path_.push_back(Step{Step::unknown, {}, 0});
  bool ok = object_next_key(first, key, more);
  pop();
  return ok;
}

bool JsonReader::object_colon() {
  int c = peek_after_whitespace();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return syntax_peek(c == -1 ? "EOF while parsing an object" : "expected `:`");
}

// The key loop stops at the brace without taking it, which lets read_record report a missing field
// before the object is closed.
bool JsonReader::end_object() {
  int c = peek_after_whitespace();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',') return syntax_peek("trailing comma");
  if (c == -1) return syntax_peek("EOF while parsing an object");
  return syntax_peek("trailing characters");
}

// Calls element once per item with the index on the path. The callback must consume exactly one
// value, since a comma or the closing bracket is looked for right after it.
bool JsonReader::read_list(const std::function<bool(JsonReader&)>& element) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c != '[') return invalid_type("a sequence");
  ++pos_;
  Level level(*this);
  if (!level.entered()) return false;
  bool first = true;
  for (size_t i = 0; list_has_next(first); ++i) {
    push_index(i);
    bool ok = element(*this);
    pop();
    if (!ok) return false;
  }
  // list_has_next answers false both at the end and on a failure; failed_ tells the two apart.
  return !failed_ && end_list();
}

// The entry callback gets control after the colon and must read or skip exactly one value. When
// repeats are not refused, it is called again for each repeated key, and what that means is up to
// the callback.
bool JsonReader::read_map(const std::function<bool(JsonReader&, const std::string&)>& entry,
                          Repeats repeats) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  if (c != '{') return invalid_type("a map");
  ++pos_;
  Level level(*this);
  if (!level.entered()) return false;
  std::vector<std::string> seen;
  bool first = true, more = false;
  std::string key;
  while (next_key(first, key, more) && more) {
    if (repeats == Repeats::refused) {
      // A linear search over the keys so far, so the cost grows with the square of their number.
      // The repeat is reported before its key is pushed, so the path names the enclosing object.
      for (const std::string& s : seen) {
        if (s == key) return data_whole("duplicate field `" + key + "`", '}');
      }
      seen.push_back(key);
    }
    push_key(key);
    // The colon is read with the key already on the path, so a missing colon is reported under
    // that key.
    bool ok = object_colon() && entry(*this, key);
    pop();
    if (!ok) return false;
  }
  return !failed_ && end_object();
}

// Accepts two forms: an object, matched by key in any order, or an array, matched by position. The
// order of the field table is thus part of the format clients send, and moving an entry changes
// the array form. The record must be of the type the table's readers were written for. It is
// filled as reading goes on, so after a failure it may be half set and should not be used.
bool JsonReader::read_record(const RecordDesc& desc, void* record) {
  if (failed_) return false;
  int c = peek_after_whitespace();
  if (c == -1) return syntax_peek("EOF while parsing a value");
  Level level(*this);
  if (c == '[') {
    ++pos_;
    if (!level.entered()) return false;
    bool first = true;
    for (size_t i = 0; i < desc.fields.size(); ++i) {
      const FieldDesc& f = desc.fields[i];
      if (!list_has_next(first)) {
        if (failed_) return false;
        // A short array: the keys left out keep their defaults, if every one of them has one.
        for (size_t j = i; j < desc.fields.size(); ++j) {
          // Stricter than the object form, which insists on required fields alone: a field that is
          // neither required nor defaulted may be missing from an object but not from an array.
          // With two required fields and a defaulted third, two elements pass; a single one gives
          // "invalid length 1" and names all 3 elements.
          if (desc.fields[j].presence != Presence::defaulted) {
            return data_whole(
                "invalid length " + std::to_string(i) + ", expected " + length_text(desc), ']');
          }
        }
        break;
      }
      push_index(i);
      bool ok = f.read(*this, record);
      pop();
      if (!ok) return false;
    }
    return end_list();
  }
  if (c != '{') return invalid_type("struct " + std::string(desc.name));
  ++pos_;
  if (!level.entered()) return false;
  std::vector<bool> seen(desc.fields.size(), false);
  bool first = true, more = false;
  std::string key;
  while (next_key(first, key, more) && more) {
    // The table size stands for "no such field". The value of an unknown key is skipped, yet its
    // syntax is still checked; unknown keys may repeat.
    size_t index = desc.fields.size();
    for (size_t i = 0; i < desc.fields.size(); ++i) {
      if (desc.fields[i].key == key) index = i;
    }
    if (index < desc.fields.size()) {
      if (seen[index]) return data_whole("duplicate field `" + key + "`", '}');
      seen[index] = true;
    }
    push_key(key);
    bool ok = object_colon() &&
              (index < desc.fields.size() ? desc.fields[index].read(*this, record) : skip_value());
    pop();
    if (!ok) return false;
  }
  // The loop also ends when a key fails to read; without this check the search for missing fields
  // would run over an incomplete object.
  if (failed_) return false;
  for (size_t i = 0; i < desc.fields.size(); ++i) {
    // Runs once all keys have been seen, so a syntax failure anywhere in the object comes before a
    // missing field. Of several missing fields the first in table order is named.
    if (!seen[i] && desc.fields[i].presence == Presence::required) {
      return data_whole("missing field `" + std::string(desc.fields[i].key) + "`", '}');
    }
  }
  return end_object();
}

bool read_value(JsonReader& r, std::string& out) { return r.read_string(out); }
bool read_value(JsonReader& r, bool& out) { return r.read_bool(out); }
bool read_value(JsonReader& r, uint64_t& out) {
  return r.read_unsigned(std::numeric_limits<uint64_t>::max(), "u64", out);
}
bool read_value(JsonReader& r, uint32_t& out) {
  // Read at full width, so that a number too large for 32 bits is refused by the maximum instead
  // of being cut off; out is untouched on failure.
  uint64_t wide = 0;
  if (!r.read_unsigned(std::numeric_limits<uint32_t>::max(), "u32", wide)) return false;
  out = static_cast<uint32_t>(wide);
  return true;
}
bool read_value(JsonReader& r, double& out) { return r.read_f64(out); }

namespace {

// The characters HTTP allows in a token, which is what types, subtypes and parameter names are
// made of.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Folds ASCII letters only and ignores the locale, which suits names that are plain tokens.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Checks the form of the whole value, parameters included, before comparing names, so a malformed
// parameter refuses even application/json. "application/json; charset=utf-8" and
// "application/problem+json" pass; "text/json" does not.
bool is_json_media_type(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t start = i;
    while (i < v.size() && is_token_char(v[i])) ++i;
    return v.substr(start, i - start);
  };
  skip_blanks();
  std::string_view type = token();
  if (type.empty() || i >= v.size() || v[i] != '/') return false;
  ++i;
  std::string_view subtype = token();
  if (subtype.empty()) return false;
  // Each round takes one parameter. A semicolon with nothing after it is tolerated, but two in a
  // row are not, nor are blanks around the equals sign.
  for (;;) {
    skip_blanks();
    if (i == v.size()) break;
    if (v[i] != ';') return false;
    ++i;
    skip_blanks();
    if (i == v.size()) break;
    if (token().empty() || i >= v.size() || v[i] != '=') return false;
    ++i;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        // Steps over the escaped character, so that an escaped quote does not end the value. After
        // a backslash in last place this leaves i beyond the size, which is why the next check
        // uses >=.
        if (v[i] == '\\') ++i;
      }
      if (i >= v.size()) return false;
      ++i;
    } else if (token().empty()) {
      return false;
    }
  }
  // The last plus counts, so "a+b+json" has the suffix "json". Without a plus the suffix is empty
  // and matches nothing.
  size_t plus = subtype.rfind('+');
  std::string_view suffix =
      plus == std::string_view::npos ? std::string_view() : subtype.substr(plus + 1);
  return equals_ignoring_case(type, "application") &&
         (equals_ignoring_case(subtype, "json") || equals_ignoring_case(suffix, "json"));
}

bool has_json_content_type(const Request& request) {
  const std::string* value = request.header("content-type");
  // A request without the header is not taken as JSON.
  return value != nullptr && is_json_media_type(*value);
}

Reply content_type_rejection() {
  return plain_rejection(415, "Expected request with `Content-Type: application/json`");
}

Reply body_rejection(const BodyError& error) {
  // The flag set by fail_at picks the status: JSON that parses but does not fit the record, such
  // as a missing field, gives 422, and text that is not JSON gives 400.
  if (error.data) {
    return plain_rejection(
        422, "Failed to deserialize the JSON body into the target type: " + error.detail);
  }
  return plain_rejection(400, "Failed to parse the request body as JSON: " + error.detail);
}

Reply jsonified(Reply plain_rejection) { return jsonify_rejection(std::move(plain_rejection)); }

}  // namespace quor
