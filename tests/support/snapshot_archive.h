// Snapshot archives made by hand for tests and benchmarks: a manifest listing the packages'
// files with their sizes and digests, followed by the files below "texmf", gzip-compressed.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "library/tar.h"

namespace quor_test {

// The files of one package: paths below the tree, and contents.
using PackageFiles = std::vector<std::pair<std::string, std::string>>;

// The snapshot of `packages` (name and files), in this order; empty when the archive could not
// be written.
inline std::string packages_snapshot(
    const std::vector<std::pair<std::string, PackageFiles>>& packages) {
  using nlohmann::json;
  json listed = json::array();
  for (const auto& [name, files] : packages) {
    json entries = json::array();
    for (const auto& [path, content] : files) {
      entries.push_back(
          {{"path", path}, {"size", content.size()}, {"sha256", quor::sha256_hex(content)}});
    }
    listed.push_back({{"name", name}, {"files", entries}});
  }
  const json manifest = {{"format", "quor-case"}, {"version", 1},       {"texlive", nullptr},
                         {"created", 0},          {"project", nullptr}, {"packages", listed}};
  std::string bytes;
  quor::StringOutput sink(bytes);
  quor::GzipOutput gzip(sink);
  quor::TarWriter tar(gzip);
  bool written = tar.add_file("quor-case.json", manifest.dump()).empty();
  for (const auto& [name, files] : packages) {
    for (const auto& [path, content] : files) {
      written = written && tar.add_file("texmf/" + path, content).empty();
    }
  }
  written = written && tar.finish().empty() && gzip.finish().empty();
  return written ? bytes : std::string();
}

// The snapshot of the one package `name` with `files`.
inline std::string one_package_snapshot(const std::string& name, const PackageFiles& files) {
  return packages_snapshot({{name, files}});
}

}  // namespace quor_test
