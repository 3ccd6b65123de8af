// Desktop actions that differ per operating system, in their Linux form: showing an item in the
// file manager and handing a URL or file to the system's default application. Every program runs
// from an argv through run_limited; no path or URL ever reaches a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/fail.h"

namespace quor {

// The file URI of an absolute path: "file://" followed by the path with every byte other than
// ASCII letters, digits, "-", ".", "_", "~" and "/" percent-encoded (so quotes and backslashes
// never reach the D-Bus argument text). `path` must be absolute.
std::string file_uri(const std::filesystem::path& path);

// Shows `target` (an absolute path; it need not be a folder) in the file manager: first through
// the freedesktop FileManager1 D-Bus interface (gdbus ShowItems), and when gdbus is missing,
// fails or times out, by opening the folder that contains `target` with xdg-open, detached so the
// file manager outlives the call. Never opens `target` itself. Takes at most about 10 seconds.
// Fails with "folder.revealFailed" (message "无法打开文件管理器: " and the error text, param
// `detail`) when neither program can be run or `target` holds NUL.
Status reveal_path(const std::filesystem::path& target);

// Opens `target` (a URL or an absolute path) with the system's default application through
// xdg-open, detached, without waiting for the application. Fails with "system.openFailed"
// (message "无法用系统程序打开: " and the error text, param `detail`) when xdg-open cannot be
// started, and refuses a target that is empty, begins with "-" or holds NUL the same way.
Status open_with_system(std::string_view target);

// Shows the system's folder chooser (zenity's directory selection) and waits for the user, at
// most 600 seconds: the chosen folder; none when the user cancels, closes the dialog or lets the
// time pass; "folder.pickOpen" ("无法打开选择框: " and the error text, param `detail`) when zenity
// is missing or cannot be started; "folder.pickFailed" ("选择框出错: " and zenity's trimmed output,
// param `detail`) when the dialog fails, as without a display.
Result<std::optional<std::filesystem::path>> pick_folder_dialog();

}  // namespace quor
