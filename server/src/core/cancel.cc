#include "core/cancel.h"

#include <atomic>

namespace quor {

namespace {

std::atomic<bool> g_cancel_flag{false};
std::atomic<InstallCancelGate> g_cancel_gate{nullptr};

}  // namespace

void set_install_cancel() { g_cancel_flag.store(true); }

bool clear_install_cancel() { return g_cancel_flag.exchange(false); }

bool install_cancel_flag() { return g_cancel_flag.load(); }

void set_install_cancel_gate(InstallCancelGate gate) { g_cancel_gate.store(gate); }

bool install_cancel_requested() {
  // The flag is read first so that the common case (no cancel) never takes the gate's lock.
  if (!g_cancel_flag.load()) return false;
  // Without a registered gate no install record exists, so nothing can be cancelled.
  InstallCancelGate gate = g_cancel_gate.load();
  return gate != nullptr && gate();
}

}  // namespace quor
