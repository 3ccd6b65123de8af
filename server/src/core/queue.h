// The install queue of the managed TeX Live: packages and files that projects asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quor {

// Names waiting for an install, each with the ids of the projects that need it (in the order
// they were added, never twice). Map keys are in byte order.
struct Queue {
  std::map<std::string, std::vector<std::string>> packages;  // TeX Live package → project ids
  std::map<std::string, std::vector<std::string>> files;     // file of unknown package → ids
  uint64_t updated = 0;  // Unix seconds of the last save; 0 when never saved
};

// The queue as the service holds it, with the file it is saved to.
struct QueueStore {
  std::filesystem::path path;  // queue.json in the folder case of the data directory
  Queue queue;
};

// The queue stored at `path`, which the result keeps. Never fails: a missing or unreadable file,
// or content that is not a queue record (an object, or an array of packages, files, updated),
// gives the empty queue; missing keys take their empty values.
QueueStore load_queue(const std::filesystem::path& path);

}  // namespace quor
