// The process-wide install cancel flag and the check run_limited polls for cancellable runs.
#pragma once

namespace quor {

// Sets the flag. The cancel route calls it after it found the running install still cancellable.
void set_install_cancel();

// Clears the flag and returns whether it was set (one atomic exchange); begin_install calls it.
bool clear_install_cancel();

// Whether the flag is set; takes no lock, so it is cheap enough for every poll.
bool install_cancel_flag();

// The test that says whether the running install may still be cancelled (a cancellable record
// in phase "connect" or "download"). The install progress module registers it once; it may take
// that module's lock briefly. Passing nullptr removes it.
using InstallCancelGate = bool (*)();
void set_install_cancel_gate(InstallCancelGate gate);

// True when the flag is set and the registered gate answers true (no gate: false, since no
// install is under way). Polled by run_limited once per poll while a cancellable child runs.
bool install_cancel_requested();

}  // namespace quor
