/*
 * Joins the limits and the check that unpack_child_hooks hands to the unpacking child.
 */
#include "service/unpack_hooks.h"

#include "templates/save.h"
#include "texlive/snapshot_import.h"

namespace quor {

UnpackChildHooks unpack_child_hooks() {
  UnpackChildHooks hooks{template_unpack_limits(), check_snapshot_in_child};
  hooks.snapshot_limits = snapshot_unpack_limits();
  return hooks;
}

}  // namespace quor
