// Seeding an output folder: which files of an earlier build are kept, and that links, FIFOs,
// oversized files and files already in the destination are never followed, waited on or replaced.
#include "compile/seed.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

// Fills one source folder with kept, dropped and hostile items, seeds once, then checks each name
// on disk and the returned count.
TEST(SeedOutputFolder, KeepsStateFilesOnlyAndNeverFollowsALink) {
  TempDir dir;
  fs::path from = dir.path / "j1";
  fs::path to = dir.path / "j2";
  fs::create_directories(to);
  write_text(dir.path / "secret.txt", "outside");
  // The first glossary repeats built-in extensions. The second declares slg, sls and slo, which
  // the built-in list lacks, so main.slo and main.sls are kept only if this file is read before
  // copying starts.
  write_text(from / "main.aux",
             "\\relax\n\\@newglossary{main}{glg}{gls}{glo}\n\\@newglossary{sym}{slg}{sls}{slo}\n");
  // (file, kept)
  const std::vector<std::pair<std::string, bool>> files = {
      {"main.quor-tools", true}, {"main.bbl", true},      {"main.bcf", true},
      {"main.run.xml", true},    {"main.blg", true},      {"main.idx", true},
      {"main.ind", true},        {"main.ilg", true},      {"main.glo", true},
      {"main.gls", true},        {"main.slo", true},      {"main.sls", true},
      {"main.acn", true},        {"main.nlo", true},      {"main.toc", true},
      {"main.lof", true},        {"main.lot", true},      {"main.out", true},
      {"main.nav", true},        {"main.snm", true},      {"main.vrb", true},
      {"main.pdf", false},       {"main.log", false},     {"main.synctex.gz", false},
      {"main.synctex", false},   {"main.fls", false},     {"main.xdv", false},
      {"chapters/intro.aux", true}, {"chapters/intro.toc", false}, {"notes.txt", false}};
  // The text after the first dot is compared whole: "run.xml" is listed, "synctex.gz" is not.
  // Below the top folder only "aux" counts, which drops chapters/intro.toc.
  for (const auto& [name, kept] : files) write_text(from / name, "content of " + name);
  // The name has a kept extension, so only its being a link can exclude it.
  fs::create_symlink(dir.path / "secret.txt", from / "link.aux");
  // Points at the parent of both folders: following it would walk back into j1 and j2.
  fs::create_symlink(dir.path, from / "linked-folder");
  // No writer ever opens this FIFO, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((from / "pipe.bbl").c_str(), 0644), 0);
  // A file already in the destination stays as it is.
  write_text(to / "main.lot", "mine");

  size_t copied = seed_output_folder(from, to);

  for (const auto& [name, kept] : files) {
    if (name == "main.lot") continue;
    EXPECT_EQ(fs::exists(to / name), kept) << name;
    if (kept) {
      EXPECT_EQ(read_text(to / name), "content of " + name) << name;
    }
  }
  EXPECT_EQ(read_text(to / "main.aux"), read_text(from / "main.aux"));
  EXPECT_EQ(read_text(to / "main.lot"), "mine");
  // symlink_status examines the item itself; exists() on the plain path would report on a link's
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "link.aux")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "linked-folder")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "pipe.bbl")));
  EXPECT_EQ(read_text(dir.path / "secret.txt"), "outside");
  size_t expected = 1;  // main.aux
  // 22 table entries are kept; main.lot is not counted because its exclusive create fails, so with
  // main.aux the total is again 22.
  for (const auto& [name, kept] : files) expected += kept && name != "main.lot";
  EXPECT_EQ(copied, expected);
}

TEST(SeedOutputFolder, LeavesOutFilesOverTheCapAndMissingFolders) {
  TempDir dir;
  fs::path from = dir.path / "j1";
  fs::path to = dir.path / "j2";
  fs::create_directories(from);
  fs::create_directories(to);
  {
    std::FILE* big = std::fopen((from / "main.bbl").c_str(), "w");
    ASSERT_NE(big, nullptr);
    // Sets the length without writing data. One byte over is the smallest size refused, since a
    // file of exactly the cap is still copied.
    ASSERT_EQ(::ftruncate(::fileno(big), static_cast<off_t>(kSeedFileCap + 1)), 0);
    std::fclose(big);
  }
  write_text(from / "main.aux", "\\relax\n");
  EXPECT_EQ(seed_output_folder(from, to), 1u);
  EXPECT_FALSE(fs::exists(to / "main.bbl"));
  EXPECT_EQ(seed_output_folder(dir.path / "gone", to), 0u);
  EXPECT_EQ(seed_output_folder(from, dir.path / "gone"), 0u);
  // A missing destination is reported as 0 copied files and must not be created.
  EXPECT_FALSE(fs::exists(dir.path / "gone"));
}

}  // namespace
}  // namespace quor
