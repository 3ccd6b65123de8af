/*
 * Exercises the font reader and the folder listing on two kinds of input: fonts installed on the
 * machine, and files or tables built in the test. File tests open a path with FontFile and hand
 * its descriptor to read_font_face or read_file_faces, while name decoding and style rules are
 * also checked directly through read_name_table and make_font_face, with no file at all. Tests
 * with many inputs loop over a Case table and put the row's name in the failure trace. No test
 * changes anything another one reads, so they can run in any order.
 */
#include "tex/fontfile.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sfnt_builder.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;
using namespace quor_test::sfnt;

// The tests that use these paths fail, rather than skip, on a machine without the fonts, because
// they assert that the file opens or gives a face.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";
const fs::path kFandol = "/usr/share/texlive/texmf-dist/fonts/opentype/public/fandol";
const fs::path kZenHei = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// Gives nothing both for a file that does not open and for one that holds no readable face, so a
// test that must tell the two apart has to use FontFile itself. The descriptor is closed on
// return, after the face has been read.
std::optional<FontFace> face_of(const fs::path& path, uint64_t offset = 0) {
  FontFile file(path);
  if (!file.is_open()) return std::nullopt;
  return read_font_face(file.fd(), path, offset);
}

// Real fonts of Debian packages, read through the sfnt tables.
TEST(FontFileFaces, RealFontsGiveFamiliesStylesWeightsAndSlopes) {
  struct Case {
    fs::path path;
    std::vector<std::string> families;
    std::string style;
    uint16_t weight;
    bool italic;
  };
  // Styles are expected as the font spells them: "Book" is not turned into "Regular", and
  // "Oblique" stays as it is while still setting italic.
  const Case cases[] = {
      {kDejaVu / "DejaVuSans.ttf", {"DejaVu Sans"}, "Book", 400, false},
      {kDejaVu / "DejaVuSans-Bold.ttf", {"DejaVu Sans"}, "Bold", 700, false},
      {kDejaVu / "DejaVuSerif-BoldItalic.ttf", {"DejaVu Serif"}, "Bold Italic", 700, true},
      {kDejaVu / "DejaVuSansMono-Oblique.ttf", {"DejaVu Sans Mono"}, "Oblique", 400, true},
      {kFandol / "FandolSong-Regular.otf", {"FandolSong"}, "Regular", 400, false},
      {kFandol / "FandolSong-Bold.otf", {"FandolSong"}, "Bold", 700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    std::optional<FontFace> face = face_of(c.path);
    // Ends the whole test, not just this row, since the checks below dereference the face; rows
    // after a missing font are not reached.
    ASSERT_TRUE(face);
    EXPECT_EQ(face->families, c.families);
    EXPECT_EQ(face->style, c.style);
    EXPECT_EQ(face->weight, c.weight);
    EXPECT_EQ(face->italic, c.italic);
    // Stem and extension come from the path and not from the font's tables, so they are compared
    // with the path's own parts.
    EXPECT_EQ(face->stem, c.path.stem().string());
    EXPECT_EQ(face->ext, c.path.extension().string().substr(1));
    // None of these styles starts with a number, so the size falls back to 10.
    EXPECT_EQ(face->size, 10.0f);
  }
}

TEST(FontFileFaces, CollectionGivesEveryFaceWithItsFamily) {
  FontFile file(kZenHei);
  ASSERT_TRUE(file.is_open());
  std::vector<FontFace> faces = read_file_faces(file.fd(), kZenHei);
  ASSERT_EQ(faces.size(), 3u);
  std::vector<std::string> first_families;
  for (const FontFace& face : faces) {
    // Calling front() without a check relies on the rule that a face has at least one family name.
    first_families.push_back(face.families.front());
    EXPECT_EQ(face.stem, "wqy-zenhei");
    EXPECT_EQ(face.ext, "ttc");
  }
  // The comparison is ordered: faces must come back in this sequence, not merely as the same set.
  EXPECT_EQ(first_families,
            (std::vector<std::string>{"WenQuanYi Zen Hei", "WenQuanYi Zen Hei Mono",
                                      "WenQuanYi Zen Hei Sharp"}));
  // A single face read at offset 0 of a collection is no sfnt font.
  EXPECT_FALSE(read_font_face(file.fd(), kZenHei, 0));
}

TEST(FontFileFaces, CollectionReadsAtMostSixtyFourOffsets) {
  TempDir dir;
  // 100 declared faces, all pointing at the one face placed after the offset list.
  uint32_t at = 12 + 4 * 100;
  // Table offsets inside a collection count from the start of the file, not of the face, so the
  // face is built for its final position, 12 + 4 * 100 = 412.
  std::string face = sfnt({{"name", name_table({win(1, u"Many")})}}, "true", at);
  // Tag, version and face count take 4 bytes each: the 12 in the computation of the face's
  // position.
  std::string file = "ttcf" + be32s(0x00010000) + be32s(100);
  for (int i = 0; i < 100; ++i) file += be32s(at);
  write_text(dir.path / "many.ttc", file + face);
  FontFile open(dir.path / "many.ttc");
  // The offsets are all equal, so this also shows that repeated offsets are not merged: one face
  // is returned 64 times.
  EXPECT_EQ(read_file_faces(open.fd(), dir.path / "many.ttc").size(), 64u);
}

TEST(FontFileFaces, NameTableChoosesAndDecodesNames) {
  struct Case {
    const char* what;
    std::vector<NameRecord> records;
    std::map<uint16_t, std::string> expected;
  };
  // Each priority row puts the expected loser where record order alone would give the wrong
  // answer, except the row on equal priorities, where order is what decides.
  const Case cases[] = {
      {"Windows English (US) beats a Macintosh name",
       {mac(1, "MacName"), win(1, u"WinName")},
       {{1, "WinName"}}},
      {"Macintosh beats Windows in another language",
       {win(1, u"Deutsch", 0x0407), mac(1, "MacName")},
       {{1, "MacName"}}},
      {"Macintosh bytes of 0x80 and above read as ?",
       {mac(1, "Caf\xE9 S\x8Ans")},
       {{1, "Caf? S?ns"}}},
      {"the earlier of equal priorities wins",
       {win(16, u"First"), win(16, u"Second")},
       {{16, "First"}}},
      {"unpaired surrogate becomes U+FFFD, pairs decode",
       {win(1, u"A\xD800Z"), win(2, u"\xD83D\xDE00")},
       {{1, "A\xEF\xBF\xBDZ"}, {2, "\xF0\x9F\x98\x80"}}},
      {"white space trimmed, empty names skipped, other IDs ignored",
       {win(1, u"  Pad  "), win(2, u"   "), win(4, u"Full")},
       {{1, "Pad"}}},
      {"other platforms and encodings are skipped",
       {{0, 3, 0, 1, utf16be(u"Unicode")}, {3, 3, 0x0409, 1, utf16be(u"PRC")}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Whole maps are compared, so a name kept under an unexpected ID fails the row just as a
    // missing one does.
    EXPECT_EQ(read_name_table(name_table(c.records)), c.expected);
  }
}

// A name table starts with a 6-byte header followed by 12-byte records. The cut at 6 + 12 + 5 = 23
// bytes therefore leaves the first record whole and the second with 5 of its 12 bytes, and no
// string data at all.
TEST(FontFileFaces, NameTableStopsAtTruncatedRecordsAndSkipsStringsPastTheEnd) {
  std::string table = name_table({win(1, u"Kept"), win(2, u"Bold")});
  // Cut into the second string: the first name survives, the second is skipped.
  std::string cut = table.substr(0, table.size() - 2);
  // The two bytes cut off are one UTF-16 unit, the last letter of "Bold". The name is dropped
  // whole instead of being returned as "Bol".
  EXPECT_EQ(read_name_table(cut), (std::map<uint16_t, std::string>{{1, "Kept"}}));
  // Cut into the second record: processing stops, the first record's string is out of reach.
  EXPECT_TRUE(read_name_table(table.substr(0, 6 + 12 + 5)).empty());
  // Three bytes do not even fill the 6-byte header; the result is an empty map, not an error.
  EXPECT_TRUE(read_name_table("abc").empty());
}

TEST(FontFileFaces, StyleWordsAndOs2DecideSizeWeightAndSlope) {
  struct Case {
    std::string style;
    uint16_t weight;
    uint16_t selection;
    float size;
    uint16_t out_weight;
    bool italic;
  };
  // The word and the bit are independent ways to bold, and either raises a weight below 600 to
  // 700. At 600 or more the weight stays, so 800 is not lowered.
  const Case cases[] = {
      {"Bold", 400, 0, 10, 700, false},          // bold by its word
      {"Regular", 400, 0x20, 10, 700, false},    // bold by the fsSelection bit
      {"Semibold", 600, 0, 10, 600, false},      // not the word bold; weight kept
      {"Bold", 800, 0, 10, 800, false},          // heavy bold stays heavy
      {"BoldItalic", 400, 0, 10, 400, false},    // whole words only
      {"bold-italic", 400, 0, 10, 400, false},
      {"Oblique", 400, 0, 10, 400, true},
      {"Regular", 400, 0x01, 10, 400, true},     // italic by the fsSelection bit
      {"12 Regular", 400, 0, 12, 400, false},
      {"8.5pt Regular", 400, 0, 10, 400, false}, // not a number
      {"-1e1 Bold\tItalic", 400, 0, -10, 700, true},
      {"", 400, 0, 10, 400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    // Bit 0 of fsSelection means italic and bit 5 (0x20) means bold; they are split here because
    // make_font_face takes them as separate flags.
    FontFace face = make_font_face("s", "otf", {"F"}, c.style, c.weight, (c.selection & 1) != 0,
                                   (c.selection & 0x20) != 0);
    // Exact float comparison is fine here: 10, 12 and -10, the last read from "-1e1", are all
    // represented exactly.
    EXPECT_EQ(face.size, c.size);
    EXPECT_EQ(face.weight, c.out_weight);
    EXPECT_EQ(face.italic, c.italic);
  }
  // Infinity and NaN are accepted as sizes, so code that ranks faces by size must cope with them,
  // as size_distance in fontmap.cc does. They are checked outside the table because NaN never
  // compares equal to itself.
  EXPECT_TRUE(std::isinf(make_font_face("s", "otf", {"F"}, "inf", 400, false, false).size));
  EXPECT_TRUE(std::isnan(make_font_face("s", "otf", {"F"}, "NaN", 400, false, false).size));
}

TEST(FontFileFaces, SyntheticFilesFollowTheTableRules) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string bytes;
    // Whether a face is expected; when false, the fields after it are fillers that are not
    // compared.
    bool face;
    std::vector<std::string> families;
    std::string style;
    uint16_t weight;
    bool italic;
  };
  std::string names = name_table({win(16, u"Typo"), win(1, u"Legacy"), win(2, u"Italic")});
  // An OS/2 table of 63 bytes, one short of the 64 needed, is ignored as a whole: weight 900 and
  // the bold bit have no effect, and the slope comes from the word "Italic". The truncated file
  // keeps its 12-byte header and single 16-byte directory entry, 28 bytes, plus 2 bytes of the
  // name table.
  const Case cases[] = {
      {"typo.ttf", sfnt({{"name", names}, {"OS/2", os2_table(300, 0)}}), true,
       {"Typo", "Legacy"}, "Italic", 300, true},
      {"same.otf",
       sfnt({{"name", name_table({win(16, u"One"), win(1, u"One"), win(17, u"Light")})}},
            "OTTO"),
       true, {"One"}, "Light", 400, false},
      {"short-os2.ttf", sfnt({{"name", names}, {"OS/2", os2_table(900, 0x20, 63)}}), true,
       {"Typo", "Legacy"}, "Italic", 400, true},
      {"nostyle.ttf", sfnt({{"name", name_table({win(1, u"Plain")})}}, "true"), true,
       {"Plain"}, "Regular", 400, false},
      {"nofamily.ttf", sfnt({{"name", name_table({win(2, u"Bold")})}}), false, {}, "", 0, false},
      {"noname.ttf", sfnt({{"OS/2", os2_table(400, 0)}}), false, {}, "", 0, false},
      {"wrongmagic.ttf", sfnt({{"name", names}}, "wOFF"), false, {}, "", 0, false},
      {"noext", sfnt({{"name", names}}), false, {}, "", 0, false},
      {"stem\xFF.ttf", sfnt({{"name", names}}), false, {}, "", 0, false},
      {"truncated.ttf", sfnt({{"name", names}}).substr(0, 30), false, {}, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write_text(dir.path / c.file, c.bytes);
    std::optional<FontFace> face = face_of(dir.path / c.file);
    ASSERT_EQ(face.has_value(), c.face);
    if (!face) continue;
    EXPECT_EQ(face->families, c.families);
    EXPECT_EQ(face->style, c.style);
    EXPECT_EQ(face->weight, c.weight);
    EXPECT_EQ(face->italic, c.italic);
  }
}

TEST(FontFileFolders, VariableValuesGiveRoots) {
  std::vector<FontDir> roots;
  // The closing brace is followed by a newline, so the value has to be trimmed before its braces
  // can be dropped.
  add_texmf_roots("{!!/opt/tex/local,~/texmf}\n", "user", fs::path("/home/u"), roots);
  // Four pieces add one root: the relative one and the empty one are dropped, "/opt/tex/local/"
  // matches the root already present despite its trailing slash, and the repeated "!!" is stripped
  // from the last.
  add_texmf_roots("rel/tree,/opt/tex/local/,,!!!!/opt/dist", "tex", fs::path("/home/u"), roots);
  add_texmf_roots("~/skipped", "tex", std::nullopt, roots);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0].path, "/opt/tex/local");
  // A root named again under another source keeps its first one, so the order of the calls decides
  // between "user" and "tex".
  EXPECT_EQ(roots[0].source, "user");
  EXPECT_EQ(roots[1].path, "/home/u/texmf");
  EXPECT_EQ(roots[1].source, "user");
  EXPECT_EQ(roots[2].path, "/opt/dist");
  EXPECT_EQ(roots[2].source, "tex");
}

// A lookup's answer counts only its absolute paths: kpsewhich names a file of the folder it runs
// in relatively, and that folder is no part of the TeX trees.
TEST(FontFileFolders, LookupsCountOnlyAbsolutePaths) {
  // Also covers a CRLF line end, a space inside a path, which must survive the trimming, and a
  // last line without a newline.
  EXPECT_EQ(found_files("./Alegreya.fontspec\n"
                        "/usr/share/texlive/texmf-dist/tex/latex/x/FandolSong.fontspec\r\n"
                        "  /a b/c.fontspec  \n"
                        "rel/d.fontspec\n"
                        "\n"
                        "/last.fontspec"),
            (std::vector<std::string>{
                "/usr/share/texlive/texmf-dist/tex/latex/x/FandolSong.fontspec",
                "/a b/c.fontspec", "/last.fontspec"}));
  EXPECT_EQ(found_files("./Alegreya.fontspec\n"), std::vector<std::string>{});
}

TEST(FontFileFolders, OnlyExistingFontFoldersOfEachRoot) {
  TempDir dir;
  fs::create_directories(dir.path / "both/fonts/opentype");
  fs::create_directories(dir.path / "both/fonts/truetype");
  fs::create_directories(dir.path / "tt/fonts/truetype");
  // A root whose fonts folder holds neither wanted subfolder contributes nothing.
  fs::create_directories(dir.path / "none/fonts/type1");
  std::vector<FontDir> folders = font_folders_of({{dir.path / "both", "user"},
                                                  {dir.path / "tt", "tex"},
                                                  {dir.path / "none", "tex"}});
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0].path, dir.path / "both/fonts/opentype");
  EXPECT_EQ(folders[1].path, dir.path / "both/fonts/truetype");
  EXPECT_EQ(folders[2].path, dir.path / "tt/fonts/truetype");
  EXPECT_EQ(folders[2].source, "tex");
}

TEST(FontFileFolders, RealKpsewhichNamesTheDistributionFonts) {
  std::vector<FontDir> dirs = font_dirs();
  // The answer may hold other trees, depending on the machine, so the test looks for one known
  // folder instead of comparing the list.
  bool found = false;
  for (const FontDir& dir : dirs) {
    if (dir.path == "/usr/share/texlive/texmf-dist/fonts/opentype") {
      found = true;
      EXPECT_EQ(dir.source, "tex");
    }
  }
  EXPECT_TRUE(found);
  // An empty argument list gives an empty text, not nullopt, which would mean that kpsewhich gave
  // no answer.
  EXPECT_EQ(run_kpsewhich({}), std::string());
}

TEST(FontFileListing, MatchesExtensionsSortsAndEndsLinkCycles) {
  TempDir dir;
  // ".otf" has no extension, since its dot is the first character, and "x.otf.bak" counts as
  // "bak".
  for (const char* name : {"b/Z.OTF", "b/a.ttf", "a.otf", ".otf", "c/d/e.Ttf", "note.txt",
                           "noext", "b/x.otf.bak"}) {
    write_text(dir.path / name, "x");
  }
  // The link leads back to the top folder; if the walk did not notice that, each font would be
  // listed again below c/d/loop, level after level.
  fs::create_directory_symlink(dir.path, dir.path / "c/d/loop");
  std::vector<fs::path> files = list_font_files(dir.path, {"otf", "ttf"});
  // Names sort by byte value, so "Z.OTF" comes before "a.ttf", and the spelling on disk is kept
  // although extensions match in any case.
  std::vector<fs::path> expected = {dir.path / "a.otf", dir.path / "b/Z.OTF",
                                    dir.path / "b/a.ttf", dir.path / "c/d/e.Ttf"};
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(list_font_files(dir.path / "missing", {"otf"}).empty());
}

TEST(FontFileListing, FolderLinkedTwiceIsListedUnderBothPaths) {
  TempDir dir;
  write_text(dir.path / "real/f.otf", "x");
  fs::create_directory_symlink(dir.path / "real", dir.path / "link");
  std::vector<fs::path> files = list_font_files(dir.path, {"otf"});
  // Only a folder met again below itself is cut off; siblings that lead to the same folder are
  // both walked, so one font can appear under two paths.
  EXPECT_EQ(files, (std::vector<fs::path>{dir.path / "link/f.otf", dir.path / "real/f.otf"}));
}

TEST(FontFileListing, FifoIsNeverWaitedOn) {
  TempDir dir;
  // Nothing ever opens the writing end, so a blocking open for reading would hang the test here
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path / "pipe.ttf").c_str(), 0600), 0);
  FontFile file(dir.path / "pipe.ttf");
  EXPECT_FALSE(file.is_open());
}

}  // namespace
}  // namespace quor
