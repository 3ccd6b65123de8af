/*
 * Reduces a URL to a scheme, host and port that can be compared field by field. The scheme is
 * scanned by hand first, so URLs other than http and https are turned away before libcurl parses
 * anything. Failures at any step give no origin.
 */
#include "desktop/url_origin.h"

#include <curl/curl.h>

#include <memory>

#include "core/paths.h"

namespace quor {

namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies the text before freeing it, since libcurl allocates it for the caller.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::string> url_scheme(std::string_view url) {
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  for (size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') return ascii_lower(url.substr(0, i));
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return std::nullopt;
}

std::optional<UrlOrigin> url_origin(std::string_view url) {
  std::optional<std::string> scheme = url_scheme(url);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  std::unique_ptr<CURLU, UrlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  // libcurl needs a terminated string, which a string_view does not promise.
  std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> host = url_part(handle.get(), CURLUPART_HOST, 0);
  std::optional<std::string> port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return std::nullopt;
  std::optional<uint64_t> number = parse_decimal_u64(*port);
  if (!number || *number > 65535) return std::nullopt;
  return UrlOrigin{*scheme, ascii_lower(*host), static_cast<unsigned>(*number)};
}

}  // namespace quor
