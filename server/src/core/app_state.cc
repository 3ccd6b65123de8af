/*
 * Supplies the default host options and copies the library path under its shared lock.
 */
#include "core/app_state.h"

#include <mutex>
#include <shared_mutex>

namespace quor {

ServerOptions default_server_options() { return ServerOptions{}; }

fs::path current_library(const AppState& state) {
  std::shared_lock lock(state.library_mutex);
  return state.library;
}

}  // namespace quor
