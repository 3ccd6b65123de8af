// What the desktop shell lends the service at start; absent when the service runs on its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/bodies.h"
#include "core/fail.h"
#include "core/update.h"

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

// The shell's self-updater; its operations belong to the update routes. One instance is shared
// by all its users; every operation may be called from any thread, several at the same time.
// `check` and `install` block their caller until the work ends.
class UpdaterHost {
 public:
  // Bytes of the package received so far, and its size when the server announced it.
  using Progress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

  virtual ~UpdaterHost() = default;
  // The built-in manifest address (an https URL ending in "/latest.json"); immediate.
  virtual std::optional<std::string> default_endpoint() = 0;
  // Reads the manifest at `endpoint` (empty: the built-in address): the offered release, none
  // when nothing newer is offered, or the failure.
  virtual Result<std::optional<Release>> check(std::string endpoint) = 0;
  // Downloads, verifies and installs the release of the last successful check, calling
  // `progress` once per received chunk on the calling thread.
  virtual Status install(Progress progress) = 0;
  // Restarts into the installed release; returns only when that fails.
  virtual Status restart() = 0;
};

}  // namespace quor
