// Snapshot archives made by hand for tests and benchmarks: a manifest listing the packages'
// files with their sizes and digests, followed by the files below "texmf", gzip-compressed.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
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

// Writes to the new file `archive` the snapshot (its manifest naming `project`) of the one package
// `name` whose one file `path` holds `bytes` bytes that do not compress (a fixed pseudo-random
// sequence), so that the archive is as large as what it carries; whether it was written.
inline bool write_incompressible_snapshot(const std::string& archive, const std::string& project,
                                          const std::string& name, const std::string& path,
                                          size_t bytes) {
  using nlohmann::json;
  std::string content(bytes, '\0');
  std::mt19937_64 random(87);
  for (size_t at = 0; at + 8 <= content.size(); at += 8) {
    const uint64_t value = random();
    std::memcpy(content.data() + at, &value, 8);
  }
  const json listed = {{"path", path}, {"size", content.size()}, {"sha256", quor::sha256_hex(content)}};
  const json manifest = {{"format", "quor-case"},
                         {"version", 1},
                         {"project", project},
                         {"packages", json::array({{{"name", name}, {"files", json::array({listed})}}})}};
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  quor::FdOutput sink(fd);
  quor::GzipOutput gzip(sink);
  quor::TarWriter tar(gzip);
  const bool written = tar.add_file("quor-case.json", manifest.dump()).empty() &&
                       tar.add_file("texmf/" + path, content).empty() && tar.finish().empty() &&
                       gzip.finish().empty();
  return ::close(fd) == 0 && written;
}

// The snapshot of the one package `name` with `files`.
inline std::string one_package_snapshot(const std::string& name, const PackageFiles& files) {
  return packages_snapshot({{name, files}});
}

}  // namespace quor_test
