// An HTTP request as the router hands it to a handler, independent of the server library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor {

// The body of a request whose route takes it as a file (Route::body_to_file): written to an
// unnamed file of the data folder as it arrived, so that a waiting upload holds a file, not
// memory. Owns the descriptor (open for reading and writing); the file goes when it closes.
struct BodyFile {
  int fd = -1;
  uint64_t size = 0;
  BodyFile() = default;
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;
  ~BodyFile();
};

struct Request {
  std::string method;
  std::string path;  // percent-decoded path
  // Captures of the matched route: ":name" segments and the "*rest" tail, percent-decoded.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Query parameters in their order, percent-decoded ("+" as blank).
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Set, and `body` left empty, where the route takes its body as a file.
  std::shared_ptr<BodyFile> body_file;

  // First value or nullptr; header names compare case-insensitively.
  const std::string* header(std::string_view name) const;
  const std::string* query_param(std::string_view name) const;
  const std::string* path_param(std::string_view name) const;
};

}  // namespace quor
