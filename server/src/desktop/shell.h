// The desktop application: one window "main" showing the web UI that the local service, started
// in this process, serves on a loopback port; a single instance per session bus.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/fail.h"

namespace quor {

// The status and message of a start that cannot show a window: 101 and
// "Quor 启动失败: " followed by the reason.
inline constexpr int kShellStartFailed = 101;

// Runs the desktop application on the calling (main) thread until it ends, then ends the
// process (its service threads still run) with the status: 0 after the window was closed or
// quit was chosen, 0 at once for a second launch that handed over to the running instance, 1
// when the service stopped with an error ("本地服务退出: " on standard error), 101 when there is no
// display or the setup failed
// ("Quor 启动失败: " and the reason on standard error). `builtin_tex` is init_tex's result.
[[noreturn]] void run_desktop(bool builtin_tex);

// The folder of the web UI: QUOR_DIST when set (unchecked); else "dist" in the resource folder
// beside the program (<program folder>/../share/quor/dist), which must hold a regular file
// index.html ("找不到前端构建产物：先在 app/ 下运行 npm run build" otherwise).
Result<std::filesystem::path> web_ui_folder();

// The user's Downloads folder: the XDG download folder when the desktop names one, else
// "Downloads" in the home folder (HOME, else the user database); none without a home folder.
std::optional<std::filesystem::path> downloads_folder();

// The inner size a window gets so that its outer size fits 95 % of the work area, per
// dimension, in physical pixels: a dimension that fits keeps its size; one that does not gets
// the limit less the frame. None when nothing needs to change.
struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};
std::optional<WindowSize> fit_window(WindowSize work_area, WindowSize outer, WindowSize inner);

}  // namespace quor
