/*
 * Chooses the route for a method and path, and decodes what the client sent in the path and query.
 * match_route tries each pattern with match_pattern, ranks the matches by their segment kinds and
 * keeps the captures still encoded. decode_path_params is meant to run on those captures
 * afterwards: matching before decoding keeps an encoded slash (%2F) inside its segment. The Host
 * and Origin check stands apart and shares no state with the matching.
 */
#include "core/router.h"

#include <utf8proc.h>

#include "core/fail.h"
#include "core/paths.h"

namespace quor {
namespace {

// Segments of a path after its leading "/": "/a//b/" gives "a", "", "b", "".
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    // Added before the end check, so a trailing slash yields a last empty segment.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Rank of a pattern segment; lower wins.
enum class SegmentKind { kLiteral = 0, kParam = 1, kRest = 2 };

// An empty segment counts as a literal, so a pattern ending in "/" matches only a path that ends
// in "/" too.
SegmentKind kind_of(std::string_view segment) {
  if (!segment.empty() && segment.front() == ':') return SegmentKind::kParam;
  if (!segment.empty() && segment.front() == '*') return SegmentKind::kRest;
  return SegmentKind::kLiteral;
}

// Matches one pattern against the raw path. On success fills the kinds of the pattern
// segments used (for ranking) and the raw captures.
bool match_pattern(std::string_view pattern, std::string_view raw_path,
                   std::vector<SegmentKind>& kinds,
                   std::vector<std::pair<std::string, std::string>>& captures) {
  std::vector<std::string_view> want = split_segments(pattern);
  if (raw_path.empty() || raw_path.front() != '/') return false;
  std::string_view rest = raw_path.substr(1);
  // The caller reuses both vectors for each pattern; after a false return they may hold part of a
  // failed match.
  kinds.clear();
  captures.clear();
  for (size_t i = 0; i < want.size(); ++i) {
    SegmentKind kind = kind_of(want[i]);
    kinds.push_back(kind);
    if (kind == SegmentKind::kRest) {
      if (rest.empty()) return false;
      captures.emplace_back(std::string(want[i].substr(1)), std::string(rest));
      return true;
    }
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = i + 1 == want.size();
    // Pattern and path must run out of segments together: "/api/p" fails on "/api/p/", where a
    // slash still follows the last wanted segment.
    if (last != (slash == std::string_view::npos)) return false;
    if (kind == SegmentKind::kLiteral) {
      if (segment != want[i]) return false;
    } else {
      if (segment.empty()) return false;
      captures.emplace_back(std::string(want[i].substr(1)), std::string(segment));
    }
    rest = last ? std::string_view() : rest.substr(slash + 1);
  }
  return true;
}

bool method_fits(const Route& route, std::string_view method) {
  return route.method == "*" || route.method == method ||
         (method == "HEAD" && route.method == "GET");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte that does not start a valid UTF-8 sequence by U+FFFD: one per byte, where
// lossy_utf8 gives one per maximal invalid subpart.
std::string lossy_utf8_each_byte(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A sequence cut short costs one replacement per byte: E4 BD without its third byte gives two
    // U+FFFD.
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

Route upload_route(std::string method, std::string pattern, Handler handler, uint64_t body_limit,
                   std::optional<Reply> (*before_body)()) {
  // The values follow the order of Route's fields: false is json_body, the last true is
  // body_to_file.
  return Route{std::move(method), std::move(pattern), std::move(handler), body_limit, false,
               before_body, true};
}

Route json_route(std::string method, std::string pattern, Handler handler, uint64_t body_limit) {
  return Route{std::move(method), std::move(pattern), std::move(handler), body_limit, true};
}

Reply handle_api_missing(AppState&, Request&) {
  return respond_error(
      new_fail("api.missing", "没有这个接口（前后端版本不一致？请重启 quor-server）"), 404);
}

std::optional<RouteMatch> match_route(const std::vector<Route>& routes, std::string_view method,
                                      std::string_view raw_path) {
  std::optional<std::vector<SegmentKind>> best_kinds;
  std::string_view best_pattern;
  RouteMatch best;
  std::vector<SegmentKind> kinds;
  std::vector<std::pair<std::string, std::string>> captures;
  for (const Route& route : routes) {
    if (!match_pattern(route.pattern, raw_path, kinds, captures)) continue;
    bool better = !best_kinds || kinds < *best_kinds;
    // Methods of one path are joined by the pattern's text, so routes for the same path must spell
    // their captures alike; with ":id" and ":name" only the earlier one counts.
    bool same_path = best_kinds && route.pattern == best_pattern;
    if (better) {
      best_kinds = kinds;
      best_pattern = route.pattern;
      // The path is settled before the method: a better pattern that lacks the method replaces a
      // weaker one that has it, leaving the route null.
      best.route = method_fits(route, method) ? &route : nullptr;
      best.raw_params = captures;
    } else if (same_path && best.route == nullptr && method_fits(route, method)) {
      best.route = &route;
    }
  }
  if (!best_kinds) return std::nullopt;
  return best;
}

std::string percent_decode(std::string_view text, bool plus_as_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie within the text, so a final "%4" is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, the slash.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // An encoded plus (%2B) was handled above and stays "+"; only a bare one becomes a blank.
    out.push_back(plus_as_blank && c == '+' ? ' ' : c);
  }
  return out;
}

std::optional<std::string> decode_path_params(
    const std::vector<std::pair<std::string, std::string>>& raw,
    std::vector<std::pair<std::string, std::string>>& decoded) {
  decoded.clear();
  for (const auto& [name, value] : raw) {
    std::string text = percent_decode(value, false);
    // A returned text means failure, and `decoded` then holds just the captures before the bad
    // one.
    if (!is_valid_utf8(text)) return "Invalid UTF-8 in `" + name + "`";
    decoded.emplace_back(name, std::move(text));
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    // Moves on before the empty pair is skipped, so "a=1&&b=2" still advances and gives two pairs.
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    // Splits at the first "=", so "a=b=c" has the value "b=c".
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after the splitting, so an encoded "&" or "=" stays part of its key or value.
    out.emplace_back(lossy_utf8_each_byte(percent_decode(key, true)),
                     lossy_utf8_each_byte(percent_decode(value, true)));
  }
  return out;
}

bool allowed_origin(const std::string* host, const std::string* origin, int port) {
  std::string loopback = "127.0.0.1:" + std::to_string(port);
  std::string localhost = "localhost:" + std::to_string(port);
  if (host == nullptr || (*host != loopback && *host != localhost)) return false;
  if (origin == nullptr) return true;
  return *origin == "http://" + loopback || *origin == "http://" + localhost;
}

}  // namespace quor
