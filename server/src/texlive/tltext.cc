/*
 * Stateless helpers that trim, compare, parse and check short texts. The parsers and
 * canonical_relative_form return an empty optional for input they refuse, so callers must test the
 * result. parse_unsigned32 narrows what parse_unsigned read, and canonical_relative_form rebuilds
 * only paths that canonical_relative_path turns down.
 */
#include "texlive/tltext.h"

#include <algorithm>
#include <limits>

namespace quor {

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits, giving the 64-bit maximum, while a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> parse_unsigned32(std::string_view text) {
  std::optional<uint64_t> value = parse_unsigned(text);
  if (!value || *value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

bool valid_package_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool canonical_relative_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // An empty path, a leading slash, a doubled slash and a trailing slash each produce an empty
    // part, so this one test refuses them all.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> canonical_relative_form(std::string_view path) {
  if (canonical_relative_path(path)) return std::string(path);
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string form;
  size_t start = 0;
  // For "./a//b/" the parts are ".", "a", "", "b" and "", which gives "a/b". At the last part
  // slash equals the size, so start moves past it and the loop ends.
  while (start <= path.size()) {
    size_t slash = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // A ".." is refused, not resolved, so "a/../b" yields nothing.
    if (part == "..") return std::nullopt;
    if (!form.empty()) form += '/';
    form.append(part);
  }
  if (form.empty()) return std::nullopt;
  return form;
}

}  // namespace quor
