// The desktop shell's updater: ShellUpdaterHost checks the signed release manifest over https,
// downloads the package to a private file while reporting progress, verifies its minisign
// signature, unpacks it beside the installed app folder and swaps the two folders in one step.
// No GTK here: the shell lends the restart.
//
// The app folder is <app>/bin/quor, <app>/share/quor/…, with the marker <app>/share/quor/self-update;
// only a program run from such a folder gets a host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/fail.h"
#include "core/hooks.h"
#include "update/errors.h"
#include "update/manifest.h"
#include "update/minisign.h"

namespace quor {

// The updater's fixed settings.
struct UpdaterConfig {
  std::string pubkey;  // base64 of the whole public-key file of the release key pair
  bool require_signed_version = true;
  std::string default_endpoint;  // https, ending in "/latest.json"
  // A PEM file used as the only trust store instead of the system's (test programs only).
  std::optional<std::filesystem::path> ca_file;
};

// The release configuration: the project's public key, signed versions required, the built-in
// manifest address, the system trust store.
inline constexpr const char* kReleasePubkey = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQUNGQTMzOUU1QkEwMjQ1ClJXUkZBcnJsT2FQUEN2aXdnL1NjenF2VkRrOG5oR0VSbDZ1MUw1Yzk2ZUtFQXRkV2dwUVFrK2JaCg==";
UpdaterConfig release_updater_config();

// The app folder of `program` (<folder>/bin/quor): its parent folder's parent when that holds
// the marker share/quor/self-update; none otherwise (a build tree, /usr).
std::optional<std::filesystem::path> find_app_folder(const std::filesystem::path& program);

// The bounds of the transfers and the install.
struct UpdaterLimits {
  std::chrono::milliseconds check_timeout{30000};  // the whole manifest check
  long connect_timeout_s = 30;
  long low_speed_bytes = 1024;                     // below this many bytes a second ...
  long low_speed_time_s = 30;                      // ... for this long ends a download
  uint64_t max_package = kMaxPackageBytes;
  uint64_t max_unpacked = 8ull << 30;
  uint64_t max_entries = 500000;
  std::chrono::seconds prompt_timeout{600};        // the administrator prompt
  // Whether the install goes through the administrator helper; none: when the app folder's
  // parent is not writable (tests running as root set it).
  std::optional<bool> administrator;
  // Tests only: runs while the install reads the package.
  ReadHook after_reading;
};

// The manifest held between a check and an install.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<UpdateManifest> update;
};

class ShellUpdaterHost : public UpdaterHost {
 public:
  ShellUpdaterHost(UpdaterConfig config, std::filesystem::path app, std::function<Status()> restart,
                   UpdaterLimits limits = {});
  std::optional<std::string> default_endpoint() override;
  Result<std::optional<Release>> check(std::string endpoint) override;
  Status install(Progress progress) override;
  Status restart() override;

  std::shared_ptr<PendingUpdate> pending() const { return pending_; }

 private:
  UpdaterConfig config_;
  std::filesystem::path app_;
  std::function<Status()> restart_;
  UpdaterLimits limits_;
  std::shared_ptr<PendingUpdate> pending_ = std::make_shared<PendingUpdate>();
};

// The install step on its own, run in-process or by the helper program under pkexec: checks the
// signed version, then unpacks the package from `package_fd` into a fresh staging folder beside
// `app` (files, folders, links and hard links under the rules of update/package.h, at most
// 8 GiB and 500,000 entries) while every byte read goes through the signature check, so that
// what is unpacked is exactly what was verified even if the file changes meanwhile; only when
// the signature holds and the one top folder has a regular, executable bin/quor and the marker
// (no link on the way) is it synced and exchanged with `app` in one rename (two renames only
// where the file system refuses the exchange), and the old tree removed. Leftovers of an earlier
// crash are removed first. Failures leave `app` as it was and remove the staging folder.
Status install_package(int package_fd, const MinisignKey& key, const MinisignSignature& sig,
                       const std::string& version, const std::filesystem::path& app,
                       const UpdaterLimits& limits = {});

// The user's staging folder for an install that needs an administrator: quor/update in the
// cache folder (XDG_CACHE_HOME, else ~/.cache); empty without either.
std::filesystem::path user_staging_folder();

// The install step through pkexec and the fixed helper <app>/libexec/quor-update-install, which
// copies the package into the staging folder that only it may write, verifies that copy with the
// release key and calls install_package on it for its own app folder. A refusal, a failed authorisation or no answer within `limits.prompt_timeout` (10 min)
// is "update.denied"; a failure of the helper "update.installFailed" with its text.
Status install_as_administrator(const std::filesystem::path& package, const std::string& signature,
                                const std::string& version, const std::filesystem::path& app,
                                const UpdaterLimits& limits = {});

// The staging folder of `app`: a hidden sibling.
std::filesystem::path staging_folder(const std::filesystem::path& app);

}  // namespace quor
