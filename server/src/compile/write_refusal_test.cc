// Whether a failed compile met a refused write: what its programs said, weighed against what the
// file system of the folder tells right after the compile (given here, not asked of a disk).
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "compile/compile.h"
#include "compile/driver.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKiB = 1024;

// A file system of 1 GiB in 4 KiB blocks and 65536 inodes, with `left` bytes and `inodes` inodes
// left to use.
FolderRoom room_of(uint64_t left, uint64_t inodes = 1000) {
  return FolderRoom{.blocks = 262144, .blocks_left = left / 4096, .block_size = 4096,
                    .inodes = 65536, .inodes_left = inodes};
}

TEST(WriteRefusal, TheFileSystemConfirmsWhatTheProgramsSaid) {
  const fs::path out = "/d/press/p/j1";
  const std::string pass = "== pdflatex \u7B2C 1 \u904D\n";
  const std::string fatal = " ==> Fatal error occurred, no output PDF file produced!\n";
  const std::string fflush =
      pass + "[1] [2\n!pdfTeX error: pdflatex: fflush() failed (No space left on device)\n" +
      fatal;
  const std::string fwrite = pass + "[1] [2]\n!pdfTeX error: pdflatex: fwrite() failed\n" + fatal;
  const std::string cant_write = pass + "! I can't write on file `main.aux'.\n";
  const std::string elsewhere =
      pass + "pdflatex: /var/fonts/pk/cmr10.600pk: Read-only file system\n";
  const std::string quota =
      "== xelatex \u7B2C 1 \u904D\n(/d/press/p/j1/main.aux)xelatex: /d/press/p/j1/main.synctex(busy)"
      ": Disk quota exceeded\n )\n";
  const std::string cut = "== xdvipdfmx\n34982 bytes written\n" + std::string(kCutPdfText);
  const std::string own_words =
      pass + "./main.tex:3: Undefined control sequence.\nl.3 \\undefinedcommand\n"
             "                      The backup log said: No space left on device\n"
             "./main.tex:3:" + fatal + "Transcript written on main.log.\n";
  const FolderRoom read_only{.read_only = true, .blocks = 100, .blocks_left = 50,
                             .block_size = 4096, .inodes = 100, .inodes_left = 50};
  FolderRoom over_quota = room_of(100 * kKiB * kKiB);
  over_quota.over_quota = true;
  const FolderRoom no_count{.blocks = 0, .blocks_left = 0, .block_size = 4096};
  // Root's view of an ext4 of 512 MiB filled by root: its free blocks are those ext4 keeps back
  // from every writer, and a few more.
  auto kept_back = [](uint64_t more) {
    return FolderRoom{.blocks = 131072, .blocks_left = 2621 + more, .blocks_kept_back = 2621,
                      .block_size = 4096, .inodes = 32768, .inodes_left = 30000};
  };
  // XeTeX's words as it ran out of room writing its XDV file, after which it still closed its
  // SyncTeX file and its transcript; kpathsea's fatal error on a SyncTeX file in the middle of a
  // pass, where a document's \typeout could stand as well.
  const std::string error28 =
      "== xelatex \u7B2C 1 \u904D\n[1] [2] [3] [4]\nError 28 (No space left on device) generating "
      "output;\nfile /d/press/p/j1/main.xdv may not be valid.\nSyncTeX written on "
      "/d/press/p/j1/main.synctex.\nTranscript written on /d/press/p/j1/main.log.\n";
  const std::string mid_pass =
      "== xelatex \u7B2C 1 \u904D\n(/d/press/p/j1/main.aux)xelatex: /d/press/p/j1/main.synctex(busy)"
      ": No space left on device\n )\nOutput written on /d/press/p/j1/main.xdv (1 page).\n";
  constexpr uint64_t kMB = 1000 * 1000;

  struct Case {
    std::string what;
    std::string log;
    std::map<fs::path, FolderRoom> rooms;  // a folder not in the map cannot be asked
    std::optional<WriteRefusal> refused;
    uint64_t earlier_pdf = 0;  // the PDF of the last success, in bytes
  } cases[] = {
      {"the system's text, the disk full", fflush, {{out, room_of(0)}}, WriteRefusal{out, ENOSPC}},
      // The program's last words stand, whatever room was freed since (its own files removed,
      // anyone's), and also where the file system cannot be asked.
      {"the system's text, room freed since", fflush, {{out, room_of(kKiB * kKiB * kKiB / 2)}},
       WriteRefusal{out, ENOSPC}},
      {"XeTeX's error before its closing lines, room freed since", error28,
       {{out, room_of(kKiB * kKiB * kKiB / 2)}}, WriteRefusal{out, ENOSPC}},
      {"kpathsea's words in the middle of a pass, plenty of room", mid_pass,
       {{out, room_of(kKiB * kKiB * kKiB / 2)}}, {}},
      {"kpathsea's words in the middle of a pass, the disk full", mid_pass, {{out, room_of(0)}},
       WriteRefusal{out, ENOSPC}},
      // What ext4 keeps back is no room to root.
      {"a PDF cut short, root, only what is kept back left", cut, {{out, kept_back(0)}},
       WriteRefusal{out, ENOSPC}},
      {"a PDF cut short, root, room beyond what is kept back", cut, {{out, kept_back(64)}}, {}},
      // pdfTeX removed a PDF larger than the rule: what the last success's PDF took is the
      // measure.
      {"no reason, less room than the last PDF took", fwrite, {{out, room_of(80 * kKiB * kKiB)}},
       WriteRefusal{out, ENOSPC}, 105 * kMB},
      {"no reason, more room than the last PDF took", fwrite, {{out, room_of(80 * kKiB * kKiB)}},
       {}, 60 * kMB},
      // pdfTeX removed the PDF it was writing: the room it took is free again.
      {"the system's text, the PDF's room free again", fflush, {{out, room_of(320 * kKiB)}},
       WriteRefusal{out, ENOSPC}},
      {"no reason, the PDF's room free again", fwrite, {{out, room_of(32 * kKiB)}},
       WriteRefusal{out, ENOSPC}},
      {"no reason, more room than a PDF gave back", fwrite,
       {{out, room_of(kRoomAfterRemovedOutput + 4096)}}, {}},
      {"no reason, read-only", fwrite, {{out, read_only}}, WriteRefusal{out, EROFS}},
      {"the system's text, a file system that cannot be asked", fflush, {},
       WriteRefusal{out, ENOSPC}},
      {"no reason, a file system that cannot be asked", fwrite, {}, {}},
      // TeX names no reason: the output folder's file system alone tells.
      {"TeX's unwritable file, no block left", cant_write, {{out, room_of(0)}},
       WriteRefusal{out, ENOSPC}},
      {"TeX's unwritable file, no inode left", cant_write, {{out, room_of(kKiB * kKiB, 0)}},
       WriteRefusal{out, ENOSPC}},
      {"TeX's unwritable file, over quota", cant_write, {{out, over_quota}},
       WriteRefusal{out, EDQUOT}},
      {"TeX's unwritable file, read-only", cant_write, {{out, read_only}},
       WriteRefusal{out, EROFS}},
      {"TeX's unwritable file, room left", cant_write, {{out, room_of(kKiB * kKiB)}}, {}},
      {"TeX's unwritable file, no count kept", cant_write, {{out, no_count}}, {}},
      // A converter that ended as if it had written its PDF.
      {"a PDF cut short, the disk full", cut, {{out, room_of(0)}}, WriteRefusal{out, ENOSPC}},
      {"a PDF cut short, room left", cut, {{out, room_of(kKiB * kKiB)}}, {}},
      // A file outside the output folder: its own folder's file system decides, and is named.
      {"a file elsewhere, read-only there", elsewhere,
       {{out, room_of(kKiB * kKiB)}, {"/var/fonts/pk", read_only}},
       WriteRefusal{"/var/fonts/pk", EROFS}},
      {"a file elsewhere, only the output folder read-only", elsewhere,
       {{out, read_only}, {"/var/fonts/pk", room_of(kKiB * kKiB)}}, {}},
      {"a quota, over it", quota, {{out, over_quota}}, WriteRefusal{out, EDQUOT}},
      {"a quota, none reached", quota, {{out, room_of(kKiB * kKiB)}}, {}},
      // A document's own words make no refused write, even on a full disk.
      {"a document's words, the disk full", own_words, {{out, room_of(0)}}, {}},
      {"no word of a refusal, the disk full", pass + "./main.tex:3: Undefined control sequence.\n",
       {{out, room_of(0)}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<WriteRefusal> refused =
        find_write_refusal(c.log, out, [&c](const fs::path& folder) -> std::optional<FolderRoom> {
          auto found = c.rooms.find(folder);
          if (found == c.rooms.end()) return std::nullopt;
          return found->second;
        }, c.earlier_pdf);
    EXPECT_EQ(refused.has_value(), c.refused.has_value());
    if (!refused || !c.refused) continue;
    EXPECT_EQ(refused->folder, c.refused->folder);
    EXPECT_EQ(refused->error, c.refused->error);
  }
}

// A converter that ran out of room may end as if it had written its PDF: a PDF is whole only with
// "%%EOF" in its last kilobyte, as every PDF writer ends it.
TEST(WriteRefusal, APdfIsWholeOnlyWithItsEndInItsLastKilobyte) {
  quor_test::TempDir dir;
  const std::string body = "%PDF-1.5\n" + std::string(4096, 'x') + "\n";
  struct Case {
    std::string what;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"ended", body + "startxref\n123\n%%EOF\n", true},
      {"ended, then an incremental update's padding", body + "%%EOF\n" + std::string(900, ' '),
       true},
      {"cut short", body, false},
      {"its end further back than a kilobyte", "%PDF-1.5\n%%EOF\n" + body, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    const fs::path pdf = dir.path / "main.pdf";
    quor_test::write_text(pdf, c.bytes);
    EXPECT_EQ(whole_pdf(pdf), c.whole) << c.what;
  }
  EXPECT_FALSE(whole_pdf(dir.path)) << "a folder";
  EXPECT_FALSE(whole_pdf(dir.path / "none.pdf")) << "no file";
}

}  // namespace
}  // namespace quor
