// An HTTP request as the router hands it to a handler, independent of the server library.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

struct Request {
  std::string method;
  std::string path;  // percent-decoded path
  // Captures of the matched route: ":name" segments and the "*rest" tail, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Query parameters in their order, percent-decoded ("+" as blank).
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value or nullptr; header names compare case-insensitively.
  const std::string* header(std::string_view name) const;
  const std::string* query_param(std::string_view name) const;
  const std::string* path_param(std::string_view name) const;
};

}  // namespace quor
