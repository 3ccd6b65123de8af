// The release program's updater settings: the project's public key and the built-in address.
#include "desktop/updater.h"

namespace quor {

UpdaterConfig shell_updater_config() { return release_updater_config(); }

}  // namespace quor
