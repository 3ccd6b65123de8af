/*
 * Exercises temporary naming, atomic replacement, whole-file reads and duplicate-key parsing
 * against real files in a temporary folder. Content written through the atomic writers is read
 * back with read_file_bytes, so the two halves are checked against each other. Each write test
 * ends by counting the folder's entries, since a temporary sibling left behind shows up there and
 * nowhere else. One test runs writers and a reader on the same path at once to check that the
 * rename exposes only complete documents.
 */
#include "core/jsonfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using nlohmann::json;
using nlohmann::ordered_json;

// Counts files and folders directly inside the folder, hidden ones included, without descending.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(UniqueTempPath, ReplacesTheExtensionAndNeverRepeats) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    fs::path target;
    std::string_view extension;
    std::string prefix;  // the name up to the counter
  };
  // Only the last extension is replaced, so a.b.json keeps "a.b". A name without an extension, or
  // one whose only dot comes first, has nothing to replace and gets the suffix appended.
  const Case cases[] = {
      {"/d/settings.json", "tmp", "/d/settings.tmp-" + pid + "-"},
      {"/d/queue.json", "json.tmp", "/d/queue.json.tmp-" + pid + "-"},
      {"/d/a.b.json", "tmp", "/d/a.b.tmp-" + pid + "-"},
      {"/d/noext", "tmp", "/d/noext.tmp-" + pid + "-"},
      {"/d/.hidden", "tmp", "/d/.hidden.tmp-" + pid + "-"},
  };
  for (const Case& c : cases) {
    std::string name = unique_temp_path(c.target, c.extension).string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is an assertion because the substr below relies on the prefix being there.
    ASSERT_EQ(name.rfind(c.prefix, 0), 0u) << name;
    std::string counter = name.substr(c.prefix.size());
    EXPECT_FALSE(counter.empty());
    EXPECT_EQ(counter.find_first_not_of("0123456789"), std::string::npos) << name;
  }
  std::set<fs::path> seen;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(unique_temp_path("/d/x.json", "tmp")).second);
}

TEST(WriteJsonAtomic, PrettyBytesAndReplacement) {
  TempDir dir;
  fs::path target = dir.path / "prefs.json";
  // The longer old text would leave its tail after the new JSON if the target were overwritten in
  // place without truncation.
  std::ofstream(target) << "old content that is longer than the new one";
  ordered_json value = {{"b", 1}, {"a", {{"x", nullptr}, {"y", json::array({true, "s"})}}}};
  ASSERT_FALSE(write_json_atomic(target, value));
  EXPECT_EQ(read_file_bytes(target),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": {\n"
            "    \"x\": null,\n"
            "    \"y\": [\n"
            "      true,\n"
            "      \"s\"\n"
            "    ]\n"
            "  }\n"
            "}");
  // Sorted objects keep their sorted order; invalid UTF-8 is replaced rather than failing.
  json sorted = {{"z", "\xff"}, {"a", 0}};
  ASSERT_FALSE(write_json_atomic(target, sorted));
  EXPECT_EQ(read_file_bytes(target), "{\n  \"a\": 0,\n  \"z\": \"\xEF\xBF\xBD\"\n}");
  EXPECT_EQ(entries(dir.path), 1u);
}

TEST(WriteBytesAtomic, ModeAndFailures) {
  TempDir dir;
  fs::path secret = dir.path / "secrets.json";
  // The umask is reduced from the requested mode at creation, so it is pinned here and put back
  // right after the write. 0600 has no bits in common with 022 and must come through unchanged.
  mode_t old_mask = ::umask(022);
  ASSERT_FALSE(write_bytes_atomic(secret, "k", "tmp", 0600));
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Missing folder: the open fails and nothing is created.
  EXPECT_EQ(write_bytes_atomic(dir.path / "missing" / "x.json", "{}"),
            std::errc::no_such_file_or_directory);
  // A folder in the target's place: the rename fails, the folder and its siblings stay as they
  // were, and the temporary file is gone.
  fs::create_directory(dir.path / "taken.json");
  std::ofstream(dir.path / "taken.json" / "inner") << "x";
  EXPECT_TRUE(write_bytes_atomic(dir.path / "taken.json", "{}"));
  EXPECT_TRUE(fs::is_directory(dir.path / "taken.json"));
  EXPECT_EQ(entries(dir.path), 2u);  // secrets.json and taken.json
}

// Many threads replace one file while another keeps reading it: every read sees one complete
// document of one writer, never a mixture or a truncated file.
TEST(WriteJsonAtomic, ConcurrentWritersNeverExposePartialFiles) {
  TempDir dir;
  fs::path target = dir.path / "state.json";
  constexpr int kWriters = 8;
  constexpr int kWrites = 40;
  // Written before any thread starts, so the reader never finds the file missing. Its writer of -1
  // marks the one document allowed to have an item count other than 500.
  ASSERT_FALSE(write_json_atomic(target, json{{"writer", -1}, {"items", json::array()}}));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::optional<std::string> text = read_file_bytes(target);
      // A failed read becomes empty text, which parses as discarded, so it counts as a bad read
      // instead of throwing inside the thread.
      json doc = json::parse(text.value_or(""), nullptr, false);
      bool complete = !doc.is_discarded() && doc.contains("writer") && doc.contains("items") &&
                      (doc["writer"] == -1 || doc["items"].size() == 500);
      if (!complete) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        json doc = {{"writer", w}, {"items", json::array()}};
        // Writer 3 in its round 7 stores "3007" 500 times. The size gives a write many bytes to be
        // caught halfway through.
        for (int k = 0; k < 500; ++k) doc["items"].push_back(std::to_string(w * 1000 + i));
        if (write_json_atomic(target, doc)) ++failures;
      }
    });
  }
  // The writers are joined before the flag is set, so the reader keeps checking until the last
  // replacement is over.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  json last = json::parse(read_file_bytes(target).value_or(""), nullptr, false);
  ASSERT_FALSE(last.is_discarded());
  EXPECT_EQ(last["items"].size(), 500u);
  EXPECT_EQ(entries(dir.path), 1u);  // no temporary file left behind
}

TEST(ParseJsonUniqueKeys, DuplicatesOnlyOfTheNamedTopLevelKeys) {
  constexpr std::array<std::string_view, 2> keys = {"a", "b"};
  struct Case {
    const char* text;
    bool accepted;
  };
  // Acceptance depends on the name and depth of a repeated key, not on its value: equal values and
  // nulls are refused as well. The last rows cover text that the parser itself rejects.
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"b":null,"a":0,"b":null})", false},
      {R"({"other":1,"other":2})", true},   // not a named key
      {R"({"x":{"a":1,"a":2}})", true},     // nested objects are not checked
      {R"([{"a":1,"a":2}])", true},         // nor objects inside a top-level array
      {R"({"A":1,"a":2})", true},           // keys compare with their letter case
      {R"({"a":1}  )", true},
      {R"({"a":1} 1)", false},
      {R"({"a":1,})", false},
      {"", false},
      {"{\"a\":\"\xc3\"}", false},  // cut UTF-8 sequence
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_json_unique_keys(c.text, keys).has_value(), c.accepted) << c.text;
  }
}

TEST(ReadFileBytes, WholeContentOrNone) {
  TempDir dir;
  // Longer than the 65536-byte read buffer, so at least four reads must be joined in order. The
  // zero byte at 123456 checks that the content is carried by length and not cut at a terminator.
  std::string big(200000, 'x');
  big[123456] = '\0';
  std::ofstream(dir.path / "f", std::ios::binary) << big;
  EXPECT_EQ(read_file_bytes(dir.path / "f"), big);
  EXPECT_EQ(read_file_bytes(dir.path / "missing"), std::nullopt);
  // Opening a folder for reading can succeed, so it is the file status check that refuses it.
  EXPECT_EQ(read_file_bytes(dir.path), std::nullopt);
}

}  // namespace
}  // namespace quor
