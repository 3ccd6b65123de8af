/*
 * Supplies the default server options as a value-initialised ServerOptions, leaving the defaults
 * to that type.
 */
#include "app_state.h"

namespace quor {

ServerOptions default_server_options() { return ServerOptions{}; }

}  // namespace quor
