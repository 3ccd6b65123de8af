// The desktop shell's state, owned by the main thread: the application, its one window "main"
// and what the window's policies keep. Shared by the shell's modules; never touched off the main
// thread except for the fields marked so.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "desktop/app_config.h"
#include "desktop/policies.h"
#include "desktop/url_origin.h"

namespace quor {

struct Shell {
  GtkApplication* app = nullptr;
  AppContext context;
  bool builtin_tex = false;  // from init_tex, handed to the service's options
  bool setup_done = false;   // setup_shell ran (successfully or not)

  GtkWidget* window = nullptr;      // the window "main"; null before setup and once destroyed
  GtkWidget* layout = nullptr;      // vertical box: menu bar, then the web view
  GtkWidget* menubar = nullptr;     // the installed menu bar
  GtkAccelGroup* accels = nullptr;  // shortcuts of the installed menu bar
  WebKitWebView* view = nullptr;

  UrlOrigin origin;                                // the service's origin
  std::optional<std::filesystem::path> downloads;  // none: every download is refused
  std::shared_ptr<PendingDownloads> pending = std::make_shared<PendingDownloads>();

  std::atomic<bool> ended{false};  // the run loop has returned; read from any thread
  int exit_status = 0;             // status of the process once the run loop ends
};

// The window labelled "main", or null when there is none (before setup, after it was closed).
GtkWidget* main_window(Shell& shell);

}  // namespace quor
