/*
 * Provides the updater's host and restarts the program in two steps. The thread that wants the
 * restart records the program's path and asks the main loop to quit; the end of the run loop then
 * picks the path up and replaces the process.
 */
#include "desktop/updater.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace quor {

namespace fs = std::filesystem;

namespace {

std::mutex restart_mutex;
// Empty means that no restart was asked for, and the run loop's end then returns normally.
std::optional<fs::path> restart_program;  // guarded by restart_mutex

}  // namespace

// The callback keeps a reference to the shell, which must therefore outlive the host, but its own
// copy of the path.
std::shared_ptr<UpdaterHost> make_updater_host(Shell& shell) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  std::optional<fs::path> app = find_app_folder(exe);
  if (!app) return nullptr;
  fs::path program = *app / "bin" / "quor";
  return std::make_shared<ShellUpdaterHost>(
      shell_updater_config(), *app, [&shell, program] { return restart_shell(shell, program); });
}

Status restart_shell(Shell& shell, const fs::path& program) {
  if (shell.ended.load()) {
    return add_detail(new_fail("update.installFailed", "安装新版本失败"), "the application has ended");
  }
  {
    // Stored before the quit is queued, or the loop could end and find no program to start.
    std::lock_guard lock(restart_mutex);
    restart_program = program;
  }
  // Hands the quit to the thread that runs the default main context.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        Shell& s = *static_cast<Shell*>(data);
        g_application_quit(G_APPLICATION(s.app));
        return G_SOURCE_REMOVE;
      },
      &shell);
  // The run loop's end replaces the process; this thread never continues.
  while (true) pause();
}

void exec_pending_restart(Shell&) {
  std::optional<fs::path> program;
  {
    std::lock_guard lock(restart_mutex);
    program = restart_program;
  }
  if (!program) return;
  // A successful exec discards unflushed stdio buffers.
  std::fflush(nullptr);
  std::string path = program->string();
  char* argv[] = {path.data(), nullptr};
  execv(path.c_str(), argv);
  // Reached only when execv fails, as it does not return on success.
  std::fprintf(stderr, "Quor 重启失败: %s\n", std::strerror(errno));
}

}  // namespace quor
