// The service's own request router: a fixed table of routes matched segment by segment, with a
// request-body limit per route. The server library only parses HTTP; which handler answers, how
// large a body may be and how early rejections read are decided here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// Answers one request. The request arrives with its decoded path, captures, query, headers and
// (for methods that carry one) its whole body within the route's limit; the handler may move
// from it. An exception that escapes is answered 500 "internal".
using Handler = std::function<Reply(AppState&, Request&)>;

constexpr uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

// One method and path of the API.
struct Route {
  std::string method;   // "GET", "POST", ...; "*" answers every method
  std::string pattern;  // "/api/p/:id/file": literal segments, ":name" segments, a final "*rest"
  Handler handler;
  uint64_t body_limit = kDefaultBodyLimit;  // largest request body in bytes
  // The body is a JSON record: a wrong content type is refused (415) before anything else,
  // an over-long body included.
  bool json_body = false;
  // Settles the request as its head arrives, before its body is read: a reply it gives is sent
  // with the body left unread (the connection closes after it); none lets the request go on.
  // For routes whose work waits in a bounded line that may be full already.
  std::optional<Reply> (*before_body)() = nullptr;
  // The body goes to a file as it arrives (Request::body_file), through a buffer of fixed size,
  // instead of into Request::body: for uploads, however large and however many wait.
  bool body_to_file = false;
};

// A route whose body is an upload that waits in the bounded line of unpacking children: checked
// by `before_body` as the head arrives, its body written to a file as it comes.
Route upload_route(std::string method, std::string pattern, Handler handler, uint64_t body_limit,
                   std::optional<Reply> (*before_body)());

// A route whose body is a JSON record.
Route json_route(std::string method, std::string pattern, Handler handler,
                 uint64_t body_limit = kDefaultBodyLimit);

// The route table of the service in registration order, the catch-all "/api/*rest" last.
// Defined in routes.cc, the one place where the whole API reads at a glance.
std::vector<Route> build_routes();

// The catch-all of the API: 404 "api.missing" in the common error form, whatever the request.
Reply handle_api_missing(AppState& state, Request& request);

// The outcome of matching a method and a raw (still percent-encoded) path against a table.
struct RouteMatch {
  // The route that answers, or nullptr when the best path has no handler for the method.
  const Route* route = nullptr;
  // Captures of the best pattern as they stand in the path, still percent-encoded.
  std::vector<std::pair<std::string, std::string>> raw_params;
};

// Finds the pattern that matches `raw_path` best: at the first segment where two patterns
// differ, a literal beats ":name" and ":name" beats "*rest", whatever the table order. ":name"
// matches one non-empty segment, "*rest" the remaining path (at least one character). HEAD is
// answered by GET routes. Returns none when no pattern matches the path at all; `routes` must
// outlive the returned match.
std::optional<RouteMatch> match_route(const std::vector<Route>& routes, std::string_view method,
                                      std::string_view raw_path);

// Percent-decodes text; "%" not followed by two hex digits stays as it is, and with
// `plus_as_blank` a "+" becomes a blank. The result may hold any bytes, invalid UTF-8 included.
std::string percent_decode(std::string_view text, bool plus_as_blank);

// Decodes the captures of a match. Fails with the text that follows "Invalid URL: " when a
// capture does not decode to valid UTF-8.
std::optional<std::string> decode_path_params(
    const std::vector<std::pair<std::string, std::string>>& raw,
    std::vector<std::pair<std::string, std::string>>& decoded);

// Splits a raw query string ("a=1&b=x+y") into decoded pairs in their order; a key without "="
// has an empty value; invalid UTF-8 is replaced by U+FFFD. Never fails.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw_query);

// True when a request to the service on `port` may reach an API handler: Host is
// "127.0.0.1:<port>" or "localhost:<port>", and Origin, when present, is "http://" followed by
// one of these. Null pointers stand for absent headers.
bool allowed_origin(const std::string* host, const std::string* origin, int port);

}  // namespace quor
