// The unpacking children of a service seen from a test: archives that keep a child busy for a
// while without writing anything, and the child found among the processes by its arguments.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "library/tar.h"
#include "library/unpack_child.h"
#include "test_support.h"

namespace quor_test {

// `bytes` as one gzip member.
inline std::string gzip_member(const std::string& bytes) {
  std::string out;
  quor::StringOutput sink(out);
  quor::GzipOutput gzip(sink);
  if (!gzip.write(bytes).empty() || !gzip.finish().empty()) return "";
  return out;
}

// A gzip-compressed tar archive (several gzip members, as pigz writes them) whose first entry is
// a FIFO that declares `mib` MiB of zeros as its data, which the reader inflates and skips
// without writing anything, followed by `files` (path, content). `mib` is a multiple of 8.
inline std::string archive_with_skipped_zeros(
    uint64_t mib, const std::vector<std::pair<std::string, std::string>>& files) {
  const auto header = quor::write_tar_header("skipped", mib << 20, '6');
  std::string out = gzip_member(std::string(header.data(), header.size()));
  const std::string zeros = gzip_member(std::string(size_t{8} << 20, '\0'));
  for (uint64_t i = 0; i < mib / 8; ++i) out += zeros;
  std::string rest;
  quor::StringOutput sink(rest);
  quor::TarWriter writer(sink);
  for (const auto& [path, content] : files) writer.add_file(path, content);
  writer.finish();
  return out + gzip_member(rest);
}

// The arguments of a process, or none when it is gone.
inline std::optional<std::vector<std::string>> process_arguments(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  if (text.empty()) return std::nullopt;
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// A field of /proc/<pid>/status ("PPid", "NoNewPrivs", "State"), or empty.
inline std::string process_status_field(pid_t pid, const std::string& name) {
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  size_t start = status.find_first_not_of(" \t", at + name.size() + 2);
  size_t end = status.find('\n', start);
  return start == std::string::npos ? "" : status.substr(start, end - start);
}

inline pid_t parent_of(pid_t pid) {
  std::string text = process_status_field(pid, "PPid");
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// The unpacking children of `kind` ("project", "template", "snapshot", "remove") that the
// service `service` started through the process runner (whose keeper is the service's child).
inline std::vector<pid_t> find_unpack_children(pid_t service, const std::string& kind) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return {};
  std::vector<pid_t> found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::optional<std::vector<std::string>> args = process_arguments(static_cast<pid_t>(pid));
    if (!args || args->size() < 3 || (*args)[1] != quor::kUnpackChildArg || (*args)[2] != kind) {
      continue;
    }
    pid_t keeper = parent_of(static_cast<pid_t>(pid));
    if (keeper > 0 && parent_of(keeper) == service) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

// One of them, or none.
inline std::optional<pid_t> find_unpack_child(pid_t service, const std::string& kind) {
  std::vector<pid_t> found = find_unpack_children(service, kind);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Looks for the child until it is found or `answered` says the request it serves was answered
// without one being seen; the outer bound only turns a hang into a failure.
inline std::optional<pid_t> wait_for_unpack_child(pid_t service, const std::string& kind,
                                                  const std::function<bool()>& answered) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < give_up) {
    if (std::optional<pid_t> child = find_unpack_child(service, kind)) return child;
    if (answered()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Whether the process is stopped (by SIGSTOP) as /proc tells.
inline bool stopped(pid_t pid) {
  return process_status_field(pid, "State").starts_with("T");
}

}  // namespace quor_test
