/*
 * Checks the database parser, the package records and the merged ownership map against small trees
 * written to temporary folders. One shared database text with mixed line ends, stray lines and
 * repeated groups feeds both the removal view and the plain package list. The two must differ in a
 * fixed way: the view reports files of every group and a message on failure, the list has run
 * files only and is empty on failure. The last test also goes through the process-wide tool
 * environment, which it replaces.
 */
#include "texlive/usertree.h"

#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

// A tlpdb as tlmgr keeps it in user mode, with the awkward lines its parser must survive.
constexpr const char* kTlpdb =
    "stray line before any package\n"
    " RELOC/ignored.sty\n"
    "name 00texlive.installation\r\n"
    "category TLCore\r\n"
    "depend setting_usertree:1\r\n"
    "\r\n"
    "name foo\r\n"
    "category Package\r\n"
    "execute addMap foo.map\r\n"
    "execute addMixedMap  bar.map \r\n"
    "execute addKanjiMap kanji.map\r\n"
    "execute addMap\r\n"
    "execute AddFormat name=foo\r\n"
    "runfiles size=3\r\n"
    " RELOC/tex/latex/foo/foo.sty\r\n"
    " RELOC/tex/latex/foo/foo.cls\r\n"
    " RELOC/RELOC/a.sty\r\n"
    " texmf-dist/tex/a.sty details=1\r\n"
    " \r\n"
    " RELOC/fonts/map/foo.map\r\n"
    "docfiles size=5\r\n"
    " RELOC/doc/foo/README\r\n"
    "\r\n"
    "name bar.universal-darwin\n"
    "runfiles size=1\n"
    " bin/universal-darwin/bar\n"
    "\n"
    "name baz\n"
    "runfiles size=2\n"
    " tex/latex/baz/baz.sty\n"
    "docfiles size=1\n"
    " doc/baz/baz.pdf\n"
    "runfiles size=1\n"
    " tex/latex/baz/late.sty\n"
    "srcfiles size=1\n"
    " source/baz/baz.dtx\n"
    " tex/latex/baz/not-a-runfile.sty\n";

// A removal's view: every file group, read a block at a time, lines cut by the blocks included
// (a description just short of one block puts a documentation file's line across its end); a database that
// is absent is empty, one that cannot be read whole is refused by a message naming it.
TEST(UserTreeDatabase, TheViewListsEveryFileGroupAndRefusesWhatCannotBeReadWhole) {
  TempDir dir;
  // The offset just behind "doc/", so the cut falls inside the path.
  const size_t cut = std::string_view(kTlpdb).find("doc/foo/README") + 4;
  // The fixed parts are 9 + 9 + 1 = 19 bytes, so pad is 65536 - cut bytes long and the first 64
  // KiB block ends right after " RELOC/doc/". The rest of that line, "foo/README", comes with the
  // second block and must be joined to it.
  const std::string pad = "name pad\nlongdesc " + std::string(65536 - 19 - cut, 'x') + "\n";
  write_text(dir.path / "tlpkg/texlive.tlpdb", pad + kTlpdb);
  const std::set<std::string> candidates = {"doc/foo/README", "source/baz/baz.dtx",
                                            "bin/universal-darwin/bar", "tex/latex/nobody.sty"};
  auto read = read_tlpdb_view(dir.path, candidates, {"baz"});
  ASSERT_TRUE(std::holds_alternative<TlpdbView>(read)) << std::get<std::string>(read);
  const TlpdbView& view = std::get<TlpdbView>(read);
  // "pad" appears although it lists no file, while the "00texlive" entry is passed over.
  EXPECT_EQ(view.names, (std::vector<std::string>{"pad", "foo", "bar.universal-darwin", "baz"}));
  EXPECT_EQ(view.listed, (std::set<std::string>{"doc/foo/README", "source/baz/baz.dtx",
                                                "bin/universal-darwin/bar"}));
  // Database order across groups: the second runfiles group of baz comes after its documentation
  // file.
  EXPECT_EQ(view.files.at("baz"),
            (std::vector<std::string>{"tex/latex/baz/baz.sty", "doc/baz/baz.pdf",
                                      "tex/latex/baz/late.sty", "source/baz/baz.dtx",
                                      "tex/latex/baz/not-a-runfile.sty"}));
  // These are foo.map and bar.map. The addKanjiMap and AddFormat lines and the addMap line without
  // a name give none.
  EXPECT_EQ(view.maps.size(), 2u);

  // No database at all must give an empty view and no message.
  TempDir none;
  auto absent = read_tlpdb_view(none.path, candidates);
  ASSERT_TRUE(std::holds_alternative<TlpdbView>(absent));
  EXPECT_TRUE(std::get<TlpdbView>(absent).names.empty());

  // The bad byte comes after "name pad", so one package has been handed on by the time the read is
  // refused.
  write_text(dir.path / "tlpkg/texlive.tlpdb", pad + "shortdesc \xff\n" + kTlpdb);
  auto refused = read_tlpdb_view(dir.path, candidates);
  ASSERT_TRUE(std::holds_alternative<std::string>(refused));
  EXPECT_NE(std::get<std::string>(refused).find((dir.path / "tlpkg/texlive.tlpdb").string()),
            std::string::npos);
  // The list form drops that package too and does not return a partial result.
  EXPECT_TRUE(parse_user_tlpdb(dir.path).empty());
}

TEST(UserTreeDatabase, ParsesPackagesRunFilesAndMaps) {
  TempDir dir;
  write_text(dir.path / "tlpkg/texlive.tlpdb", kTlpdb);
  std::vector<TlpdbPackage> packages = parse_user_tlpdb(dir.path);
  ASSERT_EQ(packages.size(), 3u);
  EXPECT_EQ(packages[0].name, "foo");
  // Shows the doubled prefix removed, the "details=1" attribute dropped and foo.map still counted
  // after the line that holds a single space. The README is missing because it belongs to
  // docfiles.
  EXPECT_EQ(packages[0].files,
            (std::vector<std::string>{"tex/latex/foo/foo.sty", "tex/latex/foo/foo.cls", "a.sty",
                                      "texmf-dist/tex/a.sty", "fonts/map/foo.map"}));
  EXPECT_EQ(packages[0].maps, (std::vector<std::string>{"foo.map", "bar.map"}));
  EXPECT_EQ(packages[1].name, "bar.universal-darwin");
  EXPECT_EQ(packages[1].files, (std::vector<std::string>{"bin/universal-darwin/bar"}));
  EXPECT_EQ(packages[2].name, "baz");
  // Both runfiles groups count; the style file under srcfiles does not, whatever its extension.
  EXPECT_EQ(packages[2].files,
            (std::vector<std::string>{"tex/latex/baz/baz.sty", "tex/latex/baz/late.sty"}));
}

TEST(UserTreeDatabase, UnreadableOrNonUtf8DatabaseIsEmpty) {
  TempDir dir;
  EXPECT_TRUE(parse_user_tlpdb(dir.path).empty());
  // Here the bad byte sits in a file name, after the package has been announced.
  write_text(dir.path / "tlpkg/texlive.tlpdb", "name foo\nrunfiles size=1\n a\xFF.sty\n");
  EXPECT_TRUE(parse_user_tlpdb(dir.path).empty());
}

TEST(UserTreeDatabase, PackageNameRule) {
  // The length limit is met from both sides: 64 characters pass and 65 do not.
  const std::pair<std::string, bool> cases[] = {
      {"amsmath", true},     {"foo.universal-darwin", true}, {"a_b-C9", true},
      {"", false},           {"-x", false},                  {"a/b", false},
      {"a b", false},        {"caf\xC3\xA9", false},         {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid_package_name(name), valid) << name;
}

TEST(UserTreeRecords, ListsValidNamesInByteOrderAndReadsRecords) {
  TempDir dir;
  fs::path tree = dir.path / "texmf";
  fs::create_directories(tree);
  fs::path records = dir.path / "packages";
  EXPECT_EQ(package_record_dir(tree), records);
  // Four of these must vanish: the wrong extension, the leading dash, the space and the empty name
  // of ".json". In byte order "B" (0x42) sorts before "a" (0x61).
  for (const char* name : {"b.json", "a.json", "notes.txt", "-x.json", "with space.json",
                           "B.json", ".json"}) {
    write_text(records / name, "[]");
  }
  EXPECT_EQ(list_package_records(tree), (std::vector<std::string>{"B", "a", "b"}));

  // An empty array is a valid record without files, which differs from none. Numbers, text after
  // the array and an object without the expected shape all give none.
  const std::pair<std::string, std::optional<std::vector<std::string>>> cases[] = {
      {"[\n  \"tex/a.sty\",\n  \"tex/b.cls\"\n]\n",
       std::vector<std::string>{"tex/a.sty", "tex/b.cls"}},
      {" [] \t\r\n", std::vector<std::string>{}},
      {"[1, 2]", std::nullopt},
      {"[\"a\"] trailing", std::nullopt},
      {"{\"a\": 1}", std::nullopt},
  };
  // Each case overwrites the same r.json, which is written only after the listing above was
  // checked.
  for (const auto& [text, expected] : cases) {
    write_text(records / "r.json", text);
    EXPECT_EQ(read_package_record(tree, "r"), expected) << text;
  }
  EXPECT_FALSE(read_package_record(tree, "missing"));
}

TEST(UserTreeRecords, RecordFolderSitsBesideTheTree) {
  EXPECT_EQ(package_record_dir("/a/b"), fs::path("/a/packages"));
  // The trailing slash must not shift the folder into the tree.
  EXPECT_EQ(package_record_dir("/a/b/"), fs::path("/a/packages"));
  EXPECT_EQ(package_record_dir("/"), fs::path("/packages"));
  EXPECT_EQ(package_record_dir(""), fs::path("packages"));
  EXPECT_EQ(package_record_path("/a/b", "foo"), fs::path("/a/packages/foo.json"));
}

TEST(UserTreeOwners, DatabaseBeatsRecordsAndEarlierBeatsLater) {
  TempDir dir;
  fs::path tree = dir.path / "texmf";
  // Both packages list tex/shared.sty, so the earlier one has to keep it.
  write_text(tree / "tlpkg/texlive.tlpdb",
             "name one\nrunfiles size=1\n RELOC/tex/shared.sty\n RELOC/tex/one.sty\n\n"
             "name two\nrunfiles size=1\n tex/shared.sty\n tex/two.sty\n");
  // tex/one.sty already has its owner from the database, so this record adds only tex/rec.sty.
  write_text(dir.path / "packages/rec.json", "[\"tex/one.sty\", \"tex/rec.sty\"]");
  // A record that cannot be parsed is passed over without spoiling the others.
  write_text(dir.path / "packages/broken.json", "not json");
  FileOwners owners = user_tree_owners(tree);
  EXPECT_EQ(owners, (FileOwners{{"tex/one.sty", "one"},
                                {"tex/rec.sty", "rec"},
                                {"tex/shared.sty", "one"},
                                {"tex/two.sty", "two"}}));

  set_tool_env(ToolEnv{{{"TEXMFHOME", tree.string()}}, std::nullopt, true});
  EXPECT_EQ(scan_user_tree_packages(), owners);
  // The empty result below needs TEXMFHOME gone from the process environment as well as from the
  // tool environment.
  quor_test::ScopedEnv unset("TEXMFHOME", std::nullopt);
  set_tool_env(ToolEnv{});
  EXPECT_TRUE(scan_user_tree_packages().empty());
}

}  // namespace
}  // namespace quor
