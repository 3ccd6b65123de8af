/*
 * Loads and saves the package look-up cache as one JSON object, where a string names a package and
 * null records that none was found. Loading falls back to an empty cache, and saving drops its
 * errors, so callers see no failure from either.
 */
#include "core/file_index.h"

#include "core/beneath.h"
#include "core/datadir.h"
#include "core/fail.h"
#include "core/jsonfile.h"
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
  // Filled apart from the result, so a value of another type midway leaves the cache empty, not
  // half loaded.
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

void save_file_index_cache(const FileIndexCache& cache) {
  json out = json::object();
  for (const auto& [name, package] : cache.entries) {
    out[name] = package ? json(*package) : json(nullptr);
  }
  UniqueFd folder;
  if (make_private_folder(cache.path.parent_path(), folder)) return;
  (void)write_bytes_atomic(cache.path, dump_json(out, 2), "json.tmp", 0600);
}

}  // namespace quor
