/*
 * Exercises snapshot_file, list_versions and read_version on real folders in a temporary directory
 * and with the system clock. Where a test needs a version of a certain age, plant writes the file
 * itself under a chosen id, since the id is the storing time, and snapshot_file then treats it as
 * an earlier version. Results are read back through list_versions and read_version, so storing,
 * order and reading are checked against each other.
 */
#include "library/history.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "core/hash.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;

// A project's history folder as the service keeps it: a folder of the history folder, which is
// made private (the test's temporary folder is its parent).
struct ProjectHistory {
  // Must stay above path, whose initialiser reads top.path: members are initialised in declaration
  // order.
  TempDir top;
  fs::path path = top.path / "history" / "0123456789abcdef";
};

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Plants a version file directly, as an earlier run would have left it.
void plant(const fs::path& history, std::string_view rel, uint64_t id, std::string_view text) {
  fs::path dir = version_dir(history, rel);
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the text is written out in
  // full before a test reads it.
  std::ofstream(dir / (std::to_string(id) + ".txt")) << text;
}

std::string read(const fs::path& history, std::string_view rel, uint64_t id) {
  std::string text;
  EXPECT_FALSE(read_version(history, rel, id, text));
  return text;
}

TEST(History, FirstStoreCreatesFolderWithPathFile) {
  ProjectHistory h;
  auto id = snapshot_file(h.path, "chapters/a.tex", "one", false);
  ASSERT_TRUE(id);
  fs::path dir = h.path / hash_str_hex("chapters/a.tex");
  EXPECT_EQ(version_dir(h.path, "chapters/a.tex"), dir);
  EXPECT_EQ(quor_test::read_text(dir / "path"), "chapters/a.tex");
  auto versions = list_versions(h.path, "chapters/a.tex");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(versions[0].id, *id);
  EXPECT_EQ(versions[0].size, 3u);
  EXPECT_EQ(read(h.path, "chapters/a.tex", *id), "one");
  // The same name in another folder has its own history.
  EXPECT_TRUE(list_versions(h.path, "other/a.tex").empty());
}

TEST(History, ThrottleAndSameTextRules) {
  ProjectHistory h;
  ASSERT_TRUE(snapshot_file(h.path, "a.tex", "v1", false));
  EXPECT_FALSE(snapshot_file(h.path, "a.tex", "v2", false)) << "within five minutes";
  // Force lifts only the five-minute rule; text equal to the newest version is refused either way.
  EXPECT_FALSE(snapshot_file(h.path, "a.tex", "v1", true)) << "same text, even forced";
  auto forced = snapshot_file(h.path, "a.tex", "v2", true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(list_versions(h.path, "a.tex").size(), 2u);

  // A newest version older than five minutes lets an unforced store through.
  ProjectHistory old;
  // Five minutes are 300000 ms, so this version is one millisecond past the limit when planted.
  plant(old.path, "a.tex", now_ms() - 300001, "before");
  EXPECT_TRUE(snapshot_file(old.path, "a.tex", "after", false));
  EXPECT_FALSE(snapshot_file(old.path, "a.tex", "after", false));
}

TEST(History, SizeLimitIsFourMiB) {
  ProjectHistory h;
  // 4 × 1024 × 1024 bytes: a text of exactly the limit is stored, and the one byte added below is
  // too much.
  std::string text(4194304, 'x');
  EXPECT_TRUE(snapshot_file(h.path, "big.tex", text, true));
  text += 'y';
  EXPECT_FALSE(snapshot_file(h.path, "big2.tex", text, true));
  // A refusal for size comes before the file's folder is made.
  EXPECT_FALSE(fs::exists(version_dir(h.path, "big2.tex")));
}

TEST(History, IdStaysAboveNewestWhenTheClockWentBack) {
  ProjectHistory h;
  uint64_t future = now_ms() + 3600000;
  plant(h.path, "a.tex", future, "from the future");
  auto id = snapshot_file(h.path, "a.tex", "now", true);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, future + 1);
}

TEST(History, KeepsTheHundredNewest) {
  ProjectHistory h;
  // 10000 seconds back, so even the newest planted version, base + 99, is over five minutes old
  // and the unforced store below goes through.
  uint64_t base = now_ms() - 10000000;
  for (uint64_t i = 0; i < 100; ++i) plant(h.path, "a.tex", base + i, "v" + std::to_string(i));
  auto id = snapshot_file(h.path, "a.tex", "new", false);
  ASSERT_TRUE(id);
  auto versions = list_versions(h.path, "a.tex");
  ASSERT_EQ(versions.size(), 100u);
  EXPECT_EQ(versions.front().id, *id);
  EXPECT_EQ(versions[1].id, base + 99);
  EXPECT_EQ(versions.back().id, base + 1);  // only the oldest went
}

TEST(History, ListingSkipsStrayNames) {
  ProjectHistory h;
  fs::path dir = version_dir(h.path, "a.tex");
  fs::create_directories(dir);
  // Only two of these count: 007 reads as 7 and +5 as 5. The twenty nines exceed the largest
  // uint64_t, about 1.8e19.
  for (const char* name : {"notes.txt", "007.txt", "+5.txt", "12.tmp", ".txt", "1a.txt",
                           "99999999999999999999.txt", "path"}) {
    std::ofstream(dir / name) << "xy";
  }
  auto versions = list_versions(h.path, "a.tex");
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0].id, 7u);
  EXPECT_EQ(versions[0].size, 2u);
  EXPECT_EQ(versions[1].id, 5u);
}

TEST(History, ReadVersionRefusesInvalidUtf8) {
  ProjectHistory h;
  // The byte 0xFF occurs nowhere in valid UTF-8.
  plant(h.path, "a.tex", 42, "bad \xFF");
  std::string text;
  EXPECT_EQ(read_version(h.path, "a.tex", 42, text), std::errc::illegal_byte_sequence);
  EXPECT_EQ(read_version(h.path, "a.tex", 43, text), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace quor
