// quor: the program. With a first argument that is empty or does not begin with "-" it is the
// command line (`quor build ./paper`); otherwise it is the desktop application: the window on the
// local service, which runs inside this process. Either way PATH is repaired from the login
// shell first; then, once the data folder has passed (make_data_folder), the built-in TeX Live
// beside the program (<exe dir>/../share/quor/texlive) is found and the TeX environment settled. Started with kUnpackChildArg first, it is an unpacking
// child and nothing else (library/unpack_child.h).
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/datadir.h"
#include "desktop/login_path.h"
#include "desktop/shell.h"
#include "library/unpack_child.h"
#include "service/unpack_hooks.h"
#include "tex/detect.h"

#ifdef QUOR_WINDOW_MODULE
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace {

// The window lives in <exe dir>/../lib/quor/window.so: GTK and WebKitGTK are loaded with it, when
// the window opens, and never for a command.
[[noreturn]] void open_window(bool builtin) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path module = exe.parent_path() / ".." / "lib" / "quor" / "window.so";
  const char* failure = "找不到程序自己的位置";
  if (!ec) {
    if (void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      using Run = void (*)(bool);
      if (auto run = reinterpret_cast<Run>(::dlsym(handle, "quor_run_desktop"))) {
        run(builtin);
        std::_Exit(0);  // not reached: the window ends the process
      }
    }
    failure = ::dlerror();
  }
  std::fprintf(stderr, "Quor 启动失败: %s\n", failure ? failure : "");
  std::exit(quor::kShellStartFailed);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc > 1 && argv[1] == quor::kUnpackChildArg) {
    return quor::unpack_child_main(argc, argv, quor::unpack_child_hooks());
  }
  quor::unpack_child_program();
  quor::augment_path();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0].empty() || args[0][0] != '-')) {
    return static_cast<int>(quor::run_cli(std::move(args)));
  }
  // The TeX set-up reads the settings and names folders of the data folder: only once it has
  // passed, while this process has no other thread. A refused one is told by the service.
  bool builtin = !quor::make_data_folder() && quor::init_tex(quor::find_builtin_tex_root());
#ifdef QUOR_WINDOW_MODULE
  open_window(builtin);
#else
  quor::run_desktop(builtin);
#endif
}
