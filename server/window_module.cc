// The desktop window as a module that the program quor opens only when it shows the window, so
// that its commands never load GTK and WebKitGTK. Everything else (the service, the TeX
// environment settled at start) it takes from the program that loaded it.
#include "desktop/shell.h"

extern "C" [[noreturn]] __attribute__((visibility("default"))) void quor_run_desktop(
    bool builtin_tex) {
  quor::run_desktop(builtin_tex);
}
