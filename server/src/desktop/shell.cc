#include "desktop/shell.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app_state.h"
#include "core/hooks.h"
#include "core/http_server.h"
#include "core/platform.h"
#include "desktop/menu.h"
#include "desktop/shell_state.h"
#include "desktop/updater.h"
#include "service/server.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr int kInnerWidth = 1280;
constexpr int kInnerHeight = 820;
constexpr int kMinWidth = 880;
constexpr int kMinHeight = 560;
constexpr const char* kWindowLabel = "main";
constexpr const char* kMessageHandler = "quor";
// The page learns that it runs in the desktop window; the desktop keeps its own title bar here.
constexpr const char* kStartScript = "document.documentElement.dataset.shell = \"linux\";";
constexpr const char* kDownloadFailedKey = "quor-download-failed";
constexpr const char* kStagedKey = "quor-download-staged";

uint64_t download_id(WebKitDownload* download) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(download));
}

// ---- Window policies ------------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (filter_navigation(uri ? uri : "", shell.origin, open_external)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      refuse_new_window(uri ? uri : "", shell.origin, open_external);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_download(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// A script's window.open arrives here without a new-window decision first: no second view is
// ever made, and an outside target goes to the system.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  refuse_new_window(uri ? uri : "", shell.origin, open_external);
  return nullptr;
}

// Page dialogs (alert, confirm, prompt) show nothing; confirm answers no.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer) { return TRUE; }

// Where a download is written until it has finished: a private folder of its own in the
// Downloads folder (the same file system, so the final move is a rename), and the name it asked
// for, from which the next free name is found should its reserved one be taken meanwhile.
struct StagedDownload {
  fs::path folder;
  std::string name;
};

void drop_staged(gpointer data) { delete static_cast<StagedDownload*>(data); }

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (!shell.downloads) {
    webkit_download_cancel(download);
    return TRUE;
  }
  std::error_code ec;
  fs::create_directories(*shell.downloads, ec);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* url = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string name = download_name(suggested ? suggested : "", url ? url : "");
  fs::path chosen = shell.pending->reserve(download_id(download), *shell.downloads, name);
  // WebKit moves its finished file over its destination whatever is there by then, so it never
  // writes to the chosen name itself: a file the user puts there meanwhile must stay.
  std::string folder_template = (*shell.downloads / ".quor-download-XXXXXX").string();
  gchar* uri = nullptr;
  if (::mkdtemp(folder_template.data()) != nullptr) {
    auto* staged = new StagedDownload{fs::path(folder_template), name};
    g_object_set_data_full(G_OBJECT(download), kStagedKey, staged, drop_staged);
    uri = g_filename_to_uri((staged->folder / chosen.filename()).c_str(), nullptr, nullptr);
  }
  if (uri == nullptr) {
    shell.pending->release(download_id(download));
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  std::fprintf(stderr, "[desktop] 下载失败: %s\n", error && error->message ? error->message : "");
  g_object_set_data(G_OBJECT(download), kDownloadFailedKey, GINT_TO_POINTER(1));
  shell.pending->release(download_id(download));
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  std::optional<fs::path> held = shell.pending->release(download_id(download));
  auto* staged = static_cast<StagedDownload*>(g_object_get_data(G_OBJECT(download), kStagedKey));
  std::error_code ec;
  if (g_object_get_data(G_OBJECT(download), kDownloadFailedKey) != nullptr) {
    if (staged) fs::remove_all(staged->folder, ec);
    return;
  }
  std::optional<fs::path> path;
  if (const char* destination = webkit_download_get_destination(download)) {
    if (gchar* file = g_filename_from_uri(destination, nullptr, nullptr)) {
      path = fs::path(file);
      g_free(file);
    }
  }
  if (staged && held && shell.downloads) {
    if (!path) path = staged->folder / held->filename();
    std::shared_ptr<PendingDownloads> pending = shell.pending;
    path = place_download(*path, *held, *shell.downloads, staged->name,
                          [&pending](const fs::path& p) { return pending->holds(p); });
    // A file that could not be moved keeps its private folder and is not shown.
    if (!path) return;
    fs::remove(staged->folder, ec);
  }
  if (!path) path = held;
  if (!path) return;
  fs::path canonical = fs::canonical(*path, ec);
  if (ec) return;
  // Revealing may take seconds (D-Bus, then xdg-open); the main thread never waits for it.
  std::thread([canonical] { (void)reveal_path(canonical); }).detach();
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

// The two window commands a page may call, under the configuration's grant.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  GtkWidget* window = main_window(shell);
  if (window == nullptr || shell.view == nullptr) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string command = text ? text : "";
  g_free(text);
  const char* page = webkit_web_view_get_uri(shell.view);
  if (!command_allowed(shell.context, command, kWindowLabel, page ? page : "")) return;
  if (command == "toggleMaximize") {
    if (gtk_window_is_maximized(GTK_WINDOW(window))) {
      gtk_window_unmaximize(GTK_WINDOW(window));
    } else {
      gtk_window_maximize(GTK_WINDOW(window));
    }
  } else if (command == "startDragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, GDK_CURRENT_TIME);
  }
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  shell.window = nullptr;
  shell.view = nullptr;
  shell.layout = nullptr;
  shell.menubar = nullptr;
}

// ---- Hooks lent to the service -----------------------------------------------------------

struct PickTask {
  Shell* shell;
  std::promise<Result<std::optional<fs::path>>> answer;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* task = static_cast<PickTask*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file != nullptr) {
      task->answer.set_value(std::optional<fs::path>(fs::path(file)));
      g_free(file);
    } else {
      std::string err = "选中的不是本机文件夹";
      task->answer.set_value(add_detail(new_fail("folder.pickFailed", "选择框出错: " + err), err));
    }
  } else {
    task->answer.set_value(std::optional<fs::path>());
  }
  g_object_unref(dialog);
  delete task;
}

class ShellFolderPicker final : public PickFolderHook {
 public:
  explicit ShellFolderPicker(Shell& shell) : shell_(shell) {}

  Result<std::optional<fs::path>> pick() override {
    if (shell_.ended.load()) {
      std::string err = "主循环已结束";
      return add_detail(new_fail("folder.pickFailed", "选择框出错: " + err), err);
    }
    auto* task = new PickTask{&shell_, {}};
    std::future<Result<std::optional<fs::path>>> answer = task->answer.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* t = static_cast<PickTask*>(data);
          GtkWidget* parent = main_window(*t->shell);
          GtkFileChooserNative* chooser =
              gtk_file_chooser_native_new(nullptr, parent ? GTK_WINDOW(parent) : nullptr,
                                          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
          gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
          g_signal_connect(chooser, "response", G_CALLBACK(on_chooser_response), t);
          gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
          return G_SOURCE_REMOVE;
        },
        task);
    return answer.get();
  }

 private:
  Shell& shell_;
};

// ---- Setup ----------------------------------------------------------------------------------

// Runs the service on its own thread for the rest of the process. Should it stop with an error,
// the application ends with status 1.
void run_server_task(Shell& shell, Listener listener, ServerOptions options) {
  auto held = std::make_shared<Listener>(std::move(listener));
  std::thread([&shell, held, options = std::move(options)]() mutable {
    Status served = run_server(std::move(*held), std::move(options));
    if (served) return;
    std::fprintf(stderr, "本地服务退出: %s\n", served.fail().message.c_str());
    std::fflush(stderr);
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          Shell& s = *static_cast<Shell*>(data);
          s.exit_status = 1;
          g_application_quit(G_APPLICATION(s.app));
          return G_SOURCE_REMOVE;
        },
        &shell);
  }).detach();
}

WebKitWebView* create_view(Shell& shell, const std::string& address) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kStartScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::quor", G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Every new window is refused anyway; letting scripts ask means the refusal is what decides.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &shell);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), &shell);
  g_signal_connect(webkit_web_view_get_context(view), "download-started",
                   G_CALLBACK(on_download_started), &shell);
  webkit_web_view_load_uri(view, address.c_str());
  return view;
}

// The window's frame in physical pixels (left + right, top + bottom) as the window manager
// reports it; none before the window is framed. The reported extents are read as they are:
// converting the frame window's logical size back rounds away a pixel at scale 2.
std::optional<WindowSize> frame_thickness(GdkWindow* gdk, int scale) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  if (gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"),
                       gdk_atom_intern_static_string("CARDINAL"), 0, 4, FALSE, &type, &format,
                       &length, &data)) {
    std::optional<WindowSize> frame;
    // Format 32 arrives as C longs, whatever their width.
    if (format == 32 && length >= static_cast<gint>(4 * sizeof(long))) {
      const long* extents = reinterpret_cast<const long*>(data);
      frame = WindowSize{static_cast<int>(extents[0] + extents[1]),
                         static_cast<int>(extents[2] + extents[3])};
    }
    g_free(data);
    if (frame) return frame;
  }
  GdkRectangle outer;
  gdk_window_get_frame_extents(gdk, &outer);
  int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
  if (outer.width <= width && outer.height <= height) return std::nullopt;
  return WindowSize{std::max(outer.width - width, 0) * scale,
                    std::max(outer.height - height, 0) * scale};
}

// Shrinks the window to 95 % of its monitor's work area where it does not fit. Before the
// window manager has framed the window its outer size is its inner size; once the frame is known
// (`framed`) the fit is made again by the outer size and the outer frame is centred in the work
// area, since the window manager's title bar and borders may not fit beside the first guess.
void fit_to_monitor(GtkWidget* window, bool framed) {
  gtk_widget_realize(window);
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr || gdk == nullptr) return;
  int scale = gdk_monitor_get_scale_factor(monitor);
  if (scale < 1) scale = 1;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  WindowSize work{area.width * scale, area.height * scale};
  if (!framed) {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window), &width, &height);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    WindowSize inner{width * scale, height * scale};
    WindowSize outer{std::max(frame.width, width) * scale, std::max(frame.height, height) * scale};
    std::optional<WindowSize> fitted = fit_window(work, outer, inner);
    if (!fitted) return;
    gtk_window_resize(GTK_WINDOW(window), fitted->width / scale, fitted->height / scale);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    return;
  }
  std::optional<WindowSize> frame = frame_thickness(gdk, scale);
  if (!frame) return;
  WindowSize inner{gdk_window_get_width(gdk) * scale, gdk_window_get_height(gdk) * scale};
  WindowSize outer{inner.width + frame->width, inner.height + frame->height};
  if (std::optional<WindowSize> fitted = fit_window(work, outer, inner)) {
    // Rounded down to whole logical points, so the outer size stays within the limit.
    inner = WindowSize{fitted->width / scale * scale, fitted->height / scale * scale};
    outer = WindowSize{inner.width + frame->width, inner.height + frame->height};
    gtk_window_resize(GTK_WINDOW(window), inner.width / scale, inner.height / scale);
  }
  // With the default north-west gravity a move places the frame's outer corner.
  int x = area.x * scale + (work.width - outer.width) / 2;
  int y = area.y * scale + (work.height - outer.height) / 2;
  gtk_window_move(GTK_WINDOW(window), (x + scale / 2) / scale, (y + scale / 2) / scale);
}

// The first event after the window manager has framed the window fits it by its outer size;
// then the handler is removed, so a window the user moves or resizes later stays as it is.
gboolean on_window_framed(GtkWidget* window, GdkEvent*, gpointer) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk == nullptr || !gtk_widget_get_mapped(window)) return FALSE;
  int scale = std::max(gdk_window_get_scale_factor(gdk), 1);
  if (!frame_thickness(gdk, scale)) return FALSE;
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_window_framed),
                                       nullptr);
  fit_to_monitor(window, true);
  return FALSE;
}

Status setup_shell(Shell& shell) {
  Result<Listener> listener = bind_loopback_listener();
  if (!listener) return listener.fail();
  Result<fs::path> web_ui = web_ui_folder();
  if (!web_ui) return web_ui.fail();

  ServerOptions options = default_server_options();
  options.web_ui_dir = *web_ui;
  options.folder_picker = std::make_shared<ShellFolderPicker>(shell);
  options.menu_setter = make_menu_setter(shell);
  // Only a program run from an app folder updates itself; elsewhere updates are unsupported.
  options.updater = make_updater_host(shell);
  options.bundled_tex = shell.builtin_tex;

  std::string address = "http://127.0.0.1:" + std::to_string(listener->port) + "/";
  std::optional<UrlOrigin> origin = url_origin(address);
  if (!origin) {
    std::fprintf(stderr, "本地地址\n");
    std::abort();
  }
  shell.origin = *origin;
  shell.downloads = downloads_folder();
  run_server_task(shell, std::move(*listener), std::move(options));

  GtkWidget* window = gtk_application_window_new(shell.app);
  gtk_window_set_title(GTK_WINDOW(window), shell.context.product_name.c_str());
  gtk_window_set_role(GTK_WINDOW(window), kWindowLabel);
  gtk_window_set_default_size(GTK_WINDOW(window), kInnerWidth, kInnerHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(shell.context.icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             kIconSize, kIconSize, kIconSize * 4, nullptr, nullptr);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  shell.window = window;
  shell.layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  shell.menubar = initial_menu(shell);
  gtk_box_pack_start(GTK_BOX(shell.layout), shell.menubar, FALSE, FALSE, 0);
  shell.view = create_view(shell, address);
  gtk_box_pack_start(GTK_BOX(shell.layout), GTK_WIDGET(shell.view), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), shell.layout);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &shell);

  fit_to_monitor(window, false);
  gtk_widget_add_events(window, GDK_STRUCTURE_MASK | GDK_PROPERTY_CHANGE_MASK);
  for (const char* signal : {"map-event", "configure-event", "property-notify-event"}) {
    g_signal_connect(window, signal, G_CALLBACK(on_window_framed), nullptr);
  }
  gtk_widget_show_all(window);
  return Ok{};
}

// A second launch, or a launcher click while running: the window comes back.
void on_second_instance(Shell& shell) {
  GtkWidget* window = main_window(shell);
  if (window == nullptr) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_widget_show(window);
  gtk_window_present(GTK_WINDOW(window));
}

void on_activate(GApplication*, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  if (shell.setup_done) {
    on_second_instance(shell);
    return;
  }
  shell.setup_done = true;
  Status ready = setup_shell(shell);
  if (ready) return;
  std::fprintf(stderr, "Quor 启动失败: %s\n", ready.fail().message.c_str());
  shell.exit_status = kShellStartFailed;
  g_application_quit(G_APPLICATION(shell.app));
}

}  // namespace

GtkWidget* main_window(Shell& shell) { return shell.window; }

std::optional<WindowSize> fit_window(WindowSize work_area, WindowSize outer, WindowSize inner) {
  int limit_w = static_cast<int>(static_cast<int64_t>(work_area.width) * 95 / 100);
  int limit_h = static_cast<int>(static_cast<int64_t>(work_area.height) * 95 / 100);
  if (outer.width <= limit_w && outer.height <= limit_h) return std::nullopt;
  int frame_w = std::max(outer.width - inner.width, 0);
  int frame_h = std::max(outer.height - inner.height, 0);
  return WindowSize{std::min(inner.width, std::max(limit_w - frame_w, 0)),
                    std::min(inner.height, std::max(limit_h - frame_h, 0))};
}

Result<fs::path> web_ui_folder() {
  if (const char* dist = std::getenv("QUOR_DIST")) return fs::path(dist);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return add_detail(new_fail("shell.resources", "找不到程序的资源文件夹: " + ec.message()), ec);
  }
  fs::path dist = exe.parent_path().parent_path() / "share" / "quor" / "dist";
  if (!fs::is_regular_file(dist / "index.html", ec)) {
    return new_fail("shell.noWebUi", "找不到前端构建产物：先在 app/ 下运行 npm run build");
  }
  return dist;
}

std::optional<fs::path> downloads_folder() {
  if (const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    if (*xdg != '\0') return fs::path(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return fs::path(home) / "Downloads";
  if (const passwd* user = ::getpwuid(::getuid());
      user != nullptr && user->pw_dir != nullptr && *user->pw_dir != '\0') {
    return fs::path(user->pw_dir) / "Downloads";
  }
  return std::nullopt;
}

void run_desktop(bool builtin_tex) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Quor 启动失败: 打不开图形显示（DISPLAY 未设置或连不上）\n");
    std::fflush(nullptr);
    std::_Exit(kShellStartFailed);
  }
  // The shell lives as long as the process: the service's threads and hooks refer to it.
  auto* shell = new Shell();
  shell->context = app_context();
  shell->builtin_tex = builtin_tex;
  shell->app = gtk_application_new(shell->context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell);
  int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);
  shell->ended.store(true);
  if (shell->exit_status != 0) status = shell->exit_status;
  exec_pending_restart(*shell);
  // The service's threads still run: the process ends here, without tearing down under them.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quor
