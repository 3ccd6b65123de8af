/*
 * Turns a list of menu entries into GTK widgets and routes each chosen item to a window,
 * application or editing call, or to the page. A caller's list travels through ShellMenuSetter as
 * a MenuTask to the default main context, where build_app_menu assembles a new bar and accelerator
 * group before it swaps out the installed pair in shell.menubar and shell.accels. Each selectable
 * item carries its own copy of a role or an id; item_activated reads it back and calls run_role or
 * on_menu_event. The signal handlers, the task and the setter keep bare references to the Shell,
 * so it has to outlive them.
 */
#include "desktop/menu.h"

#include <cstdio>
#include <map>
#include <utility>

#include "core/paths.h"
#include "service/shell_menu.h"

namespace quor {

namespace {

// build_app_menu stores a string on each item under one of these two keys, and which key is
// present tells item_activated how to handle the choice.
constexpr const char* kIdKey = "quor-menu-id";
constexpr const char* kRoleKey = "quor-menu-role";

// Key names that web shortcut texts use, by their lower-case form, mapped to GDK's names.
const std::map<std::string, std::string>& key_aliases() {
  static const std::map<std::string, std::string> aliases = {
      {"enter", "Return"},        {"return", "Return"},      {"esc", "Escape"},
      {"escape", "Escape"},       {"space", "space"},        {"tab", "Tab"},
      {"backspace", "BackSpace"}, {"delete", "Delete"},      {"del", "Delete"},
      {"insert", "Insert"},       {"home", "Home"},          {"end", "End"},
      {"pageup", "Page_Up"},      {"pagedown", "Page_Down"}, {"up", "Up"},
      {"down", "Down"},           {"left", "Left"},          {"right", "Right"},
      {"plus", "plus"},           {"minus", "minus"},
  };
  return aliases;
}

// Returns the lower-case key value, so "S" and "s" give the same shortcut and Shift has to be
// named as a modifier. One character is looked up by code point; anything longer is taken as a key
// name, for example "PageUp" by way of "pageup" to "Page_Up".
std::optional<guint> parse_key(std::string_view name) {
  std::vector<std::pair<char32_t, size_t>> chars = decode_utf8(name);
  if (chars.size() == 1 && chars[0].first != 0xFFFD) {
    guint key = gdk_unicode_to_keyval(static_cast<guint32>(chars[0].first));
    // For a character without a key symbol GDK returns the code point with this bit set: U+4E2D
    // gives 0x01004E2D, which is refused here.
    if (key == 0 || (key & 0x01000000) != 0) return std::nullopt;  // no real key for it
    return gdk_keyval_to_lower(key);
  }
  std::string lower = ascii_lower(name);
  auto alias = key_aliases().find(lower);
  // A name without an alias keeps its letter case, because gdk_keyval_from_name tells upper from
  // lower case.
  std::string gdk_name = alias != key_aliases().end() ? alias->second : std::string(name);
  // Only an F followed by nothing but digits is changed: "f5" becomes "F5", the spelling GDK
  // knows, while "foo" stays as it is.
  if (gdk_name.size() >= 2 && (gdk_name[0] == 'f' || gdk_name[0] == 'F') &&
      gdk_name.find_first_not_of("0123456789", 1) == std::string::npos) {
    gdk_name[0] = 'F';
  }
  guint key = gdk_keyval_from_name(gdk_name.c_str());
  if (key == GDK_KEY_VoidSymbol || key == 0) return std::nullopt;
  return gdk_keyval_to_lower(key);
}

// An unknown name, the empty one included, gives none, and parse_accelerator then rejects the
// whole shortcut instead of installing it with fewer modifiers.
std::optional<GdkModifierType> parse_modifier(std::string_view name) {
  std::string lower = ascii_lower(name);
  if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "cmd" || lower == "command" ||
      lower == "ctrl" || lower == "control") {
    return GDK_CONTROL_MASK;
  }
  if (lower == "alt" || lower == "option") return GDK_MOD1_MASK;
  if (lower == "shift") return GDK_SHIFT_MASK;
  if (lower == "super") return GDK_SUPER_MASK;
  return std::nullopt;
}

void toggle_fullscreen(GtkWidget* window) {
  // A window that is not yet realized has no GdkWindow; it counts as not fullscreen, so the call
  // asks for fullscreen.
  GdkWindow* gdk = gtk_widget_get_window(window);
  bool full = gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (full) {
    gtk_window_unfullscreen(GTK_WINDOW(window));
  } else {
    gtk_window_fullscreen(GTK_WINDOW(window));
  }
}

void show_about(Shell& shell) {
  // The pixbuf wraps the icon's RGBA bytes without copying them and has no function to free them,
  // so shell.context.icon must stay in place as long as the dialog may draw the logo. The unref
  // below gives up only this function's reference.
  GdkPixbuf* logo = gdk_pixbuf_new_from_data(shell.context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
  gtk_show_about_dialog(main_window(shell) ? GTK_WINDOW(main_window(shell)) : nullptr,
                        "program-name", shell.context.product_name.c_str(), "version",
                        shell.context.version.c_str(), "comments",
                        shell.context.package.description.c_str(), "logo", logo, nullptr);
  g_object_unref(logo);
}

// A system item chosen: the window, application or editing call of its role.
void run_role(Shell& shell, const std::string& role) {
  GtkWidget* window = main_window(shell);
  // These two roles come before the window check because they also work without a main window.
  if (role == "about") return show_about(shell);
  if (role == "quit") return g_application_quit(G_APPLICATION(shell.app));
  if (window == nullptr) return;
  if (role == "hide") {
    gtk_widget_hide(window);
  } else if (role == "minimize") {
    gtk_window_iconify(GTK_WINDOW(window));
  } else if (role == "zoom") {
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  } else if (role == "fullscreen") {
    toggle_fullscreen(window);
  } else if (shell.view != nullptr) {
    // Editing roles go to the web view, which applies them to its focused content. The lookup is
    // case-sensitive, and a role missing from the table does nothing.
    static const std::map<std::string, const char*> editing = {
        {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
        {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL},
        {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO}};
    auto command = editing.find(role);
    if (command != editing.end())
      webkit_web_view_execute_editing_command(shell.view, command->second);
  }
}

void item_activated(GtkMenuItem* item, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (const char* role = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kRoleKey))) {
    run_role(shell, role);
    return;
  }
  if (const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey))) {
    on_menu_event(shell, id);
  }
}

bool role_has_counterpart(const std::string& role) {
  return role != "hideOthers" && role != "showAll" && role != "services";
}

// Owns the entries, since set_menu may have returned before the main thread builds the menu; the
// Shell is only borrowed.
struct MenuTask {
  Shell* shell;
  std::vector<MenuEntry> entries;
};

class ShellMenuSetter final : public SetMenuHook {
 public:
  explicit ShellMenuSetter(Shell& shell) : shell_(shell) {}

  // Ok means that the build was handed over, not that a bar was installed: build_app_menu reports
  // a missing window on standard error only.
  Status set_menu(std::vector<MenuEntry> entries) override {
    if (shell_.ended.load()) {
      std::string err = "主循环已结束";
      return add_detail(new_fail("shell.menuFailed", "菜单更新失败: " + err), err);
    }
    auto* task = new MenuTask{&shell_, std::move(entries)};
    // GLib may run the function on the calling thread when no other thread owns the default
    // context, so the check for an ended loop has to come first. The last argument frees the task
    // once GLib is finished with it, and G_SOURCE_REMOVE keeps the build from being repeated.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<MenuTask*>(data);
          build_app_menu(*t->shell, t->entries);
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<MenuTask*>(data); });
    return Ok{};
  }

 private:
  Shell& shell_;
};

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    // In "Ctrl++" the first "+" is at 4, so "Ctrl" is stored and start becomes 5; the next "+" is
    // at 5 and ends the text, so it is the key. In "Ctrl++A" the text goes on, an empty part is
    // stored, and parse_modifier refuses it below.
    if (plus == start && plus + 1 == text.size()) {  // "Ctrl++": the last part is the key "+"
      parts.push_back(text.substr(plus));
      break;
    }
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  // A text that is empty or ends in a joining "+", such as "Ctrl+", leaves an empty last part and
  // has no key.
  if (parts.empty() || parts.back().empty()) return std::nullopt;
  Accelerator accel;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::optional<GdkModifierType> modifier = parse_modifier(parts[i]);
    if (!modifier) return std::nullopt;
    // Masks are combined with OR, so naming a modifier twice, as in "Ctrl+Cmd+S", changes nothing.
    accel.modifiers = static_cast<GdkModifierType>(accel.modifiers | *modifier);
  }
  std::optional<guint> key = parse_key(parts.back());
  if (!key) return std::nullopt;
  accel.key = *key;
  return accel;
}

GtkWidget* initial_menu(Shell&) { return gtk_menu_bar_new(); }

void build_app_menu(Shell& shell, const std::vector<MenuEntry>& entries) {
  GtkWidget* window = main_window(shell);
  if (window == nullptr || shell.layout == nullptr) {
    std::fprintf(stderr, "菜单更新失败: %s\n", "没有主窗口");
    return;
  }
  // The new bar and group stay detached from the window until the loop is done, so the old menu
  // remains usable up to the swap.
  GtkWidget* bar = gtk_menu_bar_new();
  GtkAccelGroup* accels = gtk_accel_group_new();
  GtkWidget* current = nullptr;  // the submenu of the current top-level menu
  for (const MenuEntry& entry : entries) {
    if (entry.kind == "menu") {
      GtkWidget* top = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(top, entry.enabled);
      current = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(current), accels);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), current);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
      continue;
    }
    if (current == nullptr) continue;  // the route lets no list begin otherwise
    if (entry.kind == "sep") {
      gtk_menu_shell_append(GTK_MENU_SHELL(current), gtk_separator_menu_item_new());
    } else if (entry.kind == "native") {
      // For a system item only the label and role are used; entry.enabled and entry.accel are not
      // read.
      if (!role_has_counterpart(entry.id)) continue;
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      // The item owns this copy and g_free releases it with the item, so the entries may be
      // destroyed once the build returns.
      g_object_set_data_full(G_OBJECT(item), kRoleKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(item_activated), &shell);
      gtk_menu_shell_append(GTK_MENU_SHELL(current), item);
    } else if (entry.kind == "item") {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
      gtk_widget_set_sensitive(item, entry.enabled);
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(item_activated), &shell);
      if (entry.accel) {
        if (std::optional<Accelerator> accel = parse_accelerator(*entry.accel)) {
          gtk_widget_add_accelerator(item, "activate", accels, accel->key, accel->modifiers,
                                     GTK_ACCEL_VISIBLE);
        }
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(current), item);
    }
  }
  if (shell.menubar != nullptr) gtk_widget_destroy(shell.menubar);
  // shell.accels keeps the reference from gtk_accel_group_new, and the window holds another. Both
  // must be given up, or each rebuild would leave an old group behind.
  if (shell.accels != nullptr) {
    gtk_window_remove_accel_group(GTK_WINDOW(window), shell.accels);
    g_object_unref(shell.accels);
  }
  gtk_window_add_accel_group(GTK_WINDOW(window), accels);
  shell.accels = accels;
  shell.menubar = bar;
  gtk_box_pack_start(GTK_BOX(shell.layout), bar, FALSE, FALSE, 0);
  // Packing puts the bar after the children already in the box; position 0 moves it above them.
  gtk_box_reorder_child(GTK_BOX(shell.layout), bar, 0);
  gtk_widget_show_all(bar);
}

void on_menu_event(Shell& shell, const std::string& id) {
  GtkWidget* window = main_window(shell);
  if (window == nullptr) return;
  // Handled before the view check, so hiding works even when there is no web view.
  if (id == "shell.hide") {
    gtk_widget_hide(window);
    return;
  }
  // The id goes into the script literal below without escaping, so is_menu_id has to accept it
  // first; a quote in it would end the string.
  if (!is_menu_id(id) || shell.view == nullptr) return;
  std::string script =
      "window.dispatchEvent(new CustomEvent('quor:menu', { detail: '" + id + "' }))";
  // Length -1 means that the script ends at its NUL. With no callback, the result and any script
  // error are dropped.
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

std::shared_ptr<SetMenuHook> make_menu_setter(Shell& shell) {
  return std::make_shared<ShellMenuSetter>(shell);
}

}  // namespace quor
