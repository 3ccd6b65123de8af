// The native menu bar built from the web UI's description, its shortcuts and the way a chosen
// item reaches the page. Runs on the main thread.
#pragma once

#include <gdk/gdk.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "core/hooks.h"
#include "desktop/shell_state.h"

namespace quor {

struct Accelerator {
  guint key = 0;  // lower-case key value
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
};

// A shortcut text: names joined by "+", modifiers first (CmdOrCtrl, Cmd, Command, Ctrl, Control:
// Ctrl; Alt, Option: Alt; Shift; Super; letter case ignored) and one key last (a single
// character, or a key name such as F5, Enter, Esc, Space, Tab, Backspace, Delete, Up, Plus, or any
// name gdk_keyval_from_name knows). None when it does not parse.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// Replaces the window's menu bar with one built from `entries` (checked by the menu route): a
// top-level menu per "menu", items with their shortcut (an unparsable one dropped), separators,
// and the system items whose roles have a counterpart here (hideOthers, showAll and services
// have none and are left out). A failure leaves the installed bar and writes
// "菜单更新失败: {err}" to standard error.
void build_app_menu(Shell& shell, const std::vector<MenuEntry>& entries);

// The empty menu bar installed at start.
GtkWidget* initial_menu(Shell& shell);

// A chosen item: "shell.hide" hides the window; any other id of letters, digits and dots is
// dispatched to the page as the DOM event "quor:menu" with the id as detail; others are dropped.
void on_menu_event(Shell& shell, const std::string& id);

// The shell's SetMenuHook: posts build_app_menu to the main thread and returns at once;
// "shell.menuFailed" once the run loop has ended.
std::shared_ptr<SetMenuHook> make_menu_setter(Shell& shell);

}  // namespace quor
