/*
 * Looks up headers, query parameters and path captures by name in lists of pairs, and closes the
 * descriptor of a body kept in a file.
 */
#include "core/request.h"

#include <strings.h>
#include <unistd.h>

namespace quor {
namespace {

const std::string* find_pair(const std::vector<std::pair<std::string, std::string>>& pairs,
                             std::string_view name, bool ignore_case) {
  for (const auto& [key, value] : pairs) {
    // Equal lengths make the bounded comparison below cover both names whole, so "Host" does not
    // match "Hostname".
    if (key.size() != name.size()) continue;
    bool same = ignore_case ? strncasecmp(key.data(), name.data(), name.size()) == 0
                            : key == name;
    // Points into the request's own list, so it holds only while that list is unchanged.
    if (same) return &value;
  }
  return nullptr;
}

}  // namespace

BodyFile::~BodyFile() {
  if (fd >= 0) ::close(fd);
}

const std::string* Request::header(std::string_view name) const {
  return find_pair(headers, name, true);
}
const std::string* Request::query_param(std::string_view name) const {
  return find_pair(query, name, false);
}
const std::string* Request::path_param(std::string_view name) const {
  return find_pair(path_params, name, false);
}

}  // namespace quor
