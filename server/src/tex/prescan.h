// The dependency prescan: what one TeX source loads, inputs and includes, read as text without
// running TeX and without touching the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/tex_comments.h"

namespace quor {

// The names a source depends on, each list in order of first appearance without duplicates.
struct Prescan {
  // Support files with their extension: packages and classes (\usepackage, \RequirePackage,
  // \RequirePackageWithOptions, \documentclass, \LoadClass, \LoadClassWithOptions) and beamer
  // themes (\usetheme → beamertheme<name>.sty, \usecolortheme, \usefonttheme, \useinnertheme,
  // \useoutertheme likewise).
  std::vector<std::string> files;
  // Arguments of \input, \include and \subfile as written (trimmed, no extension added).
  std::vector<std::string> inputs;
  // Those of them that an \include names: the files whose .aux TeX writes in a folder of its own.
  std::vector<std::string> includes;
  // Arguments of \includegraphics as written (trimmed, no extension added).
  std::vector<std::string> graphics;
};

// One pass over `text` after strip_comments. A command's argument is its first braced group
// after white space, a "*", one <...> and one [...] group; \input also takes a bare word. The
// argument is split at ","; pieces holding "\", "{", "}" or "#" are dropped, and support-file
// names must be 1 to 128 bytes of ASCII letters, digits, "+", "-", "." and "_" not beginning with
// ".". A load on a line that before it holds IfFileExists, IfPackageAvailable or
// IfClassAvailable is conditional and left out. Never fails: odd markup only yields fewer names.
Prescan prescan_tex(std::string_view text);

// The work of prescan_tex in this process, for tests and measurements.
struct PrescanWork {
  uint64_t bytes = 0;  // text bytes looked at, each search counted over the stretch it covered
};
PrescanWork prescan_work();

}  // namespace quor
