// The install queue of the managed TeX Live: packages and files that projects asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/reply.h"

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

// Adds `names` (in order) to `map`, one of the two maps of a locked queue, each with `project`
// appended to its list when given and not there yet. A new name is never inserted once the map
// holds 500 names: the first such name stops the call, and the names after it are left alone
// even when queued. Returns whether the map changed; the caller then saves the queue.
bool queue_add_missing(std::map<std::string, std::vector<std::string>>& map,
                       const std::vector<std::string>& names,
                       const std::optional<std::string>& project);

// Stamps `updated` with the current Unix time and writes the queue to its file (creating the
// folder) through a unique temporary sibling and a rename. A failed write is dropped: the file
// stays as it was and the queue in memory keeps its changes. Call with the queue's lock held.
void save_queue(QueueStore& store);

// The queue as its file holds it: {"packages","files","updated"} in this order, maps in byte
// order. Pretty-printed for the file, compact for replies.
std::string queue_json(const Queue& queue, bool pretty);

// 200, application/json, the compact queue.
Reply write_queue_reply(const Queue& queue);

}  // namespace quor
