// The file-index cache of the managed TeX Live: which package provides a TeX input file.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quor {

// What the package look-up has learnt, kept across requests and restarts.
struct FileIndexCache {
  std::filesystem::path path;  // file-index-v1.json in the folder case of the data directory
  // File name exactly as looked up → the package providing it, or none when no package does.
  std::map<std::string, std::optional<std::string>> entries;
};

// file-index-v1.json in the folder case of the data directory (data_dir).
std::filesystem::path file_index_cache_path();

// The cache stored at `path`, which the result keeps. Never fails: a missing or unreadable file,
// or content that is not one JSON object of strings and nulls, gives no entries.
FileIndexCache load_file_index_cache(const std::filesystem::path& path);

// Writes the entries (an object in byte order, a package name or null each) to the cache's path
// through a unique temporary sibling and a rename, creating the folder. A failed write is
// dropped. Call with the cache's lock held.
void save_file_index_cache(const FileIndexCache& cache);

}  // namespace quor
