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
// remove the folder set with set_interrupt_cleanup, the TeX trees made for this process's
// compiles alone (discard_own_trees) and the folders it made for one operation (run folders,
// a font map's staging folder and a map made for one compile: remove_folders_at_end), and end
// the process with 128 + the signal, having printed nothing more on standard output.
// The handler only writes to a pipe; the work is done on a thread of its own. Call once.
void watch_interrupts();

// Called once a command's outcome is known, before any of it is printed on standard output.
// After a signal that ends the run it never returns: the run ends as above, and an outcome that
// a killed program made (a failed compile) is never reported. Otherwise it returns, and a signal
// that comes later changes nothing: the command has ended and reports its own outcome.
void claim_outcome_or_await_interrupt();

// The folder to remove when a signal ends the run (a build's engine output folder), or none.
void set_interrupt_cleanup(std::optional<std::filesystem::path> folder);

// Kills with SIGKILL the process group of every child of this process (read from /proc), and
// returns those groups (each child leads a group of its own).
std::vector<pid_t> kill_child_groups();

}  // namespace quor
