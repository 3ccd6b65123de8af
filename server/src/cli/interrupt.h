// Interrupting a command-line run. TeX and the other tools run in process groups of their own,
// so the terminal's Ctrl-C reaches only this process; without this watch an interrupted build
// would leave its engine (or tlmgr) running with no deadline.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include <sys/types.h>

namespace quor {

// From now on SIGINT, SIGTERM and SIGHUP kill the process group of every child of this process,
// remove the folder set with set_interrupt_cleanup and the TeX trees made for this process's
// compiles alone (discard_own_trees), and end the process with 128 + the signal.
// The handler only writes to a pipe; the work is done on a thread of its own. Call once.
void watch_interrupts();

// The folder to remove when a signal ends the run (a build's engine output folder), or none.
void set_interrupt_cleanup(std::optional<std::filesystem::path> folder);

// Kills with SIGKILL the process group of every child of this process (read from /proc), and
// returns those groups (each child leads a group of its own).
std::vector<pid_t> kill_child_groups();

}  // namespace quor
