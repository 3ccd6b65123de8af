// The reader of one TeX error block: the error line, its continuation lines, the runaway report
// above it and the context TeX prints below it (macro levels and the source line).
#pragma once

#include <cstddef>

#include "compile/logparse.h"

namespace quor {

// Reads the error block whose error line is at `index` (parse_error_line must recognise it),
// adds its issue with push_issue unless the line is one of TeX's fatal closing lines, and returns
// the index of the first line after the block. Looks at most two lines back and 400 lines past
// the message.
size_t read_error_block(LogParser& parser, size_t index);

}  // namespace quor
