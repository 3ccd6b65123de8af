#include "library/tar.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "core/runner.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

std::string block_text(const std::array<char, 512>& block) {
  return std::string(block.data(), block.size());
}

// Writes the checksum of a hand-edited header back in the usual form.
void reseal(std::string& header) {
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  header[155] = ' ';
}

// One entry: its header (edited by `edit` when given) and its data padded to 512 bytes.
std::string entry(std::string_view name, std::string_view data, char type = '0',
                  const std::function<void(std::string&)>& edit = nullptr) {
  std::string header = block_text(write_tar_header(name, data.size(), type));
  if (edit) {
    edit(header);
    reseal(header);
  }
  std::string padded(data);
  padded.resize((data.size() + 511) / 512 * 512, '\0');
  return header + padded;
}

const std::string kEnd(1024, '\0');

std::string gzip(std::string_view data) {
  std::string out;
  StringOutput sink(out);
  GzipOutput zipped(sink);
  EXPECT_EQ(zipped.write(data), "");
  EXPECT_EQ(zipped.finish(), "");
  return out;
}

struct Unpacked {
  TempDir dir;
  Status status = Ok{};
  std::string code() const { return status.ok() ? "" : status.fail().code; }
  std::string detail() const {
    return status.ok() ? "" : status.fail().params.value("detail", std::string());
  }
};

std::unique_ptr<Unpacked> unpack(std::string_view bytes, uint64_t max_bytes = 1 << 20,
                                 uint64_t max_entries = 100) {
  auto out = std::make_unique<Unpacked>();
  out->status = read_tar_archive(bytes, out->dir.path, max_bytes, max_entries);
  return out;
}

TEST(TarReader, EndsAndNonArchives) {
  std::string one = entry("a.tex", "hello");
  struct Case {
    const char* what;
    std::string bytes;
    std::string code;
    std::string detail;
  } cases[] = {
      {"no end blocks after the last entry", one, "", ""},
      {"ends inside a block", one + std::string(100, 'x'), "import.unpackFailed", "truncated"},
      {"ends inside the data", one.substr(0, 514), "import.unpackFailed", "truncated"},
      {"512 zero bytes", std::string(512, '\0'), "import.notArchive", ""},
      {"plain text", "\\documentclass{article}\n", "import.notArchive", ""},
      {"empty input", "", "import.notArchive", ""},
      {"a later header with a bad checksum", one + std::string(512, 'z'), "import.unpackFailed",
       "bad header"},
      {"a size field that is not octal",
       entry("b.tex", "x", '0', [](std::string& h) { std::memcpy(&h[124], "0000000009x", 11); }),
       "import.unpackFailed", "bad size"},
  };
  for (const Case& c : cases) {
    auto out = unpack(c.bytes);
    EXPECT_EQ(out->code(), c.code) << c.what;
    EXPECT_EQ(out->detail(), c.detail) << c.what;
  }
  EXPECT_EQ(read_text(unpack(one)->dir.path / "a.tex"), "hello");
}

TEST(TarReader, GzipFileWithoutTarIsOneSource) {
  auto tex = unpack(gzip("\\documentclass{article}\n"));
  EXPECT_TRUE(tex->status.ok());
  EXPECT_EQ(read_text(tex->dir.path / "main.tex"), "\\documentclass{article}\n");

  EXPECT_EQ(unpack(gzip("%PDF-1.7\n"))->code(), "import.pdfOnly");

  // A tar whose first header fails its checksum is a single source as well.
  std::string broken = entry("a.tex", "x");
  broken[0] = 'b';
  auto single = unpack(gzip(broken + kEnd));
  EXPECT_TRUE(single->status.ok());
  EXPECT_EQ(read_text(single->dir.path / "main.tex"), broken + kEnd);

  // The limit holds to the byte, and the file written never grows past it.
  std::string exact(100000, 'a');
  EXPECT_TRUE(unpack(gzip(exact), 100000)->status.ok());
  auto over = unpack(gzip(exact + "a"), 100000);
  ASSERT_EQ(over->code(), "import.tooBig");
  EXPECT_LE(fs::file_size(over->dir.path / "main.tex"), 100000u);

  // Content of nothing but whole zero blocks is a tar archive without entries, as GNU tar writes
  // one; zero bytes that are no whole blocks stay a single file.
  auto empty = unpack(gzip(std::string(10240, '\0')));
  EXPECT_TRUE(empty->status.ok());
  EXPECT_TRUE(fs::is_empty(empty->dir.path));
  auto zeros = unpack(gzip(std::string(1000, '\0')));
  EXPECT_TRUE(zeros->status.ok());
  EXPECT_EQ(read_text(zeros->dir.path / "main.tex"), std::string(1000, '\0'));

  // A damaged gzip stream is a read failure, not a single file.
  std::string damaged = gzip(std::string(5000, 'q'));
  damaged.resize(damaged.size() / 2);
  EXPECT_EQ(unpack(damaged)->code(), "import.unpackFailed");
}

TEST(TarReader, EntryNamesStayInside) {
  std::string bytes = entry("/top.tex", "top") + entry("a/../../up.tex", "up-data") +
                      entry("./b/./c.tex", "c") + entry("..", "", '5') + entry("d/", "", '5') +
                      entry("tail.tex", "tail") + kEnd;
  auto out = unpack(bytes);
  ASSERT_TRUE(out->status.ok()) << out->detail();
  EXPECT_EQ(read_text(out->dir.path / "top.tex"), "top");
  EXPECT_EQ(read_text(out->dir.path / "b/c.tex"), "c");
  EXPECT_TRUE(fs::is_directory(out->dir.path / "d"));
  // The skipped entry's data was skipped too: the next entry reads whole.
  EXPECT_EQ(read_text(out->dir.path / "tail.tex"), "tail");
  EXPECT_FALSE(fs::exists(out->dir.path.parent_path() / "up.tex"));
  EXPECT_FALSE(fs::exists(out->dir.path / "up.tex"));
}

TEST(TarReader, SpecialEntriesAreSkippedWithTheirData) {
  std::string pending = std::string(150, 'p') + ".tex";
  std::string bytes = entry("sym", "", '2', [](std::string& h) { std::memcpy(&h[157], "..", 2); }) +
                      entry("hard", "", '1') + entry("fifo", "", '6') +
                      entry("pax_global_header", "20 path=global.tex\n", 'g') +
                      entry("././@LongLink", pending + '\0', 'L') + entry("dev", "", '3') +
                      entry("sym/inside.tex", "data") + kEnd;
  auto out = unpack(bytes);
  ASSERT_TRUE(out->status.ok()) << out->detail();
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(out->dir.path)) {
    names.push_back(fs::relative(item.path(), out->dir.path).string());
    EXPECT_FALSE(fs::is_symlink(item.symlink_status())) << item.path();
  }
  std::sort(names.begin(), names.end());
  // The long name pending before the device entry went with it.
  EXPECT_EQ(names, (std::vector<std::string>{"sym", "sym/inside.tex"}));
}

TEST(TarReader, LongNamesPrefixesAndPaxPaths) {
  std::string long_name = std::string(70, 'd') + "/" + std::string(79, 'n') + ".tex";
  std::string pax_name = "pax/" + std::string(120, 'x') + ".tex";
  std::string record = " path=" + pax_name + "\n";
  std::string pax_data = std::to_string(record.size() + 3) + record;
  std::string bytes =
      entry("././@LongLink", long_name + '\0', 'L') + entry(long_name.substr(0, 100), "long") +
      entry("PaxHeaders/x", "17 mtime=1234.5\r\n" + pax_data, 'x') + entry("short", "pax") +
      entry("name.tex", "prefixed", '0',
            [](std::string& h) { std::memcpy(&h[345], "pre/fix", 7); }) +
      // An old GNU header, as incremental backups write it: the access and change times stand
      // where ustar has its prefix.
      entry("gnu.tex", "times", '0',
            [](std::string& h) {
              std::memcpy(&h[257], "ustar  ", 8);
              std::memcpy(&h[345], "14544506440\00014544506440", 24);
            }) +
      kEnd;
  // The POSIX magic has a prefix whatever the version beside it says.
  std::string versions;
  for (std::string_view version : {std::string_view("\0\0", 2), std::string_view("  ", 2),
                                   std::string_view(" \0", 2)}) {
    std::string folder = "v" + std::to_string(versions.size());
    versions += entry("a.tex", folder, '0', [&](std::string& h) {
      std::memcpy(&h[263], version.data(), 2);
      std::memcpy(&h[345], folder.data(), folder.size());
    });
  }
  auto versioned = unpack(versions + kEnd);
  ASSERT_TRUE(versioned->status.ok()) << versioned->detail();
  for (const char* folder : {"v0", "v1024", "v2048"}) {
    EXPECT_EQ(read_text(versioned->dir.path / folder / "a.tex"), folder);
  }
  EXPECT_FALSE(fs::exists(versioned->dir.path / "a.tex"));
  auto out = unpack(bytes);
  ASSERT_TRUE(out->status.ok()) << out->detail();
  EXPECT_EQ(read_text(out->dir.path / long_name), "long");
  EXPECT_EQ(read_text(out->dir.path / pax_name), "pax");
  EXPECT_EQ(read_text(out->dir.path / "pre/fix/name.tex"), "prefixed");
  EXPECT_EQ(read_text(out->dir.path / "gnu.tex"), "times");
  EXPECT_FALSE(fs::exists(out->dir.path / "short"));
}

TEST(TarReader, LimitsCountEveryHeader) {
  std::string two = entry("a.tex", "a") + entry("b.tex", "b") + kEnd;
  EXPECT_TRUE(unpack(two, 1 << 20, 2)->status.ok());
  auto many = unpack(entry("././@LongLink", "a.tex", 'L') + two, 1 << 20, 2);
  ASSERT_EQ(many->code(), "import.tooMany");
  EXPECT_EQ(many->status.fail().params, (json{{"count", 3}, {"max", 2}}));
  EXPECT_EQ(many->status.fail().message, "文件超过上限 2 个");

  // Declared sizes count before any data is read: the header alone is refused.
  std::string big = block_text(write_tar_header("big.tex", 600ull << 20, '0'));
  auto too_big = unpack(big, 524288000);
  ASSERT_EQ(too_big->code(), "import.tooBig");
  EXPECT_EQ(too_big->status.fail().params, (json{{"max", 500}, {"mb", 600}}));
  EXPECT_EQ(too_big->status.fail().message, "解压后 600 MB，超过上限 500 MB");
  EXPECT_FALSE(fs::exists(too_big->dir.path / "big.tex"));

  std::string huge_header = entry("x", std::string(2, 'x'), 'x', [](std::string& h) {
    std::snprintf(&h[124], 12, "%011o", (1u << 20) + 1);
  });
  EXPECT_EQ(unpack(huge_header, 1u << 30)->detail(), "oversized header");
}

TEST(TarReader, NumberAndChecksumForms) {
  // A binary size field with the top bit set and zero bytes 1 to 3.
  std::string binary = entry("bin.tex", "12345", '0', [](std::string& h) {
    std::memset(&h[124], 0, 12);
    h[124] = static_cast<char>(0x80);
    h[135] = 5;
  });
  std::string seven = entry("seven.tex", "7");
  // Seven octal digits and a NUL, instead of six, a NUL and a blank.
  std::string sum = seven.substr(148, 6);
  seven.replace(148, 8, "0" + sum + std::string(1, '\0'));
  auto out = unpack(binary + seven + kEnd);
  ASSERT_TRUE(out->status.ok()) << out->detail();
  EXPECT_EQ(read_text(out->dir.path / "bin.tex"), "12345");
  EXPECT_EQ(read_text(out->dir.path / "seven.tex"), "7");

  struct Case {
    std::string field;
    std::optional<uint64_t> value;
  } cases[] = {
      {std::string("0000644\0", 8), 0644},
      {"  +17 ", 017},
      {std::string("\0\0\0", 3), 0},
      {"", 0},
      {"18", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"1777777777777777777777", 01777777777777777777777ull},
      {"2000000000000000000000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_tar_number(c.field), c.value) << c.field;
}

TEST(TarReader, ShortDataFailsAndKeepsThePartialFile) {
  std::string header = block_text(write_tar_header("cut.tex", 5000, '0'));
  auto out = unpack(header + std::string(3000, 'c'));
  EXPECT_EQ(out->detail(), "truncated");
  EXPECT_EQ(fs::file_size(out->dir.path / "cut.tex"), 3000u);
}

TEST(TarReader, CaseTwinsClash) {
  auto out = unpack(entry("dir/Main.tex", "a") + entry("dir/main.tex", "b") + kEnd);
  ASSERT_EQ(out->code(), "import.caseClash");
  EXPECT_EQ(out->status.fail().params, (json{{"a", "dir/Main.tex"}, {"b", "dir/main.tex"}}));
  // The same name twice is one file written again.
  auto twice = unpack(entry("a.tex", "1") + entry("a.tex", "2") + kEnd);
  EXPECT_TRUE(twice->status.ok());
  EXPECT_EQ(read_text(twice->dir.path / "a.tex"), "2");
}

// An old GNU sparse entry ("S") of `real_size` bytes whose data, `chunk` at `offset`, is its only
// chunk.
std::string sparse_entry(std::string_view name, std::string_view chunk, uint64_t offset,
                         uint64_t real_size) {
  return entry(name, chunk, 'S', [&](std::string& h) {
    std::memset(&h[345], 0, 155);
    std::snprintf(&h[386], 12, "%011llo", static_cast<unsigned long long>(offset));
    std::snprintf(&h[398], 12, "%011llo", static_cast<unsigned long long>(chunk.size()));
    std::snprintf(&h[483], 12, "%011llo", static_cast<unsigned long long>(real_size));
  });
}

// A hard link entry named `name` whose target is `target`.
std::string link_entry(std::string_view name, std::string_view target) {
  return entry(name, "", '1',
               [&](std::string& h) { std::memcpy(&h[157], target.data(), target.size()); });
}

// The content limit counts what is written: across every gzip member, the copy a hard link
// makes and the holes of a sparse file. The work allowance counts the rest, so that it never
// takes from the content limit: a block for each header and each extension block of an old GNU
// sparse header, a block for each chunk of a sparse map, empty or not, and 4 KiB for each folder
// made.
TEST(TarReader, LimitsCountMembersLinkCopiesAndHoles) {
  std::string a = entry("a.tex", std::string(600, 'a'));
  std::string tar = a + entry("c.tex", std::string(600, 'c')) + kEnd;
  std::string members = gzip(tar.substr(0, 700)) + gzip(tar.substr(700));
  std::string linked = a + link_entry("b.tex", "a.tex") + kEnd;
  std::string sparse = sparse_entry("s.bin", "0123456789", 4000, 5000) + kEnd;
  // An old GNU sparse entry of no data followed by three extension blocks that hold no chunk.
  std::string extended = entry("e.bin", "", 'S', [](std::string& h) {
    std::memset(&h[345], 0, 155);
    h[482] = 1;
  });
  for (int i = 0; i < 3; ++i) {
    std::string block(512, '\0');
    block[504] = i < 2;
    extended += block;
  }
  extended += kEnd;
  // An old GNU sparse entry of no data whose header maps four empty chunks: each counts as a
  // block, though it writes nothing.
  std::string empty_chunks = entry("z.bin", "", 'S', [](std::string& h) {
    std::memset(&h[345], 0, 155);
    for (int i = 0; i < 8; ++i) std::memcpy(&h[386 + 12 * i], "00000000000", 12);
    std::memcpy(&h[483], "00000000000", 12);
  }) + kEnd;
  // A file of one byte three folders down: each folder made counts as 4 KiB of work.
  std::string folders = entry("a/b/c/x.tex", "x") + kEnd;
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t max_bytes;
    uint64_t max_entries;
    uint64_t max_work;
    std::string code;
  } cases[] = {
      {"two members", members, 1200, 2, 1024, ""},
      {"two members, one byte less", members, 1199, 2, 1024, "import.tooBig"},
      {"two members, one entry less", members, 1200, 1, 1024, "import.tooMany"},
      {"two members, less work", members, 1200, 2, 1023, "import.tooBig"},
      {"a link's copy", linked, 1200, 2, 1024, ""},
      {"a link's copy, one byte less", linked, 1199, 2, 1024, "import.tooBig"},
      {"a sparse file", sparse, 5000, 1, 1024, ""},
      {"a sparse file, one byte less", sparse, 4999, 1, 1024, "import.tooBig"},
      {"a sparse file, less work", sparse, 5000, 1, 1023, "import.tooBig"},
      {"sparse extension blocks", extended, 0, 1, 2048, ""},
      {"sparse extension blocks, less work", extended, 0, 1, 2047, "import.tooBig"},
      {"empty sparse chunks", empty_chunks, 0, 1, 2560, ""},
      {"empty sparse chunks, less work", empty_chunks, 0, 1, 2559, "import.tooBig"},
      {"folders made", folders, 1, 1, 512 + 3 * 4096, ""},
      {"folders made, less work", folders, 1, 1, 511 + 3 * 4096, "import.tooBig"},
  };
  for (const Case& c : cases) {
    auto out = std::make_unique<Unpacked>();
    out->status = read_tar_archive(
        c.bytes, out->dir.path,
        {.max_bytes = c.max_bytes, .max_entries = c.max_entries, .max_work = c.max_work});
    EXPECT_EQ(out->code(), c.code) << c.what << " " << out->detail();
    // A refusal for work names the allowance, never a size of content it does not exceed.
    if (!out->status.ok() && out->status.fail().params.contains("limit")) {
      EXPECT_EQ(out->status.fail().params, (json{{"limit", "work"}, {"max", 0}})) << c.what;
      EXPECT_FALSE(out->status.fail().params.contains("mb")) << c.what;
    }
  }
  EXPECT_EQ(read_text(unpack(members, 1200)->dir.path / "c.tex"), std::string(600, 'c'));
  EXPECT_EQ(read_text(unpack(linked, 1200)->dir.path / "b.tex"), std::string(600, 'a'));
  std::string holes(5000, '\0');
  holes.replace(4000, 10, "0123456789");
  EXPECT_EQ(read_text(unpack(sparse, 5000)->dir.path / "s.bin"), holes);
}

// An entry named by an "L" record (the name in full) and a header of `type`.
std::string long_entry(const std::string& name, std::string_view data, char type = '0') {
  return entry("././@LongLink", name + '\0', 'L') + entry(name.substr(0, 100), data, type);
}

// Whether the kernel has openat2, by which a folder at any depth is reached in one call.
bool kernel_has_openat2() {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0 || errno != ENOSYS;
}

// The content limit counts content only: content of exactly the limit unpacks whatever folders,
// headers and names stand beside it, and one byte more is refused as too big, naming sizes that
// are over the limit.
TEST(TarReader, ContentUpToTheLimitUnpacksBesideFolders) {
  std::string folders;
  for (int i = 0; i < 3000; ++i) folders += entry("d" + std::to_string(i) + "/", "", '5');
  std::string exact = folders + entry("main.tex", std::string(1 << 20, '%')) + kEnd;
  UnpackLimits limits{.max_bytes = 1 << 20, .max_entries = 3001};
  auto out = std::make_unique<Unpacked>();
  out->status = read_tar_archive(exact, out->dir.path, limits);
  EXPECT_TRUE(out->status.ok()) << out->code() << " " << out->detail();
  EXPECT_EQ(fs::file_size(out->dir.path / "main.tex"), 1u << 20);
  limits.max_bytes -= 1;
  out = std::make_unique<Unpacked>();
  out->status = read_tar_archive(exact, out->dir.path, limits);
  ASSERT_EQ(out->code(), "import.tooBig");
  EXPECT_EQ(out->status.fail().params, (json{{"max", 0}, {"mb", 1}}));
}

// Folders are work beside the content, 4 KiB each: empty folders 1,980 levels deep on paths of
// their own are refused once the work allowance is spent, long before the 99,000 folders they
// ask for, saying so without naming a size of content; and files that alternate between two folders 1,980 levels deep reach their folder
// in a few system calls each, whatever its depth, making each folder once.
TEST(TarReader, DeepFoldersCostWhatTheyTakeAndAreReachedDirectly) {
  std::string deep;
  for (int i = 0; i < 1979; ++i) deep += "a/";
  std::string folders = entry("main.tex", "x");
  for (int i = 0; i < 50; ++i) {
    folders += long_entry(std::to_string(100 + i) + "/" + deep, "", '5');
  }
  folders += kEnd;
  UnpackCounts counts;
  auto out = std::make_unique<Unpacked>();
  out->status = read_tar_archive(folders, out->dir.path, kImportLimits, &counts);
  ASSERT_EQ(out->code(), "import.tooBig");
  EXPECT_EQ(out->status.fail().params, (json{{"limit", "work"}, {"max", 64}}));
  EXPECT_EQ(out->status.fail().message, "文件夹、文件名和记录超过上限 64 MB（不含文件内容）");
  // The folders of one entry are drawn once they are made: at most one entry's path past the
  // allowance, which a path's length bounds.
  EXPECT_LE(counts.folders_made, work_allowance(kImportLimits.max_entries) / 4096 + 2048);

  const int files = 5000;
  std::string alternating = entry("main.tex", "x");
  for (int i = 0; i < files; ++i) {
    alternating += long_entry((i % 2 ? "y/" : "x/") + deep + "f" + std::to_string(i), "f");
  }
  alternating += kEnd;
  counts = {};
  out = std::make_unique<Unpacked>();
  out->status = read_tar_archive(alternating, out->dir.path,
                                 {.max_bytes = kImportLimits.max_bytes, .max_entries = 20000},
                                 &counts);
  ASSERT_TRUE(out->status.ok()) << out->code() << " " << out->detail();
  EXPECT_EQ(counts.folders_made, 2u * 1980);
  if (!kernel_has_openat2()) GTEST_SKIP() << "the kernel lacks openat2: folders are walked";
  // Each folder made is opened once, and each of the two folders is reached in one call, or a
  // few more when it is missing (a halving search of 1,980 levels takes 11); after that the
  // entries find their folders among those kept open, however often they alternate.
  EXPECT_LE(counts.folders_opened, counts.folders_made + 2 * 12u);
}

// A hard link becomes a copy only of a regular file unpacked before it from the same archive;
// any other link is skipped, and the copy is a file of its own.
TEST(TarReader, HardLinksCopyFilesUnpackedBefore) {
  std::string symlink = entry("sym.tex", "", '2',
                              [](std::string& h) { std::memcpy(&h[157], "a.tex", 5); });
  std::string bytes = entry("a.tex", "A") + entry("dir", "", '5') + symlink +
                      link_entry("copy.tex", "a.tex") + link_entry("/abs.tex", "/a.tex") +
                      link_entry("to-later.tex", "later.tex") + link_entry("to-dir.tex", "dir") +
                      link_entry("to-sym.tex", "sym.tex") + link_entry("up.tex", "../a.tex") +
                      link_entry("../out.tex", "a.tex") + link_entry("a.tex", "a.tex") +
                      link_entry("none.tex", "missing.tex") + entry("later.tex", "L") + kEnd;
  auto out = unpack(bytes);
  ASSERT_TRUE(out->status.ok()) << out->detail();
  std::vector<std::string> names;
  for (const auto& item : fs::recursive_directory_iterator(out->dir.path)) {
    names.push_back(fs::relative(item.path(), out->dir.path).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.tex", "abs.tex", "copy.tex", "dir", "later.tex"}));
  EXPECT_EQ(read_text(out->dir.path / "copy.tex"), "A");
  EXPECT_EQ(read_text(out->dir.path / "abs.tex"), "A");
  EXPECT_EQ(read_text(out->dir.path / "a.tex"), "A");
  EXPECT_EQ(fs::hard_link_count(out->dir.path / "a.tex"), 1u);
  EXPECT_FALSE(fs::exists(out->dir.path.parent_path() / "out.tex"));
  // A second name that differs only in letter case would overwrite the first.
  auto twin = unpack(entry("a.tex", "A") + link_entry("A.tex", "a.tex") + kEnd);
  EXPECT_EQ(twin->code(), "import.caseClash");
}

// Sparse maps that do not fit their data, or formats not known, refuse the archive naming the
// file; nothing is unpacked in a condensed or a wrong form.
TEST(TarReader, SparseFilesThatCannotBeRestoredAreRefused) {
  auto record = [](std::string_view text) {
    std::string line = " " + std::string(text) + "\n";
    return std::to_string(line.size() + 2) + line;  // two digits for these short records
  };
  auto pax = [&](const std::string& records, std::string_view data) {
    return entry("PaxHeaders/x", record("GNU.sparse.name=s.bin") + records, 'x') +
           entry("GNUSparseFile.1/s.bin", data) + kEnd;
  };
  std::string v1 = record("GNU.sparse.major=1") + record("GNU.sparse.minor=0") +
                   record("GNU.sparse.realsize=100");
  std::string map(512, '\0');
  map.replace(0, 8, "1\n90\n10\n");
  struct Case {
    const char* what;
    std::string bytes;
    std::string why;  // empty: restored
  } cases[] = {
      {"the version 1.0 map", pax(v1, map + "0123456789"), ""},
      {"a chunk past the real size", sparse_entry("s.bin", "0123456789", 4995, 5000),
       "稀疏表超出文件的大小"},
      {"data left over", pax(v1, map + "0123456789ab"), "稀疏表与数据的大小不符"},
      {"a map that is no number", pax(v1, std::string("1\n9x\n10\n") + std::string(504, '\0')),
       "稀疏表损坏"},
      {"no real size", pax(record("GNU.sparse.major=1") + record("GNU.sparse.minor=0"), map),
       "稀疏表损坏"},
      {"version 0.1 with an odd map",
       pax(record("GNU.sparse.size=100") + record("GNU.sparse.map=90,10,95"), "0123456789"),
       "稀疏表损坏"},
      {"another version", pax(record("GNU.sparse.major=3") + record("GNU.sparse.minor=1"), "x"),
       "不认识的稀疏格式 3.1"},
  };
  for (const Case& c : cases) {
    auto out = unpack(c.bytes);
    if (c.why.empty()) {
      ASSERT_TRUE(out->status.ok()) << c.what << " " << out->detail();
      EXPECT_EQ(read_text(out->dir.path / "s.bin"), std::string(90, '\0') + "0123456789");
      continue;
    }
    EXPECT_EQ(out->code(), "import.unpackFailed") << c.what;
    EXPECT_EQ(out->detail(), "稀疏文件 s.bin 无法还原：" + c.why) << c.what;
  }
}

// Only the keys of the sparse formats make a file sparse, and the sparse records of a later pax
// header before an entry replace those of an earlier one.
TEST(TarReader, SparseRecordsOfTheLastPaxHeaderCount) {
  auto record = [](std::string_view text) {
    std::string line = " " + std::string(text) + "\n";
    return std::to_string(line.size() + 2) + line;  // two digits for these short records
  };
  auto pax = [](const std::string& records) { return entry("PaxHeaders/x", records, 'x'); };
  std::string real_map = record("GNU.sparse.size=100") + record("GNU.sparse.offset=90") +
                         record("GNU.sparse.numbytes=10");
  std::string holes = std::string(90, '\0') + "0123456789";
  struct Case {
    const char* what;
    std::string headers;
    std::string content;  // of s.bin
  } cases[] = {
      {"keys no sparse format has", pax(record("GNU.sparse.=") + record("GNU.sparse.x=1")),
       "0123456789"},
      {"an earlier header's map",
       pax(record("GNU.sparse.offset=0") + record("GNU.sparse.numbytes=999")) + pax(real_map),
       holes},
      {"a later header without sparse records", pax(real_map) + pax(record("mtime=1")), holes},
  };
  for (const Case& c : cases) {
    auto out = unpack(c.headers + entry("s.bin", "0123456789") + kEnd);
    EXPECT_TRUE(out->status.ok()) << c.what << " " << out->detail();
    EXPECT_EQ(read_text(out->dir.path / "s.bin"), c.content) << c.what;
  }
}

TEST(TarWriter, ArchiveReadsBackWithGnuTar) {
  TempDir dir;
  std::string long_name = std::string(60, 'd') + "/" + std::string(60, 'f') + ".tex";
  std::string hundred = std::string(96, 'h') + ".tex";
  std::string bytes;
  {
    StringOutput sink(bytes);
    GzipOutput zipped(sink);
    TarWriter tar(zipped);
    EXPECT_EQ(tar.add_file("main.tex", "\\documentclass{article}\n"), "");
    EXPECT_EQ(tar.add_file(long_name, std::string(1000, 'x')), "");
    EXPECT_EQ(tar.add_file(hundred, ""), "");
    EXPECT_EQ(tar.finish(), "");
    EXPECT_EQ(zipped.finish(), "");
  }
  ASSERT_GE(bytes.size(), 10u);
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\0\0\0\0\0\xff", 10));
  write_text(dir.path / "out.tar.gz", bytes);
  fs::create_directories(dir.path / "x");
  Command command{"tar", {"-xzf", (dir.path / "out.tar.gz").string(), "-C", "x"}, dir.path, {}};
  Result<RunOutput> run =
      run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->success) << run->output;
  EXPECT_EQ(read_text(dir.path / "x/main.tex"), "\\documentclass{article}\n");
  EXPECT_EQ(read_text(dir.path / "x" / long_name), std::string(1000, 'x'));
  EXPECT_TRUE(fs::exists(dir.path / "x" / hundred));
  // A name of exactly 100 bytes needs no long-name entry: three headers, one long-name entry.
  std::string plain;
  MemoryInput compressed(bytes);
  GzipInput input(compressed);
  char buffer[4096];
  for (ssize_t n; (n = input.read(buffer, sizeof(buffer))) > 0;) plain.append(buffer, n);
  EXPECT_EQ(quor_test::count_occurrences(plain, "././@LongLink"), 1u);
  EXPECT_EQ(plain.size() % 512, 0u);
  EXPECT_EQ(plain.substr(plain.size() - 1024), kEnd);
  // And our own reader takes it back.
  auto out = unpack(bytes);
  ASSERT_TRUE(out->status.ok()) << out->detail();
  EXPECT_EQ(read_text(out->dir.path / long_name), std::string(1000, 'x'));
}

}  // namespace
}  // namespace quor
