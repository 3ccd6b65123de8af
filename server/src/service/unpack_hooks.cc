#include "service/unpack_hooks.h"

#include "templates/save.h"
#include "texlive/snapshot_import.h"

namespace quor {

UnpackChildHooks unpack_child_hooks() {
  return UnpackChildHooks{template_unpack_limits(), check_snapshot_in_child};
}

}  // namespace quor
