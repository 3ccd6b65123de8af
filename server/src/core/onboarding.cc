/*
 * Tells a fresh installation from an upgrade by the recorded version, the project count and traces
 * in the data folder, and answers for it over two handlers. What read_onboarding_seen yields is
 * the form onboarding_kind judges first. The handlers rely on the copy in AppState, guarded by
 * onboarding_mutex, and do not read the record again.
 */
#include "core/onboarding.h"

#include <array>
#include <system_error>

#include "core/jsonfile.h"
#include "core/storeread.h"

namespace quor {

namespace {

constexpr const char* kVersion = QUOR_VERSION;

}  // namespace

std::optional<std::string> read_onboarding_seen(const std::filesystem::path& path) {
  std::optional<json> record = read_json_file(path);
  if (!record || !is_record(*record, 1)) return std::nullopt;
  const json* seen = record_field(*record, "seen", 0);
  if (!seen || !seen->is_string()) return std::nullopt;
  return seen->get<std::string>();
}

uint8_t onboarding_kind(const std::optional<std::string>& seen, std::size_t project_count,
                        const std::filesystem::path& data_dir) {
  // Only equality counts, so a record from a newer version also reads as an upgrade.
  if (seen) return *seen == kVersion ? kOnboardingCurrent : kOnboardingUpgrade;
  if (project_count > 0) return kOnboardingUpgrade;
  // Traces of an earlier version that never wrote the record.
  static constexpr std::array<const char*, 5> kTraces = {"settings.json", "folders.json",
                                                         "appearance", "press", "case"};
  for (const char* name : kTraces) {
    // With an error code, a trace that cannot be checked counts as absent instead of throwing.
    std::error_code ec;
    if (std::filesystem::exists(data_dir / name, ec)) return kOnboardingUpgrade;
  }
  return kOnboardingFresh;
}

Reply handle_onboarding(AppState& state, Request&) {
  uint8_t kind;
  std::optional<std::string> previous;
  {
    // Both fields are copied under one lock so they belong together; the JSON is built after its
    // release.
    std::lock_guard lock(state.onboarding_mutex);
    kind = state.onboarding.kind;
    previous = state.onboarding.previous;
  }
  json body = json::object();
  body["kind"] = kind == kOnboardingFresh     ? json("fresh")
                 : kind == kOnboardingUpgrade ? json("upgrade")
                                              : json(nullptr);
  body["previous"] = previous ? json(*previous) : json(nullptr);
  body["version"] = kVersion;
  return json_reply(200, dump_json(body));
}

Reply handle_onboarding_done(AppState& state, Request&) {
  std::lock_guard lock(state.onboarding_mutex);
  const std::filesystem::path& path = state.onboarding.path;
  std::error_code ec;
  // A bare file name has no parent, and creating an empty path would be an error that blocks the
  // save.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  // The data folder's own file: the user's alone whatever the umask.
  if (!ec) ec = write_bytes_atomic(path, dump_json(json{{"seen", kVersion}}, 2), "tmp", 0600);
  if (ec) {
    return respond_error(add_detail(new_fail("onboarding.saveFailed",
                                             "引导记录保存失败：" + ec.message()),
                                    ec),
                         500);
  }
  // Reached only once the record is written; `previous` stays as it was.
  state.onboarding.kind = kOnboardingCurrent;
  return json_reply(200, dump_json(json{{"ok", true}}));
}

}  // namespace quor
