// quor-server: the local service alone on a loopback port, for tests, benchmarks and development.
// The first line it prints is its address, once its start-up has passed (a refused start prints
// none); the web UI folder comes from QUOR_DIST when set.
// Started with kUnpackChildArg first, it is an unpacking child instead (library/unpack_child.h).
#include <cstdio>
#include <cstdlib>

#include "core/app_state.h"
#include "core/http_server.h"
#include "library/unpack_child.h"
#include "service/server.h"
#include "service/unpack_hooks.h"
#ifdef QUOR_STAND_IN_READER
#include "stand_in_reader.h"
#endif

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    quor::UnpackChildHooks hooks = quor::unpack_child_hooks();
#ifdef QUOR_STAND_IN_READER
    // The tests' build: a stand-in for a taken-over reader when the environment chooses one.
    hooks.stand_in_reader = quor_test::stand_in_reader_from_environment();
#endif
    return quor::unpack_child_main(argc, argv, hooks);
  }
  quor::unpack_child_program();
  quor::Result<quor::Listener> listener = quor::bind_loopback_listener();
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.fail().message.c_str());
    return 1;
  }
  quor::ServerOptions options = quor::default_server_options();
  // The address goes out only once the service is about to serve: a refused start prints none.
  options.serving = [](int port) {
    std::printf("http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
  };
  if (const char* dist = std::getenv("QUOR_DIST")) options.web_ui_dir = dist;
  quor::Status served = quor::run_server(std::move(*listener), std::move(options));
  if (served) return 0;
  std::fprintf(stderr, "%s\n", served.fail().message.c_str());
  return 1;
}
