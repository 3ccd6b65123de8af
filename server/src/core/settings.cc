/*
 * Turns the settings file into a Settings value and back, and derives the memory cap and the
 * compile timeout from it. Reading goes from text through read_settings_text, which checks each
 * field strictly and refuses the whole text on one bad value; callers then choose between falling
 * back to defaults and reporting the failure. Saving serializes first, moves an unreadable old
 * file aside, then writes atomically. The copy in AppState is shared: lock_settings hands it out
 * under a mutex, after rereading the file when its modification time differs from the recorded
 * stamp.
 */
#include "core/settings.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/app_state.h"
#include "core/datadir.h"
#include "core/beneath.h"
#include "core/fail.h"
#include "core/jsonfile.h"

namespace quor {

namespace fs = std::filesystem;

std::string_view tex_choice_name(TexChoice choice) {
  switch (choice) {
    case TexChoice::own:
      return "own";
    case TexChoice::bundled:
      return "bundled";
    case TexChoice::auto_:
      break;
  }
  // Reached by auto_ and by a value outside the enum. With no default label in the switch, the
  // compiler can warn when a new choice is left out.
  return "auto";
}

std::optional<TexChoice> parse_tex_choice(std::string_view name) {
  if (name == "auto") return TexChoice::auto_;
  if (name == "own") return TexChoice::own;
  if (name == "bundled") return TexChoice::bundled;
  return std::nullopt;
}

void write_tex_choice(ordered_json& object, std::string_view name, TexChoice choice) {
  object[std::string(name)] = tex_choice_name(choice);
}

void write_tex_choice_value(json& object, std::string_view name, TexChoice choice) {
  object[std::string(name)] = tex_choice_name(choice);
}

// Null is valid here and clears the choice, unlike in read_tex. When false is returned, `out`
// keeps what it held.
bool read_tex_choice(const json& value, std::optional<TexChoice>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  std::optional<TexChoice> choice = parse_tex_choice(value.get_ref<const std::string&>());
  if (!choice) return false;
  out = choice;
  return true;
}

namespace {

// The keys of settings.json in file order; the array form reads its values in this order.
constexpr std::array<std::string_view, 11> kKeys = {
    "autoInstall", "mirror",   "customMirror", "library",     "timeoutSecs",   "memoryMb",
    "parallel",    "tex",      "updateCheck",  "updateDownload", "updateSource",
};

// Nothing is converted: 1 or "true" is refused, and through read_field that refuses the whole
// settings text.
bool read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Null, or a whole number without sign, fraction or exponent within 64 bits: the parser gives
// every other number (negative, fractional, beyond the range) another number type.
bool read_opt_number(const json& v, std::optional<uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_number_unsigned()) return false;
  out = v.get<uint64_t>();
  return true;
}

bool read_opt_path(const json& v, std::optional<fs::path>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = fs::path(v.get<std::string>());
  return true;
}

bool read_tex(const json& v, TexChoice& out) {
  if (!v.is_string()) return false;
  std::optional<TexChoice> choice = parse_tex_choice(v.get_ref<const std::string&>());
  if (!choice) return false;
  out = *choice;
  return true;
}

// Reads the value of the key at `index` of kKeys into its field.
bool read_field(size_t index, const json& v, Settings& s) {
  // The case numbers are positions in kKeys, so inserting or moving a key there means renumbering
  // here. A key without a case ends in the final false, which makes any text that holds it
  // unreadable.
  switch (index) {
    case 0: return read_bool(v, s.auto_install);
    case 1: return read_text(v, s.mirror);
    case 2: return read_text(v, s.custom_mirror);
    case 3: return read_opt_path(v, s.library);
    case 4: return read_opt_number(v, s.timeout_secs);
    case 5: return read_opt_number(v, s.memory_mb);
    case 6: return read_opt_number(v, s.parallel);
    case 7: return read_tex(v, s.tex);
    case 8: return read_bool(v, s.update_check);
    case 9: return read_bool(v, s.update_download);
    case 10: return read_text(v, s.update_source);
  }
  return false;
}

void write_opt_number_field(ordered_json& object, std::string_view name,
                            const std::optional<uint64_t>& value) {
  if (value) {
    object[std::string(name)] = *value;
  } else {
    object[std::string(name)] = nullptr;
  }
}

void write_tex_field(ordered_json& object, TexChoice choice) {
  write_tex_choice(object, "tex", choice);
}

// Follows links, as the open in read_own_settings does, so the stamp belongs to the file that is
// read. Nanoseconds tell apart two writes within one second.
std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<int64_t>(st.st_mtim.tv_sec),
                   static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::optional<Settings> read_settings_text(std::string_view text) {
  std::optional<json> doc = parse_json_unique_keys(text, kKeys);
  if (!doc) return std::nullopt;
  // Starts from the defaults, so a key absent from the text keeps its default; fields filled
  // before a bad value are dropped with `s`.
  Settings s;
  if (doc->is_object()) {
    for (size_t i = 0; i < kKeys.size(); ++i) {
      auto it = doc->find(std::string(kKeys[i]));
      if (it != doc->end() && !read_field(i, *it, s)) return std::nullopt;
    }
    return s;
  }
  if (doc->is_array()) {
    // A shorter array is accepted: with two elements, autoInstall and mirror are set and the other
    // fields keep their defaults. Twelve elements are refused, since there are eleven keys.
    if (doc->size() > kKeys.size()) return std::nullopt;
    for (size_t i = 0; i < doc->size(); ++i) {
      if (!read_field(i, (*doc)[i], s)) return std::nullopt;
    }
    return s;
  }
  return std::nullopt;
}

Settings parse_settings(std::string_view text) {
  return read_settings_text(text).value_or(Settings{});
}

namespace {

// Reads the settings file at `path` (links followed) as read_regular_file does, but only a file
// of this user's alone (not_own_alone): another user's, or one someone else may write, reads as
// missing (ENOENT), never as settings.
std::error_code read_own_settings(const fs::path& path, std::string& text) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return {errno, std::system_category()};
  // Checked on the open descriptor, so the file that is judged is the one read below, even if the
  // path is replaced in between.
  if (not_own_alone(fd.get(), path)) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return read_regular_fd(fd.get(), text, kStateFileLimit);
}

}  // namespace

Settings load_settings(const fs::path& path) {
  std::string text;
  // Every read error gives defaults, as does unreadable text; read_settings_for_update is the
  // variant that tells these cases apart.
  if (read_own_settings(path, text)) return Settings{};
  return parse_settings(text);
}

std::optional<fs::path> keep_unreadable_settings(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path is left in place, as is anything
  // else that is not a regular file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<std::string> text = read_file_bytes(path);
  if (!text || read_settings_text(*text)) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  fs::path aside = path;
  aside += ".bad-" + std::to_string(ms);
  std::error_code ec;
  fs::rename(path, aside, ec);
  if (ec) return std::nullopt;
  std::fprintf(stderr, "[settings] %s 读不懂，已另存为 %s，改用默认设置\n", path.c_str(),
               aside.c_str());
  return aside;
}

// A missing file gives defaults to start from, but another read error or unreadable text gives a
// message, so that a caller does not take defaults for the user's settings and write them back.
std::variant<Settings, std::string> read_settings_for_update(const fs::path& path) {
  std::string text;
  std::error_code ec = read_own_settings(path, text);
  if (ec == std::errc::no_such_file_or_directory) return Settings{};
  if (ec) return ec.message();
  std::optional<Settings> settings = read_settings_text(text);
  if (!settings) return std::string("文件内容不是能读懂的设置，没有改动它");
  return *settings;
}

std::error_code serialize_settings(const Settings& s, std::string& out) {
  ordered_json object = ordered_json::object();
  object["autoInstall"] = s.auto_install;
  object["mirror"] = s.mirror;
  object["customMirror"] = s.custom_mirror;
  if (s.library) {
    object["library"] = s.library->string();
  } else {
    object["library"] = nullptr;
  }
  write_opt_number_field(object, "timeoutSecs", s.timeout_secs);
  write_opt_number_field(object, "memoryMb", s.memory_mb);
  write_opt_number_field(object, "parallel", s.parallel);
  write_tex_field(object, s.tex);
  object["updateCheck"] = s.update_check;
  object["updateDownload"] = s.update_download;
  object["updateSource"] = s.update_source;
  try {
    // Strict: a path or text that is not UTF-8 must fail the save, not be silently altered.
    out = object.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::type_error&) {
    // dump threw before the assignment, so `out` still holds its earlier content.
    return std::make_error_code(std::errc::illegal_byte_sequence);
  }
  return {};
}

std::error_code save_settings(const Settings& settings, const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return ec;
  }
  std::string bytes;
  // Serializing comes before the old file is touched: settings that cannot be encoded leave it
  // where it was.
  ec = serialize_settings(settings, bytes);
  if (ec) return ec;
  // The write below replaces what is at the path, so an unreadable file has to be moved away first
  // to survive. A failure to move it does not stop the save.
  keep_unreadable_settings(path);
  // The settings name the user's folders: theirs alone.
  return write_bytes_atomic(path, bytes, "tmp", 0600);
}

// Locks settings_mutex, then settings_stamp_mutex; the second is released on return, while the
// first travels in the guard. Calling this again on a thread that still holds a guard would lock
// the same mutex twice.
SettingsGuard lock_settings(AppState& state) {
  std::unique_lock<std::mutex> lock(state.settings_mutex);
  {
    std::lock_guard<std::mutex> stamp_lock(state.settings_stamp_mutex);
    // Taken before the file is read: a write that lands between the two changes the time again,
    // and the next call rereads. If stat fails, the settings in memory stay as they are.
    std::optional<FileStamp> now = file_stamp(state.settings_path);
    if (now && state.settings_stamp != now) {
      // The library in memory outlives a reload, so an edit of that key in the file does not take
      // effect here.
      std::optional<fs::path> library = std::move(state.settings.library);
      state.settings = load_settings(state.settings_path);
      state.settings.library = std::move(library);
      state.settings_stamp = now;
    }
  }
  return SettingsGuard(std::move(lock), state.settings);
}

// Records the file's current time as already seen, so the next lock_settings does not reread it.
// Takes only the stamp mutex, so it can run while a SettingsGuard is held.
void stamp_settings(AppState& state) {
  std::optional<FileStamp> now = file_stamp(state.settings_path);
  std::lock_guard<std::mutex> stamp_lock(state.settings_stamp_mutex);
  state.settings_stamp = now;
}

uint64_t memory_limit_bytes(std::optional<uint64_t> memory_mb) {
  // Unset means 4096 MiB, that is 4096 << 20 = 4294967296 bytes.
  if (!memory_mb) return uint64_t{4096} << 20;
  uint64_t mb = std::max(*memory_mb, kMinMemoryMb);
  // Only a hand-edited file holds a value this large; the cap then means "no cap".
  if (mb > (std::numeric_limits<uint64_t>::max() >> 20)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return mb << 20;
}

uint64_t memory_limit(AppState& state) {
  // The guard is a temporary that lives to the end of the statement, so the value is copied into
  // the argument under the lock.
  return memory_limit_bytes(lock_settings(state)->memory_mb);
}

std::chrono::seconds bounded_timeout(uint64_t secs) {
  // Compared as unsigned before the cast, since a huge count could turn negative in the signed
  // type of seconds.
  if (secs > static_cast<uint64_t>(kLongestCompileTimeout.count())) return kLongestCompileTimeout;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

std::chrono::seconds settings_timeout(std::optional<uint64_t> timeout_secs,
                                      std::chrono::seconds fallback) {
  if (!timeout_secs) return fallback;
  // Raised to the minimum first, then capped: a stored 0 gives kMinTimeoutSecs, not an immediate
  // timeout. The fallback is returned as it is, without either bound.
  return bounded_timeout(std::max(*timeout_secs, kMinTimeoutSecs));
}

std::chrono::seconds compile_timeout(AppState& state) {
  std::optional<uint64_t> secs = lock_settings(state)->timeout_secs;
  return settings_timeout(secs, state.default_timeout);
}

}  // namespace quor
