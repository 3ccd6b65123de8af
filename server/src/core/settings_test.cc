/*
 * Checks how settings are parsed, loaded, saved, cached and turned into limits, using real files
 * in temporary folders. The parsing tests feed text straight to the parser and compare whole
 * records, so a field that wrongly keeps or loses its value shows up. The save tests compare exact
 * bytes and then load them back. The cache tests share one AppState and drive it through chosen
 * file times, because a differing time is what makes lock_settings read the file again. The guard
 * it returns holds a mutex, so a test must let one guard go before it asks for the next.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/jsonfile.h"
#include "test_support.h"

namespace quor {

// Shows a Settings in failure messages as the JSON it would be saved as.
void PrintTo(const Settings& s, std::ostream* os) {
  // GoogleTest finds this function through the namespace of Settings, so it has to stay in quor
  // and outside the unnamed namespace below.
  std::string text;
  // The error code is dropped because the text only serves a failure message; a library that is
  // not UTF-8 makes this call fail.
  serialize_settings(s, text);
  *os << text;
}

namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::set_mtime;
using quor_test::write_text;

std::string read_file(const fs::path& path) { return read_file_bytes(path).value_or("<none>"); }

// Starts from the defaults and applies one change, so an expected record names only the fields
// that differ. The parameter is a plain function pointer: a lambda passed here must not capture
// anything.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

TEST(ParseSettings, KeysTypesAndFallback) {
  const Settings defaults;
  // The values are given by position, so they depend on the declaration order of the fields. Each
  // one differs from its default; a key the parser dropped would therefore make the comparison
  // fail.
  const Settings full{true,         "ctan",          "https://m.example/", fs::path("/lib/q"),
                      uint64_t{30}, uint64_t{2048},  uint64_t{3},          TexChoice::bundled,
                      false,        true,            "https://u.example/"};
  const Settings mem2048 = with([](Settings& s) { s.memory_mb = 2048; });
  const Settings mirror_x = with([](Settings& s) { s.mirror = "x"; });
  struct Case {
    const char* name;
    std::string text;
    Settings expected;
  };
  // Numbers are judged by how they are written, not only by their value: 2.0 and 1e3 are whole,
  // yet they are refused like 1.5. A known key given twice is refused even when both values agree,
  // while "Mirror" with a capital is just an unknown key and its wrong type does no harm.
  const Case cases[] = {
      {"empty file", "", defaults},
      {"empty object", "{}", defaults},
      {"one key", R"({"memoryMb":2048})", mem2048},
      {"all keys",
       R"({"autoInstall":true,"mirror":"ctan","customMirror":"https://m.example/",)"
       R"("library":"/lib/q","timeoutSecs":30,"memoryMb":2048,"parallel":3,"tex":"bundled",)"
       R"("updateCheck":false,"updateDownload":true,"updateSource":"https://u.example/"})",
       full},
      {"nulls are defaults", R"({"library":null,"timeoutSecs":null,"memoryMb":2048})", mem2048},
      {"unknown keys skipped, even repeated",
       R"({"mirror":"x","other":[1,{"a":null}],"other":2,"Mirror":5})", mirror_x},
      {"whitespace after the object", "{\"mirror\":\"x\"}\n\t \r\n", mirror_x},
      {"largest u64",
       R"({"parallel":18446744073709551615})",
       with([](Settings& s) { s.parallel = std::numeric_limits<uint64_t>::max(); })},
      // One bad value costs every value: each case also holds a valid "mirror".
      {"number as string", R"({"mirror":"x","timeoutSecs":"30"})", defaults},
      {"null boolean", R"({"mirror":"x","autoInstall":null})", defaults},
      {"null mirror", R"({"memoryMb":1,"mirror":null})", defaults},
      {"unknown tex", R"({"mirror":"x","tex":"texlive"})", defaults},
      {"tex in capitals", R"({"mirror":"x","tex":"Own"})", defaults},
      {"null tex", R"({"mirror":"x","tex":null})", defaults},
      {"negative number", R"({"mirror":"x","memoryMb":-1})", defaults},
      {"negative zero", R"({"mirror":"x","memoryMb":-0})", defaults},
      {"fraction", R"({"mirror":"x","memoryMb":1.5})", defaults},
      {"whole number written with a fraction", R"({"mirror":"x","memoryMb":2.0})", defaults},
      {"exponent", R"({"mirror":"x","memoryMb":1e3})", defaults},
      {"beyond 64 bits", R"({"mirror":"x","memoryMb":18446744073709551616})", defaults},
      {"boolean as number", R"({"mirror":"x","autoInstall":1})", defaults},
      {"library as number", R"({"mirror":"x","library":5})", defaults},
      {"duplicate known key", R"({"mirror":"x","mirror":"x"})", defaults},
      {"duplicate null key", R"({"mirror":"x","library":null,"library":null})", defaults},
      {"trailing text", R"({"mirror":"x"} x)", defaults},
      {"second object", R"({"mirror":"x"}{})", defaults},
      {"not JSON", "mirror = x", defaults},
      {"truncated", R"({"mirror":"x")", defaults},
      {"invalid UTF-8 in a string", "{\"mirror\":\"\xff\"}", defaults},
      {"top-level number", "5", defaults},
      {"top-level null", "null", defaults},
      {"top-level string", R"("x")", defaults},
      // The array form, by position.
      {"array prefix", R"([true,"m"])",
       with([](Settings& s) {
         // Two elements fill the first two fields; the remaining nine keep their defaults.
         s.auto_install = true;
         s.mirror = "m";
       })},
      {"empty array", "[]", defaults},
      {"array of eleven",
       R"([true,"ctan","https://m.example/","/lib/q",30,2048,3,"bundled",false,true,)"
       R"("https://u.example/"])",
       full},
      {"array of twelve",
       R"([true,"ctan","https://m.example/","/lib/q",30,2048,3,"bundled",false,true,)"
       R"("https://u.example/",1])",
       defaults},
      {"array with a bad value", R"([true,null])", defaults},
  };
  for (const Case& c : cases) {
    // A non-fatal check, so one failing row does not hide the rows after it; the name tells which
    // row it was.
    EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
  }
}

TEST(LoadSettings, UnreadableFileGivesDefaults) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir.path / "missing.json"), Settings{});
  // A folder exists at the path but cannot be read as a file, which is a different failure from a
  // missing one.
  fs::create_directory(dir.path / "folder.json");
  EXPECT_EQ(load_settings(dir.path / "folder.json"), Settings{});
  write_text(dir.path / "settings.json", R"({"mirror":"ctan"})");
  EXPECT_EQ(load_settings(dir.path / "settings.json").mirror, "ctan");
}

// A settings file that another user owns (put there while the folder was open to others) is
// never read: it counts as missing, also for a change that is written back.
TEST(LoadSettings, AnotherUsersFileIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TempDir dir;
  const fs::path path = dir.path / "settings.json";
  write_text(path, R"({"mirror":"ctan","library":"/their/folder"})");
  // The id only has to differ from the effective user's, which is 0 once the check above has
  // passed.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(load_settings(path), Settings{});
  auto update = read_settings_for_update(path);
  // The variant must hold a record and not an error text: another user's file counts as missing,
  // not as one that failed to parse.
  ASSERT_TRUE(std::holds_alternative<Settings>(update));
  EXPECT_EQ(std::get<Settings>(update), Settings{});
  // Handing the same file back makes it readable again, which shows that the owner and not the
  // content decided the result above.
  ASSERT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_EQ(load_settings(path).mirror, "ctan");
}

TEST(SaveSettings, ExactBytesOfTheDefaults) {
  TempDir dir;
  fs::path path = dir.path / "a" / "b" / "settings.json";  // missing parents are created
  // An empty error code converts to false, so ASSERT_FALSE means that the save succeeded.
  ASSERT_FALSE(save_settings(Settings{}, path));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"autoInstall\": false,\n"
            "  \"mirror\": \"tlmgr\",\n"
            "  \"customMirror\": \"\",\n"
            "  \"library\": null,\n"
            "  \"timeoutSecs\": null,\n"
            "  \"memoryMb\": null,\n"
            "  \"parallel\": null,\n"
            "  \"tex\": \"auto\",\n"
            "  \"updateCheck\": true,\n"
            "  \"updateDownload\": false,\n"
            "  \"updateSource\": \"\"\n"
            "}");
  // Only the target remains: the temporary sibling was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
            1);
}

TEST(SaveSettings, ValuesRoundTrip) {
  TempDir dir;
  fs::path path = dir.path / "settings.json";
  Settings s;
  s.auto_install = true;
  s.mirror = "ustc";
  s.custom_mirror = "https://mirror.example/\"q\"";
  s.library = fs::path("/home/u/论文");
  // Zero lies below kMinTimeoutSecs but must come back as zero: the store keeps what it is given,
  // and the bound is applied only when the timeout is derived.
  s.timeout_secs = 0;
  // The largest 64-bit value would lose digits if it passed through a double, so the exact digits
  // are checked below.
  s.memory_mb = std::numeric_limits<uint64_t>::max();
  s.parallel = 2;
  s.tex = TexChoice::own;
  s.update_check = false;
  s.update_download = true;
  s.update_source = "https://updates.example/";
  ASSERT_FALSE(save_settings(s, path));
  std::string bytes = read_file(path);
  EXPECT_NE(bytes.find("  \"memoryMb\": 18446744073709551615,\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("  \"tex\": \"own\",\n"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("  \"library\": \"/home/u/论文\",\n"), std::string::npos) << bytes;
  EXPECT_EQ(load_settings(path), s);
}

TEST(SaveSettings, NonUtf8LibraryFailsAndKeepsTheFile) {
  TempDir dir;
  fs::path path = dir.path / "settings.json";
  write_text(path, "old");
  Settings s;
  s.library = fs::path("/lib/\xff");
  EXPECT_EQ(save_settings(s, path), std::errc::illegal_byte_sequence);
  // The text "old" is not valid settings, so a save that got as far as keep_unreadable_settings
  // would have moved it aside. Finding it in place shows that the failure comes before that step.
  EXPECT_EQ(read_file(path), "old");
}

TEST(SaveSettings, ParentThatIsAFileFails) {
  TempDir dir;
  write_text(dir.path / "file", "x");
  // Here a true error code is the expected result; which error it is stays open, as a regular file
  // cannot serve as a parent folder.
  EXPECT_TRUE(save_settings(Settings{}, dir.path / "file" / "settings.json"));
}

// Gives every cache test its own folder and AppState, so no stamp or cached value carries over
// between tests.
class LockSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { state.settings_path = dir.path / "settings.json"; }

  // Writes the file as another process would, with a modification time of its own.
  void write_settings(const std::string& text, time_t mtime) {
    // The write comes first because writing sets the modification time itself and would undo a
    // time set earlier.
    write_text(state.settings_path, text);
    set_mtime(state.settings_path, mtime);
  }

  TempDir dir;
  AppState state;
};

TEST_F(LockSettingsTest, ReloadsOnChangedTimeKeepingTheCachedLibrary) {
  state.settings.library = fs::path("/cached/lib");
  write_settings(R"({"mirror":"a","library":"/file/lib"})", 1000000);
  {
    // The inner scope releases the guard. A second lock_settings on the same thread while it is
    // held would lock the same std::mutex twice.
    auto s = lock_settings(state);
    EXPECT_EQ(s->mirror, "a");
    EXPECT_EQ(s->library, fs::path("/cached/lib"));
  }
  ASSERT_TRUE(state.settings_stamp.has_value());
  EXPECT_EQ(state.settings_stamp->sec, 1000000);

  write_settings(R"({"mirror":"b","memoryMb":64,"library":null})", 2000000);
  {
    auto s = lock_settings(state);
    EXPECT_EQ(s->mirror, "b");
    EXPECT_EQ(s->memory_mb, 64u);
    // A null in the file does not clear the cached library either.
    EXPECT_EQ(s->library, fs::path("/cached/lib"));
  }

  // Broken by hand: every setting but the library falls back, and stays so until it changes.
  write_settings("{not json", 3000000);
  // The temporary guard lives until the end of its full expression, so these three lines lock one
  // after another. The first reloads the broken file; the other two find the time unchanged and
  // use the cache.
  EXPECT_EQ(lock_settings(state)->mirror, "tlmgr");
  EXPECT_EQ(lock_settings(state)->memory_mb, std::nullopt);
  EXPECT_EQ(lock_settings(state)->library, fs::path("/cached/lib"));
}

TEST_F(LockSettingsTest, NoReloadWhileTheTimeIsUnchanged) {
  write_settings(R"({"mirror":"file"})", 1000000);
  lock_settings(state)->mirror = "cache";  // sets the stamp, then changes only the cache
  EXPECT_EQ(lock_settings(state)->mirror, "cache");

  // Same time, other content: not read (the time is the only signal).
  write_settings(R"({"mirror":"other"})", 1000000);
  EXPECT_EQ(lock_settings(state)->mirror, "cache");

  // A deleted file leaves cache and stamp alone.
  fs::remove(state.settings_path);
  // The time query fails now, which counts as no change and not as a reason to load defaults.
  EXPECT_EQ(lock_settings(state)->mirror, "cache");
  EXPECT_EQ(state.settings_stamp->sec, 1000000);

  // Written again with a new time: read at the next access.
  write_settings(R"({"mirror":"again"})", 4000000);
  EXPECT_EQ(lock_settings(state)->mirror, "again");
}

TEST_F(LockSettingsTest, OwnWriteFollowedByStampCausesNoReload) {
  write_settings(R"({"mirror":"a"})", 1000000);
  {
    auto s = lock_settings(state);
    Settings changed = *s;
    changed.mirror = "b";
    // Saving before the cache is assigned means a failed save ends the test with the cache
    // unchanged.
    ASSERT_FALSE(save_settings(changed, state.settings_path));
    *s = changed;
    // This value is the marker: the file holds an empty customMirror, so a reload would erase it.
    // The mirror alone proves nothing, since file and cache both say "b".
    s->custom_mirror = "only in the cache";
  }
  stamp_settings(state);
  auto s = lock_settings(state);
  EXPECT_EQ(s->mirror, "b");
  EXPECT_EQ(s->custom_mirror, "only in the cache");
}

TEST_F(LockSettingsTest, StampOfMissingFileForcesReloadOnceReadable) {
  state.settings.mirror = "cache";
  stamp_settings(state);
  EXPECT_FALSE(state.settings_stamp.has_value());
  // Without a stamp a reload is due, but the file has no time to read, so the cached value
  // survives.
  EXPECT_EQ(lock_settings(state)->mirror, "cache");
  write_settings(R"({"mirror":"file"})", 1000000);
  EXPECT_EQ(lock_settings(state)->mirror, "file");
}

TEST(DerivedValues, MemoryLimitAndCompileTimeout) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct MemoryCase {
    std::optional<uint64_t> mb;
    uint64_t bytes;
  };
  // 512 MiB is 512 * 1048576 = 536870912 bytes. kMax >> 20 is 2^44 - 1, whose product with 2^20
  // still fits; one more would be exactly 2^64 and wrap to 0, so it must saturate.
  const MemoryCase memory[] = {
      {std::nullopt, 4294967296u},
      {512, 536870912u},
      {0, 536870912u},    // below the settings' minimum: raised to it, never a cap of nothing
      {100, 536870912u},
      {kMax >> 20, (kMax >> 20) << 20},  // the largest that fits
      {(kMax >> 20) + 1, kMax},          // saturates instead of wrapping
      {kMax, kMax},
  };
  for (const MemoryCase& c : memory) {
    AppState state;
    state.settings_path = "/nonexistent/settings.json";  // no file: the cache is used as is
    state.settings.memory_mb = c.mb;
    EXPECT_EQ(memory_limit(state), c.bytes) << c.mb.value_or(0);
  }

  struct TimeoutCase {
    std::optional<uint64_t> secs;
    std::chrono::seconds timeout;
  };
  // A year is 365 * 24 * 3600 = 31536000 seconds, so that value passes unchanged and the next one
  // is cut. Ten billion seconds are 10^19 nanoseconds, more than a signed 64-bit count can hold
  // (about 9.2 * 10^18).
  const TimeoutCase timeouts[] = {
      {std::nullopt, std::chrono::seconds(77)},
      {30, std::chrono::seconds(30)},
      {0, std::chrono::seconds(10)},  // below the settings' minimum: raised to it
      {31536000, std::chrono::seconds(31536000)},
      {31536001, kLongestCompileTimeout},
      {10000000000ULL, kLongestCompileTimeout},  // would overflow a nanosecond deadline
      {kMax, kLongestCompileTimeout},
  };
  for (const TimeoutCase& c : timeouts) {
    AppState state;
    state.settings_path = "/nonexistent/settings.json";
    // 77 matches neither bound nor another row, so seeing it proves that the fallback was used.
    state.default_timeout = std::chrono::seconds(77);
    state.settings.timeout_secs = c.secs;
    EXPECT_EQ(compile_timeout(state), c.timeout) << c.secs.value_or(0);
  }
}

TEST(TexChoiceJson, ReadAndWrite) {
  struct Case {
    nlohmann::json value;
    bool ok;
    std::optional<TexChoice> result;
  };
  const Case cases[] = {
      {nullptr, true, std::nullopt},
      {"auto", true, TexChoice::auto_},
      {"own", true, TexChoice::own},
      {"bundled", true, TexChoice::bundled},
      {"Auto", false, TexChoice::bundled},
      {"", false, TexChoice::bundled},
      {1, false, TexChoice::bundled},
      {nlohmann::json::array({"own"}), false, TexChoice::bundled},
  };
  for (const Case& c : cases) {
    // Starting from a set value lets the null row show that it clears the result, and the refused
    // rows that they do not touch it.
    std::optional<TexChoice> out = TexChoice::bundled;  // untouched on failure
    EXPECT_EQ(read_tex_choice(c.value, out), c.ok) << c.value;
    EXPECT_EQ(out, c.result) << c.value;
  }
  nlohmann::json sorted = nlohmann::json::object();
  write_tex_choice_value(sorted, "tex", TexChoice::own);
  EXPECT_EQ(sorted.dump(), R"({"tex":"own"})");
  // The key "z" is there first on purpose: a sorted object would put "tex" before it, while the
  // ordered one must append.
  nlohmann::ordered_json ordered = {{"z", 1}};
  write_tex_choice(ordered, "tex", TexChoice::auto_);
  EXPECT_EQ(ordered.dump(), R"({"z":1,"tex":"auto"})");
}

}  // namespace
}  // namespace quor
