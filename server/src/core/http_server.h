// The HTTP side of the service: a loopback listener, the router in front of the server library,
// the static web UI, the start-up banner and the serve loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "core/fail.h"
#include "core/router.h"

namespace quor {

// A server bound to 127.0.0.1 on a port the system chose, not yet serving.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  int port = 0;  // the bound port, > 0
};

// Raises the soft limit of open descriptors to the hard limit, so that each connection's socket
// has room; the system's usual soft limit (1024) is far below what a few hundred open
// connections and the files they serve need.
void raise_descriptor_limit();

// How long a request head, and then its body, may take to arrive in full before the connection
// is answered 408 and closed (30 s and 120 s unless set). Applies to connections from then on.
void set_request_deadlines(std::chrono::milliseconds head, std::chrono::milliseconds body);

// Binds 127.0.0.1 on a system-chosen port, after raise_descriptor_limit. Every connection is
// later served on a thread of its own; when no thread can be made for one, it is answered 503
// at once and closed. Request heads are bounded (8192 bytes for the request line, 65536 bytes and
// 100 header lines in all: 414 and 431 otherwise, in the error form under /api/).
// Fails with "server.bindFailed" when no socket could be bound.
Result<Listener> bind_loopback_listener();

// The facts the start-up banner shows.
struct Banner {
  std::filesystem::path library;  // the project library in use
  std::string compiler;           // the compiler chosen at start
  uint64_t timeout_secs = 0;      // compile timeout in whole seconds
};

// Puts `routes` in front of the listener's server: API paths are checked for Host and Origin,
// matched, given their body within the route's limit, answered by their handler and passed
// through jsonify_rejection; every other path goes to the web UI folder when `web_ui_dir`
// names one (its index.html for paths without a file), else gets 404 with an empty body.
// Returns true when the web UI folder was attached. `state` is kept alive by the server.
bool attach_router(Listener& listener, std::vector<Route> routes, std::shared_ptr<AppState> state,
                   const std::optional<std::filesystem::path>& web_ui_dir);

// The last stretch of start-up: attaches the service's route table and the web UI (printing
// "  前端: " with the folder when attached), prints the banner and serves connections until the
// process ends. Returns only when serving fails ("server.serveFailed").
Status serve(Listener& listener, std::shared_ptr<AppState> state,
             const std::optional<std::filesystem::path>& web_ui_dir, const Banner& banner);

}  // namespace quor
