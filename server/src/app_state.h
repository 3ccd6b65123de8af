// The one shared object of the local service, created at start-up and handed to every handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "settings.h"

namespace quor {

namespace fs = std::filesystem;

// Modification time of a file as seen by the file system: seconds and nanoseconds.
struct FileStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// Fields in declaration order; every mutable field has its own lock, held for short sections.
// The settings mutex is taken before the stamp mutex; the settings mutex before the library lock.
struct AppState {
  mutable std::shared_mutex library_mutex;
  fs::path library;  // project library in use; read through current_library

  std::mutex settings_mutex;
  Settings settings;  // the cache of settings.json; see lock_settings
  fs::path settings_path;
  std::mutex settings_stamp_mutex;
  std::optional<FileStamp> settings_stamp;  // none: reload at the next lock_settings

  std::chrono::seconds default_timeout{120};  // compile timeout when the settings give none
  bool library_locked = false;
};

}  // namespace quor
