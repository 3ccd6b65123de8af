// How the updater's failures become the service's Fail values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/fail.h"

namespace quor {

// The kinds of updater failures that carry a detail text.
enum class UpdateErrorKind : uint8_t {
  io,                  // a file or operating-system error
  version,             // a version text is not a semantic version
  json,                // the manifest does not fit the manifest format
  no_valid_release,    // the manifest request answered outside 200 to 299
  url,                 // an address is not a valid URL
  http,                // the HTTP client failed (connection, TLS, reading, a body that is not JSON)
  platform_missing,    // none of the platform keys tried is in "platforms"
  network,             // the package download answered outside 200 to 299
  minisign,            // the minisign check failed
  base64,              // the signature or the public key is not valid base64
  signature_not_text,  // the decoded signature is not text
  binary_not_found,    // the archive holds no application for this platform
  temp_dir,            // no staging folder could be made
  denied,              // the administrator authorisation was refused or failed
  insecure_endpoint,   // the manifest address is not https
  signed_version,      // the signature states another version, or none
  too_big,             // the package is larger than it may be
  timeout,             // the transfer stalled
  install,             // anything else while installing
};

// The updater's failure: its kind and the text of the component that reported it.
struct UpdateError {
  UpdateErrorKind kind;
  std::string detail;
};

// The Fail of an updater failure: code and message by kind, param "detail" with its text.
// "update.tooBig" also gets param "max" (bytes).
Fail map_update_error(const UpdateError& error);

// Shorthand: map_update_error of {kind, detail}.
Fail update_fail(UpdateErrorKind kind, std::string detail);

// The largest package accepted: 2 GiB.
inline constexpr uint64_t kMaxPackageBytes = 2ull << 30;

}  // namespace quor
