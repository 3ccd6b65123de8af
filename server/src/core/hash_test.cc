#include "core/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// Expected digits come from an independent SipHash-1-3 (CPython 3.11's bytes hash with
// PYTHONHASHSEED=0, which uses zero keys) fed with the bytes each function is defined to hash.
TEST(HashStrHex, Vectors) {
  struct Case {
    std::string text;
    const char* hex;
  };
  const Case cases[] = {
      {"abc", "ef09e0f4895a251d"},
      {"", "30406ea523c53def"},
      {"论文", "f14e0241d84a8d4c"},
      {"xxxxxxx", "c92d713e518f1df2"},   // with the 0xFF byte: exactly one block
      {"xxxxxxxx", "92f145e7177d034f"},  // one block and one byte
      {"0123456789abcdef", "3cdd3ee8e7c8d0cb"},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_str_hex(c.text), c.hex) << c.text;
}

TEST(HashPathHex, ComponentsAndTheirByteCount) {
  struct Case {
    const char* path;
    const char* hex;
  };
  const Case cases[] = {
      {"/a/b", "09382bc500fe77cc"},
      {"/a/./b/", "09382bc500fe77cc"},
      {"/a//b", "09382bc500fe77cc"},
      {"/a/b/.", "09382bc500fe77cc"},
      {"/./a/b", "09382bc500fe77cc"},
      {"a/b", "09382bc500fe77cc"},  // separators are not fed, so a relative twin hashes alike
      {"./a", "ed58ae6e4d272544"},  // a leading "." is a component of its own
      {"", "bd60acb658c79e45"},
      {"/", "bd60acb658c79e45"},
      {"/home/u/论文 x", "8433a30da18a7593"},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_path_hex(c.path), c.hex) << c.path;
  // Hidden names and ".." are real components.
  EXPECT_NE(hash_path_hex("/a/.b"), hash_path_hex("/a/b"));
  EXPECT_NE(hash_path_hex("/a/.."), hash_path_hex("/a"));
  // Separators are not fed: "/ab" and "/a/b" feed the same bytes and count and share a name,
  // exactly as the names already on disk were made.
  EXPECT_EQ(hash_path_hex("/ab"), hash_path_hex("/a/b"));
}

class MtimeMsTest : public ::testing::Test {
 protected:
  fs::path file_with_time(const char* name, time_t sec, long nsec) {
    fs::path p = dir.path / name;
    std::ofstream(p) << "x";
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  }

  quor_test::TempDir dir;
};

TEST_F(MtimeMsTest, MillisecondsRoundedDown) {
  EXPECT_EQ(mtime_ms(file_with_time("a", 1700000000, 987654321)), 1700000000987u);
  EXPECT_EQ(mtime_ms(file_with_time("b", 0, 999999)), 0u);
  EXPECT_EQ(mtime_ms(file_with_time("c", -5, 0)), std::nullopt);  // before the epoch
  EXPECT_EQ(mtime_ms(dir.path / "missing"), std::nullopt);
  fs::create_symlink(dir.path / "a", dir.path / "link");
  EXPECT_EQ(mtime_ms(dir.path / "link"), 1700000000987u);  // the target's time
  fs::create_symlink(dir.path / "gone", dir.path / "dangling");
  EXPECT_EQ(mtime_ms(dir.path / "dangling"), std::nullopt);
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quor
