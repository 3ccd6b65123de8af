/*
 * Parses version texts into SemVer values, orders two such values, and tests whether a text has
 * the RFC 3339 date-time form. parse_semver cuts the text from its end inward: build metadata,
 * then pre-release, then the three numbers, with parse_idents splitting both identifier lists.
 * compare_semver reads those lists through compare_idents, which counts on identifiers being
 * non-empty, as the parse guarantees. The functions share no state and report bad input through an
 * empty optional or false.
 */
#include "update/version.h"

#include <algorithm>
#include <tuple>

namespace quor {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::optional<uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. For 18446744073709551615 the last
    // step compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal, and passes; a
    // last digit of 6 makes the bound one smaller and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::vector<std::string>> parse_idents(std::string_view s, bool pre,
                                                     std::string& why) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Catches an empty list, "a..b" and a trailing dot alike: after "a." the start equals the
    // text's size, where substr still gives an empty view.
    if (part.empty()) {
      why = "empty identifier segment";
      return std::nullopt;
    }
    if (!std::all_of(part.begin(), part.end(), is_ident_char)) {
      why = "unexpected character in identifier";
      return std::nullopt;
    }
    // "01" is refused here but "0" and "01a" pass. Build metadata such as "001" is allowed, which
    // is why compare_idents must cope with leading zeros.
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') {
      why = "invalid leading zero in pre-release identifier";
      return std::nullopt;
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_idents(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]);
    bool bn = all_digits(b[i]);
    if (an && bn) {
      // Digits without leading zeros (pre-release); for build metadata compare without them.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // With zeros stripped the longer number is the greater, so "9" ranks below "10" and digit
      // runs beyond 64 bits need no conversion.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      int c = x.compare(y);
      if (c != 0) return c < 0 ? -1 : 1;
      // Equal numbers spelled differently, such as "007" and "7", still get an order here, so that
      // zero means identical identifiers.
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
      continue;
    }
    if (an != bn) return an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    int c = a[i].compare(b[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<SemVer> {
    if (error) *error = "invalid semantic version \"" + std::string(text) + "\": " + why;
    return std::nullopt;
  };
  SemVer v;
  std::string_view rest = text;
  // The plus is sought before the dash because build metadata may hold dashes: "1.0.0+a-b" has no
  // pre-release. A second plus fails as an identifier character.
  size_t plus = rest.find('+');
  std::string_view build;
  if (plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    std::string why;
    auto ids = parse_idents(build, false, why);
    if (!ids) return fail("build metadata: " + why);
    v.build = std::move(*ids);
  }
  size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    std::string why;
    auto ids = parse_idents(rest.substr(dash + 1), true, why);
    if (!ids) return fail("pre-release: " + why);
    v.pre = std::move(*ids);
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    std::string_view field = i < 2 ? rest.substr(0, dot) : rest;
    if (i < 2 && dot == std::string_view::npos) return fail("expected MAJOR.MINOR.PATCH");
    auto n = parse_number(field);
    if (!n) return fail("invalid number \"" + std::string(field) + "\"");
    *parts[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  return v;
}

std::string_view strip_leading_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto ta = std::tie(a.major, a.minor, a.patch);
  auto tb = std::tie(b.major, b.minor, b.patch);
  if (ta != tb) return ta < tb ? -1 : 1;
  // With equal numbers the version without a pre-release wins: 1.0.0 ranks above 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  int c = compare_idents(a.pre, b.pre);
  if (c != 0) return c;
  return compare_idents(a.build, b.build);
}

bool is_rfc3339(std::string_view t) {
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > t.size()) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (!is_digit(t[i])) return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  // The size test must precede the indexed reads; 20 characters is the shortest valid form, as in
  // "2025-03-01T08:00:00Z". num checks its own bounds.
  if (!num(0, 4, year) || t.size() < 20 || t[4] != '-' || !num(5, 2, month) || t[7] != '-' ||
      !num(8, 2, day) || (t[10] != 'T' && t[10] != 't') || !num(11, 2, hour) || t[13] != ':' ||
      !num(14, 2, minute) || t[16] != ':' || !num(17, 2, second)) {
    return false;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  // Second 60 is accepted for leap seconds, at whatever minute it appears.
  if (day > max_day || hour > 23 || minute > 59 || second > 60) return false;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && is_digit(t[i])) ++i;
    if (i == start) return false;
  }
  if (i == t.size()) return false;
  if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
  if (t[i] != '+' && t[i] != '-') return false;
  int oh, om;
  if (!num(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !num(i + 4, 2, om)) {
    return false;
  }
  // The offset takes six characters, sign included, and must end the text.
  return i + 6 == t.size() && oh <= 23 && om <= 59;
}

}  // namespace quor
