// The one shared object of the local service, created at start-up and handed to every handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/aiconfig.h"
#include "core/events.h"
#include "core/file_index.h"
#include "core/folders.h"
#include "core/hooks.h"
#include "core/project.h"
#include "core/queue.h"
#include "core/settings.h"
#include "core/update.h"

namespace quor {

namespace fs = std::filesystem;

// What a host hands to run_server; default_server_options gives the defaults.
struct ServerOptions {
  std::string compiler = "auto";  // anything but mock, xelatex, tectonic lets start-up choose
  std::optional<fs::path> library;  // overrides the settings and locks the library
  std::optional<fs::path> web_ui_dir;  // served as static files
  std::chrono::seconds default_timeout{120};  // compile timeout when the settings give none
  std::shared_ptr<PickFolderHook> folder_picker;
  std::shared_ptr<SetMenuHook> menu_setter;
  std::shared_ptr<UpdaterHost> updater;
  bool bundled_tex = false;  // read only when no tool environment was installed before start
  // Called with the port once start-up has passed, just before the banner and the serve loop.
  std::function<void(int port)> serving;
};

// The options of a host that lends nothing: compiler "auto", no library override, no web UI,
// a timeout of 120 s, no hooks, the built-in TeX not in use.
ServerOptions default_server_options();

// Modification time of a file as seen by the file system: seconds and nanoseconds.
struct FileStamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

// The compile-slot scheduler waits on `changed` until `running` allows another compile.
struct CompileSlots {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned running = 0;  // compiles holding a slot; guarded by mutex
};

// Which onboarding this run shows.
enum OnboardingKind : uint8_t { kOnboardingFresh = 0, kOnboardingUpgrade = 1, kOnboardingCurrent = 2 };

struct OnboardingState {
  fs::path path;  // onboarding.json in the data directory
  std::optional<std::string> previous;  // "seen" read at start; never changes afterwards
  uint8_t kind = kOnboardingFresh;  // changes only when the onboarding is marked done
};

// Fields in declaration order; every mutable field has its own lock, held for short sections.
// The settings mutex is taken before the stamp mutex; the settings mutex before the library lock.
struct AppState {
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  mutable std::shared_mutex library_mutex;
  fs::path library;  // project library in use, canonical when it resolved; read via current_library

  std::mutex settings_mutex;
  Settings settings;  // the cache of settings.json; see lock_settings
  fs::path settings_path;
  std::mutex settings_stamp_mutex;
  std::optional<FileStamp> settings_stamp;  // none: reload at the next lock_settings

  CompileSlots compile_slots;

  std::mutex folders_mutex;
  FolderList folders;

  fs::path press_path;     // build folders
  fs::path preview_path;   // template previews
  fs::path projects_path;  // per-project preferences
  fs::path history_path;   // per-file version history

  ProjectRegistry registry;  // see find_project
  // Copies the template `id` of the template store `store` into `dest` for a read-only preview
  // ("~" ids); installed at start-up by the service, since core knows no template. While unset,
  // no preview opens.
  std::function<Status(const fs::path& store, std::string_view id, const fs::path& dest)>
      template_materializer;
  // Carries what the areas above the library keep for a project folder outside the history and
  // the last-good copy (the compile's TeX variable tree) from the folder's old place `from` to
  // its new place `to` after a rename; installed at start-up by the service. While unset,
  // nothing more is carried.
  std::function<void(const fs::path& from, const fs::path& to)> project_moved;

  std::string compiler;  // "xelatex", "tectonic" or "mock", settled at start

  EventChannel events;  // publish with emit_event; lives as long as the service

  std::mutex file_index_mutex;  // taken before queue_mutex when both are held
  FileIndexCache file_index;

  std::mutex queue_mutex;
  QueueStore queue;

  std::mutex case_busy_mutex;
  bool case_busy = false;  // an install of the managed TeX Live is running

  std::shared_ptr<PickFolderHook> folder_picker;  // null without a desktop shell
  std::shared_ptr<SetMenuHook> menu_setter;       // null without a desktop shell

  std::mutex onboarding_mutex;
  OnboardingState onboarding;

  fs::path ai_path;  // ai.json in the data directory
  std::mutex ai_config_mutex;
  Config ai_config;
  std::mutex key_cache_mutex;
  KeyCache key_cache;

  std::shared_ptr<UpdaterHost> updater;  // null without a desktop shell
  std::mutex update_state_mutex;
  UpdateState update_state;

  std::chrono::seconds default_timeout{120};  // compile timeout when the settings give none
  bool library_locked = false;  // the host fixed the library; it cannot be switched
};

// The library folder in use, copied under the read lock of AppState::library.
fs::path current_library(const AppState& state);

}  // namespace quor
