// The user's settings: the record, its file settings.json, and the cache inside AppState that
// follows changes made to the file by other processes (the command line).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

namespace quor {

struct AppState;

// Which TeX installation compiles. In JSON always the lower-case name: "auto", "own", "bundled".
enum class TexChoice {
  auto_,    // "auto": the TeX selection decides (the default)
  own,      // "own": the TeX installation found on the machine
  bundled,  // "bundled": the built-in TeX Live
};

// The JSON name of a choice.
std::string_view tex_choice_name(TexChoice choice);
// The choice named by `name`, or none when it is not one of the three names (case-sensitive).
std::optional<TexChoice> parse_tex_choice(std::string_view name);

// Put the choice's JSON string under `name` into `object` (an ordered object, for files and
// replies with a fixed key order, or a sorted one).
void write_tex_choice(nlohmann::ordered_json& object, std::string_view name, TexChoice choice);
void write_tex_choice_value(nlohmann::json& object, std::string_view name, TexChoice choice);

// Reads the "tex" member of a request body. Null sets `out` to none and a known name to its
// value, both returning true; any other value returns false and leaves `out` untouched, and the
// request layer refuses the body.
bool read_tex_choice(const nlohmann::json& value, std::optional<TexChoice>& out);

// The user's settings, one field per key of settings.json, in the file's key order.
// The store keeps whatever the file holds; ranges are checked where values come in from the UI.
struct Settings {
  bool auto_install = false;             // "autoInstall"
  std::string mirror = "tlmgr";          // "mirror": id of the TeX Live download source
  std::string custom_mirror;             // "customMirror"
  std::optional<std::filesystem::path> library;  // "library": none means the default folder
  std::optional<uint64_t> timeout_secs;  // "timeoutSecs": none means AppState::default_timeout
  std::optional<uint64_t> memory_mb;     // "memoryMb": none means 4096 MiB
  std::optional<uint64_t> parallel;      // "parallel": none means the online processors
  TexChoice tex = TexChoice::auto_;      // "tex"
  bool update_check = true;              // "updateCheck"
  bool update_download = false;          // "updateDownload"
  std::string update_source;             // "updateSource": empty means the built-in source

  bool operator==(const Settings&) const = default;
};

// Parses the text of settings.json. Keys missing from the object take their defaults and unknown
// keys are skipped; an array is read by position. Anything wrong (not JSON, text after it, a known
// key twice, a value of another type, more than eleven array values) gives all the defaults.
Settings parse_settings(std::string_view text);

// The settings a text holds, or none when parse_settings would fall back to the defaults.
std::optional<Settings> read_settings_text(std::string_view text);

// Reads settings.json at `path`; never fails: an unreadable file, and a file that is not this
// user's (whoever put it there), gives the defaults.
Settings load_settings(const std::filesystem::path& path);

// The settings to change and write back: the defaults when the file is missing or not this
// user's; the system error's text, or a note that the content is not settings, when it exists
// but cannot be read or parsed, so that a write never replaces a file the user still has by the
// defaults.
std::variant<Settings, std::string> read_settings_for_update(const std::filesystem::path& path);

// The exact bytes save_settings writes: pretty JSON with two-space indentation, the eleven keys
// in order, no final newline. Fails with illegal_byte_sequence when `library` is not UTF-8.
std::error_code serialize_settings(const Settings& settings, std::string& out);

// When `path` is a regular file whose content read_settings_text does not accept (a hand edit
// that went wrong), renames it to "<path>.bad-<ms since the epoch>" and logs one line to
// standard error, so the next save does not destroy it. Returns the new name; none when the
// file is missing, readable as settings, or could not be read or renamed.
std::optional<std::filesystem::path> keep_unreadable_settings(const std::filesystem::path& path);

// Creates the parent folders of `path`, keeps an unreadable file aside (keep_unreadable_settings),
// then writes the settings to a unique temporary sibling and renames it over `path`. Returns the
// error of the first failing step, or an empty code.
std::error_code save_settings(const Settings& settings, const std::filesystem::path& path);

// The locked settings cache. Holds the settings mutex of the AppState until it goes; the
// AppState must outlive it. Copying is impossible, moving hands the lock on.
class SettingsGuard {
 public:
  SettingsGuard(std::unique_lock<std::mutex> lock, Settings& settings)
      : lock_(std::move(lock)), settings_(&settings) {}
  Settings& operator*() const { return *settings_; }
  Settings* operator->() const { return settings_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Settings* settings_;
};

// Locks the cache, rereading the file first when its modification time differs from the stamp
// (or there is none). A reload never takes over the file's "library": the cached one stays.
// A failed time query is no error: the cache is used as it is. Takes the settings mutex, then
// the stamp mutex.
SettingsGuard lock_settings(AppState& state);

// Records the file's current modification time as the stamp, or none when it cannot be read.
// Call after the guard is released, so the service's own write does not cause a reload.
void stamp_settings(AppState& state);

// Memory cap of a compile in bytes: "memoryMb" MiB (saturating at UINT64_MAX), else 4 GiB.
uint64_t memory_limit(AppState& state);

// The smallest compile timeout and memory cap that settings may ask for; a hand-edited file
// below them would stop every compile at once.
inline constexpr uint64_t kMinTimeoutSecs = 10;
inline constexpr uint64_t kMinMemoryMb = 512;

// The memory cap in bytes of a "memoryMb" value: none gives 4 GiB; a value below kMinMemoryMb
// counts as kMinMemoryMb; a product beyond 64 bits saturates at UINT64_MAX.
uint64_t memory_limit_bytes(std::optional<uint64_t> memory_mb);

// The longest compile timeout handed out: a year, so that now plus the timeout always fits the
// clocks' range whatever a hand-edited settings file holds.
inline constexpr std::chrono::seconds kLongestCompileTimeout{365LL * 24 * 3600};

// Compile timeout: "timeoutSecs" seconds (at most kLongestCompileTimeout), else the AppState's
// default_timeout.
std::chrono::seconds compile_timeout(AppState& state);

// The compile timeout of a "timeoutSecs" value: none gives `fallback`; a value below
// kMinTimeoutSecs counts as kMinTimeoutSecs; above kLongestCompileTimeout it is that.
std::chrono::seconds settings_timeout(std::optional<uint64_t> timeout_secs,
                                      std::chrono::seconds fallback);

// A timeout typed by a user, bounded by kLongestCompileTimeout (no lower bound).
std::chrono::seconds bounded_timeout(uint64_t secs);

}  // namespace quor
