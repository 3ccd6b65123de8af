// Landlock, the kernel's unprivileged file-system sandbox, as the process runner uses it to
// confine a child: a ruleset is built in the parent, before fork, and only put in force in the
// child between fork and exec, where nothing but async-signal-safe calls may run.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/fail.h"

namespace quor {

struct Confinement;  // core/runner.h

// The Landlock ABI version of the running kernel; 0 when the kernel has none or it is disabled.
// Asked once per process (LANDLOCK_CREATE_RULESET_VERSION) and remembered.
int landlock_abi();

// Puts in force, for the calling process (one thread: call it before starting any) and everything
// it starts from now on, a Landlock domain that handles no file access but, as far as the running
// kernel's ABI knows them, refuses every TCP bind and connect (ABI 4 on) and keeps abstract unix
// sockets and signals within the domain (ABI 6 on): the process can then connect to no abstract
// socket and signal no process made outside it. Sets no-new-privileges first. Returns 0, also
// where the ABI knows none of them (nothing is put in force), or the errno of the step that
// failed.
int landlock_isolate_self();

// What putting a ruleset in force came to. Its effect is the proof: once landlock_restrict_self
// returned 0, the ruleset's probe, a FIFO made in a folder the ruleset lets it write to, must be
// refused with EACCES. Every ruleset handles the making of FIFOs and grants it nowhere, and the
// folder is one this user may write to, so only the ruleset in force refuses it with EACCES; any
// other outcome, a FIFO made or another error, proves nothing.
struct LandlockInForce {
  int error = 0;  // the errno of the step that failed (no-new-privileges, restricting), or 0
  // The probe's errno once restricted; 0 when the probe's FIFO was made (and removed again).
  int probe_error = 0;
  bool proven() const { return error == 0 && probe_error == EACCES; }
};

// What a ruleset that is not proven in force lacks, for a failure's text: the system's error of
// the step that failed, or what became of the probe ("a FIFO, which no folder lets it make, was
// made").
std::string landlock_not_in_force(const LandlockInForce& applied);

// A ruleset ready to be put in force: owns the ruleset descriptor and the probe's folder, open
// (both close-on-exec).
class LandlockRuleset {
 public:
  LandlockRuleset() = default;
  LandlockRuleset(const LandlockRuleset&) = delete;
  LandlockRuleset& operator=(const LandlockRuleset&) = delete;
  LandlockRuleset(LandlockRuleset&& other) noexcept { take(other); }
  LandlockRuleset& operator=(LandlockRuleset&& other) noexcept;
  ~LandlockRuleset();

  // Puts the ruleset in force for the calling thread and everything it starts from now on:
  // sets no-new-privileges, restricts itself, then tries the probe (one mknodat, and an unlinkat
  // of a probe that was made). Async-signal-safe, so it may run between fork and exec.
  LandlockInForce restrict_self() const noexcept;

  int fd() const { return fd_; }
  // The folder the probe is made in, open, and the probe's name there: a name of 32
  // random hexadecimal digits, drawn for each ruleset, that nobody can guess ahead.
  int probe_folder() const { return probe_folder_; }
  const char* probe_name() const { return probe_name_; }

 private:
  friend Result<LandlockRuleset> build_landlock_ruleset(const Confinement& confinement);
  void take(LandlockRuleset& other) noexcept;
  int fd_ = -1;
  int probe_folder_ = -1;
  char probe_name_[64] = "";
};

// Builds the ruleset of `confinement` for the running kernel's ABI (landlock_abi() must be
// above 0): writes of every kind (creating, removing, renaming across folders, truncating, device
// ioctls, as far as the ABI knows them) are refused except beneath the `write_beneath` folders and
// the folder open as `write_beneath_fd` (the rule is made from that descriptor), where the kinds
// that `rights` names are allowed (never FIFOs, sockets or device nodes); when `read_beneath` is
// non-empty, reading, listing and executing are allowed only beneath those folders and the
// writable ones. A listed path that does not exist is skipped; a listed file (not a folder) gets
// the file rights alone. The probe goes in the first writable folder (the listed ones in order,
// then the one open as `write_beneath_fd`) that this user may write to; it needs no folder
// elsewhere. Fails with "run.confineFailed" (param "detail": the system's error text) when the
// kernel refuses the ruleset or a rule, when no random name can be drawn, or when none of the
// writable folders is one this user may write to.
Result<LandlockRuleset> build_landlock_ruleset(const Confinement& confinement);

}  // namespace quor
