// The origin of a URL as the window's policies compare it: scheme, host and port for http and
// https; every other URL has an opaque origin, equal to no service origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor {

struct UrlOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower-case as written in the URL; "127.0.0.1" differs from "localhost"
  unsigned port = 0;   // the explicit port, else the scheme's default
  bool operator==(const UrlOrigin&) const = default;
};

// The scheme of `url`, lower-cased, when it begins with one (a letter, then letters, digits,
// "+", "-" or ".", then ":"); none otherwise.
std::optional<std::string> url_scheme(std::string_view url);

// The tuple origin of an http or https URL; none for any other URL or one that does not parse.
std::optional<UrlOrigin> url_origin(std::string_view url);

}  // namespace quor
