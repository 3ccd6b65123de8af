#include "library/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "made_archives.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::made_archives;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// Every path below `root`, relative, with a trailing "@" for a symbolic link.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(item.path(), root).string();
    out.insert(fs::is_symlink(item.symlink_status()) ? rel + "@" : rel);
  }
  return out;
}

// Unpacks one archive into "stage" inside a folder of its own, so that anything written
// outside the staging folder shows up beside it.
struct Unpack {
  TempDir dir;
  fs::path stage = dir.path / "stage";
  Status status = Ok{};
  Unpack(const std::string& archive, const UnpackLimits& limits = kImportLimits) {
    fs::create_directory(stage);
    std::string bytes = read_text(made_archives() / archive);
    EXPECT_FALSE(bytes.empty()) << archive;
    status = unpack_archive(bytes, stage, limits);
  }
  std::string code() const { return status.ok() ? "" : status.fail().code; }
  bool nothing_outside() const {
    for (const std::string& path : tree_of(dir.path)) {
      if (path != "stage" && !path.starts_with("stage/")) return false;
    }
    return true;
  }
};

TEST(UnpackArchive, ArchivesOfTheRealTools) {
  struct Case {
    std::string archive;
    std::set<std::string> tree;
  } cases[] = {
      {"zip.zip", {"paper", "paper/main.tex", "paper/sections", "paper/sections/intro.tex"}},
      {"tgz.tar.gz", {"paper", "paper/main.tex", "paper/sections", "paper/sections/intro.tex"}},
      {"plain.tar", {"main.tex", "sections", "sections/intro.tex"}},
      {"single.tex.gz", {"main.tex"}},
      {"backslash.zip", {"paper", "paper/main.tex", "paper/sections", "paper/sections/intro.tex"}},
      {"macos.zip", {"paper", "paper/main.tex", "paper/sections", "paper/sections/intro.tex"}},
      // bsdtar stores the link; it is gone after unpacking.
      {"symlink.tar.gz", {"main.tex", "sections", "sections/intro.tex"}},
  };
  for (const Case& c : cases) {
    Unpack u(c.archive);
    ASSERT_TRUE(u.status.ok()) << c.archive << " " << u.status.fail().message;
    EXPECT_EQ(tree_of(u.stage), c.tree) << c.archive;
  }
  Unpack macos("macos.zip");
  EXPECT_EQ(archive_root(macos.stage), macos.stage / "paper");
  EXPECT_EQ(read_text(macos.stage / "paper/main.tex"),
            read_text(Unpack("zip.zip").stage / "paper/main.tex"));
  for (std::string archive : {"gnu-long.tar", "pax-long.tar.gz"}) {
    Unpack u(archive);
    ASSERT_TRUE(u.status.ok()) << archive;
    EXPECT_EQ(read_text(u.stage / (std::string(60, 'd') + "/" + std::string(80, 'n') + ".tex")),
              "long\n")
        << archive;
  }
}

TEST(UnpackArchive, HostileArchivesStayInsideTheStagingFolder) {
  struct Case {
    std::string archive;
    std::string code;
    std::set<std::string> tree;  // checked on success
  } cases[] = {
      {"slip.zip",
       "",
       // C:\win\back.tex is a Windows path: skipped, while C:/drive.tex loses its drive.
       {"abs", "abs/top.tex", "drive.tex", "a", "a/kept.tex", "main.tex"}},
      // The link entry is never created, so the file under its name lands in a real folder.
      {"symlink.zip", "", {"link", "link/pwned.tex", "main.tex"}},
      {"links.tar", "", {"link", "link/pwned.tex", "abs.tex", "main.tex"}},
      {"same-twice.zip", "", {"main.tex"}},
      {"case.zip", "import.caseClash", {}},
      {"nfd.zip", "import.caseClash", {}},
      {"case.tar.gz", "import.caseClash", {}},
      {"many-10001.zip", "import.tooMany", {}},
      {"declared.zip", "import.tooBig", {}},
      {"truncated.zip", "import.notZip", {}},
      {"corrupt.zip", "import.unzipFailed", {}},
      {"encrypted.zip", "import.unzipFailed", {}},
      // main.tex unpacks as evil.sty, behind decoy end records in the comment; a comment that
      // holds a second central directory; ordinary comments.
      {"decoy-end.zip", "import.unzipFailed", {}},
      {"decoy-empty-end.zip", "import.unzipFailed", {}},
      {"second-directory.zip", "import.unzipFailed", {}},
      {"comment.zip", "", {"main.tex", "sections", "sections/intro.tex"}},
      {"comment-signature.zip", "", {"main.tex", "sections", "sections/intro.tex"}},
      {"truncated.tar.gz", "import.unpackFailed", {}},
      {"pdf.gz", "import.pdfOnly", {}},
      {"notes.txt", "import.notArchive", {}},
  };
  for (const Case& c : cases) {
    Unpack u(c.archive);
    EXPECT_EQ(u.code(), c.code) << c.archive;
    if (c.code.empty()) {
      EXPECT_EQ(tree_of(u.stage), c.tree) << c.archive;
    }
    EXPECT_TRUE(u.nothing_outside()) << c.archive;
  }
  Unpack clash("case.zip");
  EXPECT_EQ(clash.status.fail().params, (json{{"a", "Main.tex"}, {"b", "main.tex"}}));
  EXPECT_EQ(clash.status.fail().message,
            "压缩包里 Main.tex 和 main.tex 只差大小写，解出来会互相覆盖");
  Unpack many("many-10001.zip");
  EXPECT_EQ(many.status.fail().params, (json{{"count", 10001}, {"max", 10000}}));
  EXPECT_EQ(many.status.fail().message, "10001 个文件，超过上限 10000");
  // Declared sizes are refused before anything is written.
  Unpack declared("declared.zip");
  EXPECT_EQ(declared.status.fail().params, (json{{"max", 500}, {"mb", 600}}));
  EXPECT_TRUE(tree_of(declared.stage).empty());
}

// Names as the archive holds them: not UTF-8 reads as code page 437 (also under a UTF-8 flag
// the name does not deserve, which libzip alone refuses), and a NUL makes a name unsafe instead
// of turning into a blank.
TEST(UnpackArchive, RawZipNames) {
  struct Case {
    std::string archive;
    std::set<std::string> tree;
  } cases[] = {
      {"cp437.zip", {"caf\u00e9.tex", "r\u00e9sum\u00e9.tex", "main.tex"}},
      {"false-utf8.zip", {"r\u0398sum\u0398.tex", "\u00e9t\u00e9.tex", "main.tex"}},
      {"nul.zip", {"main.tex"}},
  };
  for (const Case& c : cases) {
    Unpack u(c.archive);
    ASSERT_TRUE(u.status.ok()) << c.archive << " " << u.status.fail().message;
    EXPECT_EQ(tree_of(u.stage), c.tree) << c.archive;
    EXPECT_TRUE(u.nothing_outside()) << c.archive;
  }
  EXPECT_EQ(read_text(Unpack("false-utf8.zip").stage / "r\u0398sum\u0398.tex"), "a");
}

TEST(UnpackArchive, EntryLimitIsInclusive) {
  Unpack u("many-10000.zip");
  EXPECT_TRUE(u.status.ok());
  EXPECT_EQ(tree_of(u.stage).size(), 10000u);
}

TEST(UnpackArchive, BombsStopAtTheByteLimit) {
  // Each holds 20 MiB or more of zeros in a few tens of KB; the ZIP's entries declare 100 bytes.
  UnpackLimits small{8u << 20, 10000};
  for (std::string archive : {"bomb.zip", "bomb.tar.gz", "zeros.gz"}) {
    Unpack u(archive, small);
    EXPECT_EQ(u.code(), "import.tooBig") << archive;
    uintmax_t written = 0;
    for (const auto& item : fs::recursive_directory_iterator(u.stage)) {
      if (item.is_regular_file()) written += item.file_size();
    }
    EXPECT_LE(written, small.max_bytes + 1) << archive;
  }
  // With the import limits the ZIP bomb is stopped one byte past 500 MiB.
  Unpack full("bomb.zip");
  EXPECT_EQ(full.code(), "import.tooBig");
  EXPECT_EQ(full.status.fail().params, (json{{"max", 500}, {"mb", 500}}));
}

TEST(UnpackArchive, ZipThatLostItsSignatureGoesToTheTarReader) {
  TempDir dir;
  std::string bytes = read_text(made_archives() / "zip.zip").substr(2);
  Status status = unpack_archive(bytes, dir.path);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.fail().code, "import.notArchive");
}

TEST(CleanUnpacked, RemovesLinksAndMacLitter) {
  TempDir dir;
  write_text(dir.path / "a/main.tex", "x");
  write_text(dir.path / "a/.DS_Store", "x");
  write_text(dir.path / "a/b/.DS_Store/inner/file", "x");  // a folder with content
  write_text(dir.path / "__MACOSX/a/._main.tex", "x");
  write_text(dir.path / "a/__MACOSX", "a file of that name stays");
  // AppleDouble files begin with 00 05 16 07; other "._" names are the user's.
  write_text(dir.path / "a/._main.tex", std::string("\0\5\26\7\0\2\0\0Mac OS X", 16));
  write_text(dir.path / "a/b/._b", std::string("\0\5\26\7", 4));
  write_text(dir.path / "a/._mine.tex", "\\input{x}");
  write_text(dir.path / "a/._short", std::string("\0\5\26", 3));
  write_text(dir.path / "a/._folder/inner", std::string("\0\5\26\7", 4));
  fs::create_symlink("/etc", dir.path / "a/b/etc");
  fs::create_symlink("nowhere", dir.path / "dangling");
  EXPECT_FALSE(clean_unpacked(dir.path));
  EXPECT_EQ(tree_of(dir.path),
            (std::set<std::string>{"a", "a/main.tex", "a/b", "a/__MACOSX", "a/._mine.tex",
                                   "a/._short", "a/._folder", "a/._folder/inner"}));
  EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST(ArchiveRoot, SingleRealFolderOnly) {
  TempDir dir;
  EXPECT_EQ(archive_root(dir.path), dir.path);
  fs::create_directory(dir.path / "paper");
  EXPECT_EQ(archive_root(dir.path), dir.path / "paper");
  write_text(dir.path / "main.tex", "");
  EXPECT_EQ(archive_root(dir.path), dir.path);
  TempDir linked;
  fs::create_directory_symlink(dir.path, linked.path / "link");
  EXPECT_EQ(archive_root(linked.path), linked.path);
  EXPECT_EQ(archive_root(dir.path / "missing"), dir.path / "missing");
  // Every level that holds one folder and nothing else is stripped.
  TempDir nested;
  write_text(nested.path / "outer/thesis/inner/main.tex", "");
  write_text(nested.path / "outer/thesis/inner/b/c.tex", "");
  EXPECT_EQ(archive_root(nested.path), nested.path / "outer/thesis/inner");
  write_text(nested.path / "outer/thesis/readme.txt", "");
  EXPECT_EQ(archive_root(nested.path), nested.path / "outer/thesis");
}

TEST(HasTexDeep, FindsLowerCaseTexAtAnyDepth) {
  TempDir dir;
  write_text(dir.path / "A.TEX", "");
  write_text(dir.path / ".tex", "");
  write_text(dir.path / "x.tex.bak", "");
  fs::create_directories(dir.path / "folder.tex");
  EXPECT_FALSE(has_tex_deep(dir.path));
  TempDir outside;
  write_text(outside.path / "a.tex", "");
  fs::create_directory_symlink(outside.path, dir.path / "link");
  EXPECT_FALSE(has_tex_deep(dir.path));
  write_text(dir.path / "1/2/3/4/5/a.tex", "");
  EXPECT_TRUE(has_tex_deep(dir.path));
}

// Every kind of work draws from the budget: entries towards the entry limit, content towards the
// byte limit, and the rest (map chunks a block each, folders 4 KiB each, records by their bytes)
// towards the work allowance, so that it never takes from the content limit; a draw that would
// pass a limit fails with the limit's code, counting what it asked for, and draws nothing. A
// refusal for work names the allowance, never a size of content.
TEST(UnpackBudget, ContentAndWorkDrawFromLimitsOfTheirOwn) {
  using Work = UnpackBudget::Work;
  UnpackBudget budget({.max_bytes = 3 << 20, .max_entries = 2, .max_work = 1 << 20});
  EXPECT_TRUE(budget.draw(Work::kEntry).ok());
  EXPECT_TRUE(budget.draw(Work::kEntry).ok());
  Status third = budget.draw(Work::kEntry);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.fail().code, "import.tooMany");
  EXPECT_EQ(third.fail().params, (json{{"count", 3}, {"max", 2}}));
  EXPECT_TRUE(budget.draw(Work::kChunk, 1024).ok());    // 512 KiB
  EXPECT_TRUE(budget.draw(Work::kFolder, 127).ok());    // 508 KiB
  EXPECT_TRUE(budget.draw(Work::kRecord, 4096).ok());   // the last 4 KiB
  EXPECT_EQ(budget.work(), uint64_t{1} << 20);
  EXPECT_TRUE(budget.draw(Work::kBytes, 3 << 20).ok());  // the content limit is whole
  EXPECT_EQ(budget.bytes(), uint64_t{3} << 20);
  Status over = budget.draw(Work::kBytes, 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.fail().code, "import.tooBig");
  EXPECT_EQ(over.fail().params, (json{{"max", 3}, {"mb", 3}}));
  Status work = budget.draw(Work::kFolder);
  ASSERT_FALSE(work.ok());
  EXPECT_EQ(work.fail().code, "import.tooBig");
  EXPECT_EQ(work.fail().params, (json{{"limit", "work"}, {"max", 1}}));
  EXPECT_EQ(work.fail().message, "文件夹、文件名和记录超过上限 1 MB（不含文件内容）");
  EXPECT_EQ(budget.work(), uint64_t{1} << 20);
  EXPECT_FALSE(budget.draw(Work::kBytes, UINT64_MAX).ok());
  EXPECT_FALSE(budget.draw(Work::kChunk, UINT64_MAX).ok());
  EXPECT_FALSE(budget.draw(Work::kRecord, UINT64_MAX).ok());
  // Without an allowance of its own, 64 MiB goes with every 10,000 entries or part of them.
  EXPECT_EQ(work_allowance(10000), uint64_t{64} << 20);
  EXPECT_EQ(work_allowance(1), uint64_t{64} << 20);
  EXPECT_EQ(work_allowance(100000), uint64_t{640} << 20);
}

// The depth limit counts the levels below the folder that archive_root leaves, outside folders
// the caller leaves out, and refuses at the first entry that is certainly too deep: never an
// archive whose levels above its content are taken away after the unpacking.
TEST(DepthCheck, RefusesTheFirstEntryTooDeepBelowTheArchiveRoot) {
  struct Case {
    std::vector<std::string> entries;  // a trailing "/" for a folder
    int refused;                       // the entry refused, or -1
  } cases[] = {
      {{"a/b/c/d/main.tex"}, -1},
      {{"a/b/c/d/"}, -1},
      {{"main.tex", "a/b/c/x.tex"}, 1},
      {{"a/b/c/x.tex", "main.tex"}, 1},
      {{"a/b/x.tex", "main.tex"}, -1},
      {{"p/main.tex", "p/a/b/x.tex"}, -1},
      {{"p/main.tex", "p/a/b/c/x.tex"}, 1},
      {{"p/a/b/c/x.tex", "__MACOSX/p/._x.tex"}, -1},
      {{"._top", "a/b/c/d/x.tex"}, -1},
      {{"p/.DS_Store", "p/a/b/c/x.tex"}, -1},
      {{"p/a/.git/b/c/d/e/", "p/main.tex"}, -1},
      {{"p/a/b/c/", "p/z/"}, 1},
      {{"x/a/b/c/f", "y/a/b/c/f", "x/main.tex"}, 1},
      {{"a/", "a/b/", "a/b/c/", "z.tex"}, 3},
  };
  UnpackLimits limits{.max_bytes = 1, .max_entries = 1, .max_depth = 2};
  limits.depth_skips = [](std::string_view folder) { return folder.starts_with('.'); };
  limits.too_deep = [] { return new_fail("test.tooDeep", "too deep"); };
  for (const Case& c : cases) {
    DepthCheck depth(limits);
    int refused = -1;
    for (size_t i = 0; i < c.entries.size() && refused < 0; ++i) {
      const std::string& path = c.entries[i];
      std::vector<std::string> parts;
      for (size_t start = 0; start < path.size();) {
        size_t slash = std::min(path.find('/', start), path.size());
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
      }
      Status checked = depth.check(parts, path.ends_with('/'));
      if (!checked) {
        EXPECT_EQ(checked.fail().code, "test.tooDeep");
        refused = static_cast<int>(i);
      }
    }
    EXPECT_EQ(refused, c.refused) << ::testing::PrintToString(c.entries);
  }
}

// Decoy end records, each pointing at a directory of empty records that fails at its last, and
// central records of 16,383 empty extra fields each: the reading here reads each directory once
// and libzip is shown only the end record chosen and one field for the fields nothing reads, so
// each archive costs directory records, and bytes that libzip reads, in proportion to its bytes,
// and libzip parses a field or two for each entry; it unpacks. Before, libzip read every decoy's
// directory again for each end record (the smallest of them took 6 s), and parsed 16,383
// fields of each record.
TEST(UnpackArchive, DecoyEndRecordsAndEmptyExtraFieldsCostTheirBytes) {
  for (std::string archive : {"decoy-1000-1489.zip", "decoy-1000-2977.zip", "decoy-10000-2977.zip",
                              "decoy-65535-2977.zip", "extra-fields-300.zip"}) {
    TempDir dir;
    std::string bytes = read_text(made_archives() / archive);
    UnpackCounts counts;
    Status status = unpack_archive(bytes, dir.path, kImportLimits, &counts);
    ASSERT_TRUE(status.ok()) << archive << " " << status.fail().message;
    EXPECT_EQ(read_text(dir.path / "main.tex"),
              read_text(made_archives() / "src/decoy/main.tex"))
        << archive;
    const uint64_t entries = std::distance(fs::directory_iterator(dir.path), {});
    EXPECT_LE(counts.directory_records, 2 * bytes.size() / 46) << archive;
    EXPECT_LE(counts.libzip_bytes, 2 * bytes.size() + (uint64_t{128} << 10)) << archive;
    EXPECT_LE(counts.libzip_fields, entries) << archive;
  }
}

// Content of exactly the import limit unpacks: a ZIP whose one entry holds 524,288,000 bytes.
TEST(UnpackArchive, ContentOfExactlyTheLimitUnpacks) {
  Unpack u("limit-exact.zip");
  EXPECT_TRUE(u.status.ok()) << u.status.fail().message;
  EXPECT_EQ(fs::file_size(u.stage / "main.tex"), 524288000u);
}

// The paths are written as the readers write them, so that the first of two that clash is found
// again in the tree for the message: also through folders whose names differ in case only.
TEST(CaseClash, ComposedAndDecomposedNamesCollide) {
  TempDir dir;
  UnpackTree tree(dir.path);
  CaseSeen seen;
  auto check = [&](std::string_view rel) {
    Status status = seen.check(rel, tree);
    if (status.ok()) {
      std::vector<std::string> parts;
      for (size_t start = 0; start <= rel.size();) {
        size_t slash = std::min(rel.find('/', start), rel.size());
        parts.emplace_back(rel.substr(start, slash - start));
        start = slash + 1;
      }
      std::error_code ec;
      int fd = tree.create_file(parts, ec);
      EXPECT_GE(fd, 0) << rel << " " << ec.message();
      if (fd >= 0) ::close(fd);
    }
    return status;
  };
  EXPECT_TRUE(check("R\xC3\xA9sum\xC3\xA9.tex").ok());  // composed é
  EXPECT_TRUE(check("R\xC3\xA9sum\xC3\xA9.tex").ok());
  EXPECT_TRUE(check("other/\xC3\x89.tex").ok());
  Status twin = check("re\xCC\x81sume\xCC\x81.tex");  // e + combining acute
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.fail().params["a"], "R\xC3\xA9sum\xC3\xA9.tex");
  EXPECT_EQ(twin.fail().params["b"], "re\xCC\x81sume\xCC\x81.tex");
  EXPECT_FALSE(check("OTHER/\xC3\xA9.tex").ok());
  EXPECT_TRUE(check("other/e.tex").ok());
  // Two folders of one folded name: the first path is the one in the folder "A".
  EXPECT_TRUE(check("A/x.tex").ok());
  EXPECT_TRUE(check("a/y.tex").ok());
  Status folded = check("a/X.TEX");
  ASSERT_FALSE(folded.ok());
  EXPECT_EQ(folded.fail().params, (json{{"a", "A/x.tex"}, {"b", "a/X.TEX"}}));
}

}  // namespace
}  // namespace quor
