// The program entry of the desktop role, for the window tests: PATH repair, the built-in TeX,
// then the desktop application.
#include "desktop/login_path.h"
#include "desktop/shell.h"
#include "tex/detect.h"

int main() {
  quor::augment_path();
  bool builtin = quor::init_tex(quor::find_builtin_tex_root());
  quor::run_desktop(builtin);
}
