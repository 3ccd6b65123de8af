// Landlock, the kernel's unprivileged file-system sandbox, as the process runner uses it to
// confine a child: a ruleset is built in the parent, before fork, and only put in force in the
// child between fork and exec, where nothing but async-signal-safe calls may run.
#pragma once

#include <filesystem>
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

// A ruleset ready to be put in force: owns the ruleset descriptor (close-on-exec).
class LandlockRuleset {
 public:
  LandlockRuleset() = default;
  LandlockRuleset(const LandlockRuleset&) = delete;
  LandlockRuleset& operator=(const LandlockRuleset&) = delete;
  LandlockRuleset(LandlockRuleset&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  LandlockRuleset& operator=(LandlockRuleset&& other) noexcept;
  ~LandlockRuleset();

  // Puts the ruleset in force for the calling thread and everything it starts from now on:
  // sets no-new-privileges, then restricts itself. Async-signal-safe, so it may run between
  // fork and exec. Returns 0, or the errno of the step that failed.
  int restrict_self() const noexcept;

  int fd() const { return fd_; }

 private:
  friend Result<LandlockRuleset> build_landlock_ruleset(const Confinement& confinement);
  int fd_ = -1;
};

// Builds the ruleset of `confinement` for the running kernel's ABI (landlock_abi() must be
// above 0): writes of every kind (creating, removing, renaming across folders, truncating, device
// ioctls, as far as the ABI knows them) are refused except beneath the `write_beneath` folders and
// the folder open as `write_beneath_fd` (the rule is made from that descriptor), where the kinds
// that `rights` names are allowed; when
// `read_beneath` is non-empty, reading, listing and executing are allowed only beneath those
// folders and the writable ones. A listed path that does not exist is skipped; a listed
// file (not a folder) gets the file rights alone. Fails with "run.confineFailed" (param "detail":
// the system's error text) when the kernel refuses the ruleset or a rule.
Result<LandlockRuleset> build_landlock_ruleset(const Confinement& confinement);

}  // namespace quor
