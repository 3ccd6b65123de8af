// Snapshot archives made by hand for tests and benchmarks: a manifest listing one package's
// files with their sizes and digests, followed by the files below "texmf", gzip-compressed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "library/tar.h"

namespace quor_test {

// The snapshot of the one package `name` with `files` (paths below the tree, and contents);
// empty when the archive could not be written.
inline std::string one_package_snapshot(
    const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  using nlohmann::json;
  json listed = json::array();
  for (const auto& [path, content] : files) {
    listed.push_back(
        {{"path", path}, {"size", content.size()}, {"sha256", quor::sha256_hex(content)}});
  }
  json manifest = {{"format", "quor-case"}, {"version", 1},       {"texlive", nullptr},
                   {"created", 0},          {"project", nullptr},
                   {"packages", json::array({{{"name", name}, {"files", listed}}})}};
  std::string bytes;
  quor::StringOutput sink(bytes);
  quor::GzipOutput gzip(sink);
  quor::TarWriter tar(gzip);
  bool written = tar.add_file("quor-case.json", manifest.dump()).empty();
  for (const auto& [path, content] : files) {
    written = written && tar.add_file("texmf/" + path, content).empty();
  }
  written = written && tar.finish().empty() && gzip.finish().empty();
  return written ? bytes : std::string();
}

}  // namespace quor_test
