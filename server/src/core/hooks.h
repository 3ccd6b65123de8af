// What the desktop shell lends the service at start; absent when the service runs on its own.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/bodies.h"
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

// Applies a menu description to the native menu bar.
class SetMenuHook {
 public:
  virtual ~SetMenuHook() = default;
  // Hands the whole checked description (MenuEntry of core/bodies.h) to the shell, which
  // replaces its menu bar with it later on its own thread; returns once handed over. Fails with
  // "shell.menuFailed" when the shell can no longer take it. Called from any thread.
  virtual Status set_menu(std::vector<MenuEntry> entries) = 0;
};

// The shell's self-updater; its operations belong to the update routes.
class UpdaterHost {
 public:
  virtual ~UpdaterHost() = default;
};

}  // namespace quor
