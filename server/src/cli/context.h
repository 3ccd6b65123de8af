// The state of one command-line run and the settings in force for it.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/file_index.h"
#include "core/settings.h"

namespace quor {

// One run of the command line, from the loading of the settings to the printed result.
// Not copyable: the two locks guard the override and the file index for the run's threads.
struct CliContext {
  Settings settings;  // settings.json as read when the run started; never changed
  std::mutex override_mutex;
  std::optional<Settings> settings_override;  // a command's --mirror for this run only
  std::mutex file_index_mutex;
  FileIndexCache file_index;  // the managed TeX Live's file index, under file_index_mutex
  std::string program = "quor";
  bool json = false;

  CliContext() = default;
  CliContext(const CliContext&) = delete;
  CliContext& operator=(const CliContext&) = delete;
};

// settings.json in the data directory.
std::filesystem::path cli_settings_path();

// The project library: the loaded settings' library when it is an existing folder (links
// followed), else the default library.
std::filesystem::path cli_library_dir(const CliContext& ctx);

}  // namespace quor
