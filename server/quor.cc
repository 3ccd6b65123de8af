// quor: the program. With a first argument that is empty or does not begin with "-" it is the
// command line (`quor build ./paper`); otherwise it is the desktop application: the window on the
// local service, which runs inside this process. Either way PATH is repaired from the login
// shell first, then the built-in TeX Live beside the program (<exe dir>/../share/quor/texlive) is
// found and the TeX environment settled.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "desktop/login_path.h"
#include "desktop/shell.h"
#include "tex/detect.h"

int main(int argc, char** argv) {
  quor::augment_path();
  bool builtin = quor::init_tex(quor::find_builtin_tex_root());
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    return static_cast<int>(quor::run_cli(std::move(args), builtin));
  }
  quor::run_desktop(builtin);
}
