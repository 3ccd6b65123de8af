#include "core/file_index.h"

#include "core/datadir.h"
#include "core/storeread.h"

namespace quor {

using json = nlohmann::json;

std::filesystem::path file_index_cache_path() {
  return data_dir() / "case" / "file-index-v1.json";
}

FileIndexCache load_file_index_cache(const std::filesystem::path& path) {
  FileIndexCache cache{path, {}};
  std::optional<json> value = read_json_file(path);
  if (!value || !value->is_object()) return cache;
  std::map<std::string, std::optional<std::string>> entries;
  for (const auto& [name, package] : value->items()) {
    if (package.is_string()) {
      entries.emplace(name, package.get<std::string>());
    } else if (package.is_null()) {
      entries.emplace(name, std::nullopt);
    } else {
      return cache;
    }
  }
  cache.entries = std::move(entries);
  return cache;
}

}  // namespace quor
