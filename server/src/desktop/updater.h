// The updater that the shell lends the service: a ShellUpdaterHost when the program runs from an
// app folder (<app>/bin/quor with the marker <app>/share/quor/self-update), none otherwise, and
// the restart into the installed release.
#pragma once

#include <memory>

#include "core/hooks.h"
#include "desktop/shell_state.h"
#include "update/host.h"

namespace quor {

// The updater's settings, defined by the program that links the shell: the release settings in
// quor, a test configuration in the test program.
UpdaterConfig shell_updater_config();

// The host for the running program, or null outside an app folder.
std::shared_ptr<UpdaterHost> make_updater_host(Shell& shell);

// Ends the run loop in its orderly way and, once it has returned, replaces the process by
// `program` without arguments. Called off the main thread it blocks until the process is
// replaced; fails only when the run loop has already ended.
Status restart_shell(Shell& shell, const std::filesystem::path& program);

// Called by the run loop's end: execs the program that restart_shell asked for, if any.
void exec_pending_restart(Shell& shell);

}  // namespace quor
