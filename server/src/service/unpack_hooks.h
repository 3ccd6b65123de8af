// The unpacking child of every program (library/unpack_child.h) borrows three things from the
// areas above the library: the templates' limits, and the managed TeX Live's snapshot limits
// and check.
#pragma once

#include "library/unpack_child.h"

namespace quor {

UnpackChildHooks unpack_child_hooks();

}  // namespace quor
