// The updater settings of the test program quor-test-desktop: the release settings with the
// public key taken from QUOR_TEST_PUBKEY and the PEM file QUOR_TEST_CA as the only trust store.
#include <cstdlib>

#include "desktop/updater.h"

namespace quor {

UpdaterConfig shell_updater_config() {
  UpdaterConfig config = release_updater_config();
  if (const char* key = std::getenv("QUOR_TEST_PUBKEY")) config.pubkey = key;
  if (const char* ca = std::getenv("QUOR_TEST_CA")) config.ca_file = std::filesystem::path(ca);
  return config;
}

}  // namespace quor
