// What the desktop shell lends the service at start; absent when the service runs on its own.
#pragma once

#include <filesystem>
#include <optional>

#include "core/fail.h"

namespace quor {

// The system's folder chooser.
class PickFolderHook {
 public:
  virtual ~PickFolderHook() = default;
  // Shows the chooser and blocks until the user answers: the chosen folder, none when the user
  // cancels, or "folder.pickFailed" when the answer cannot be turned into a path. Called on a
  // blocking worker, never on a thread that serves requests.
  virtual Result<std::optional<std::filesystem::path>> pick() = 0;
};

// Applies a menu description to the native menu bar; its operation belongs to the menu route.
class SetMenuHook {
 public:
  virtual ~SetMenuHook() = default;
};

// The shell's self-updater; its operations belong to the update routes.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
};

}  // namespace quor
