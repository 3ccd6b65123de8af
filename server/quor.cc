// quor: the program. With a first argument that is empty or does not begin with "-" it is the
// command line (`quor build ./paper`); otherwise it runs the local service, as quor-server does.
// Either way the built-in TeX Live beside the program (<exe dir>/../share/quor/texlive) is found
// and the TeX environment settled first.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/app_state.h"
#include "core/http_server.h"
#include "service/server.h"
#include "tex/detect.h"

namespace {

// The local service on a loopback port; prints its address first.
int run_service(bool builtin) {
  quor::Result<quor::Listener> listener = quor::bind_loopback_listener();
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.fail().message.c_str());
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", listener->port);
  std::fflush(stdout);
  quor::ServerOptions options = quor::default_server_options();
  if (const char* dist = std::getenv("QUOR_DIST")) options.web_ui_dir = dist;
  options.bundled_tex = builtin;
  quor::Status served = quor::run_server(std::move(*listener), std::move(options));
  if (served) return 0;
  std::fprintf(stderr, "%s\n", served.fail().message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool builtin = quor::init_tex(quor::find_builtin_tex_root());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    return static_cast<int>(quor::run_cli(std::move(args), builtin));
  }
  return run_service(builtin);
}
