// The update manifest that the release server publishes: reading it under a 1 MiB bound, its
// members and their rules, the package chosen for this platform, and whether it offers a release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "core/update.h"

namespace quor {

// The largest manifest body read.
inline constexpr uint64_t kMaxManifestBytes = 1024 * 1024;

// What a valid manifest offers for this platform.
struct UpdateManifest {
  std::string version;                  // without leading "v"
  std::optional<std::string> notes;     // the "notes" text unchanged
  std::optional<std::string> pub_date;  // as written
  std::string url;                      // the package for this platform, https
  std::string signature;                // base64 of the minisign signature file
};

// The platform keys tried in order: "linux-<arch>-app", then "linux-<arch>" (`uname -m`).
std::vector<std::string> platform_keys();

// The processor name of the placeholders and keys (`uname -m`, e.g. x86_64, aarch64).
std::string machine_arch();

// Replaces {{current_version}}, {{target}} ("linux"), {{arch}} and {{bundle_type}} ("app"), also
// percent-encoded ("%7B%7Btarget%7D%7D"), in an endpoint URL.
std::string fill_placeholders(std::string_view url);

// Reads a manifest body. Over kMaxManifestBytes: "update.badManifest"; not JSON at all (or nested
// too deep): "update.network" with detail "error decoding response body"; JSON that breaks the format (not an
// object, wrong types, a member twice, "version" and "name" together, a bad version or date, a
// missing "url"/"signature"): "update.badManifest"; no entry for `keys` in "platforms":
// "update.noPackage"; a package URL that is not an absolute https URL: "update.badManifest".
Result<UpdateManifest> parse_manifest(std::string_view body, const std::vector<std::string>& keys);

// Whether the manifest's version orders after `running` (no downgrade, no reinstall).
bool offers_release(const UpdateManifest& manifest, std::string_view running);

// The Release that the status shows: notes none when blank (Unicode white space).
Release release_of(const UpdateManifest& manifest);

// Whether `url` parses as an absolute URL; `error` gets the parser's text.
bool is_absolute_url(std::string_view url, std::string* error = nullptr);

// The lower-cased scheme of an absolute URL, or empty.
std::string update_url_scheme(std::string_view url);

}  // namespace quor
