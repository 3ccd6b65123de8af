/*
 * Checks the inventory from its parts up to the whole list. The row tests feed literal lines and
 * rows to the parsing, filtering and sorting functions without running a tool. The list tests run
 * a scripted tlmgr with known answers and then a real one. These choose their tools through
 * set_tool_env, which has to be called before the list is asked for, because the list function
 * takes no environment of its own.
 */
#include "texlive/inventory.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

using Row = std::vector<std::string>;

TEST(PackageInventoryRows, SplitsTlmgrFields) {
  // The first two lines spell the inner quotes in the two accepted ways and must give the same
  // row. In "a,b\,c,d,e" the backslash stands outside quotes, so it escapes nothing and the comma
  // after it still splits. The last three have one, one and six fields.
  const std::pair<std::string, std::optional<Row>> cases[] = {
      {"amsmath,Package,2.17,\"AMS mathematical facilities, \"\"ams\"\"\",4096",
       Row{"amsmath", "Package", "2.17", "AMS mathematical facilities, \"ams\"", "4096"}},
      {"amsmath,Package,2.17,\"AMS mathematical facilities, \\\"ams\\\"\",4096",
       Row{"amsmath", "Package", "2.17", "AMS mathematical facilities, \"ams\"", "4096"}},
      {"a,Package,,\"back\\slash\",1", Row{"a", "Package", "", "back\\slash", "1"}},
      {"a,b\\,c,d,e", Row{"a", "b\\", "c", "d", "e"}},
      {"tlmgr: package repository /x (not verified)", std::nullopt},
      {"", std::nullopt},
      {"a,b,c,d,e,f", std::nullopt},
  };
  for (const auto& [line, row] : cases) EXPECT_EQ(split_info_fields(line), row) << line;
}

TEST(PackageInventoryRows, CategoriesAndSizes) {
  EXPECT_TRUE(is_package_category({"amsmath", "Package", "", "", ""}));
  // The category alone would pass; the dot in the name is what rules this row out.
  EXPECT_TRUE(is_package_category({"texlive.infra", "TLCore", "", "", ""}) == false);
  EXPECT_TRUE(is_package_category({"kpathsea", "TLCore", "", "", ""}));
  EXPECT_FALSE(is_package_category({"collection-basic", "Collection", "", "", ""}));
  EXPECT_FALSE(is_package_category({"scheme-full", "Scheme", "", "", ""}));
  EXPECT_FALSE(is_package_category({"kpathsea.x86_64-linux", "Package", "", "", ""}));

  // The last pair straddles the 64-bit limit: the largest value is read, and one more gives none
  // instead of wrapping round to 0.
  const std::pair<std::string, std::optional<uint64_t>> sizes[] = {
      {"123", 123},          {"+7", 7},       {"-1", std::nullopt}, {"12k", std::nullopt},
      {"", std::nullopt},    {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, bytes] : sizes) {
    PackageInfo info = parse_info_line({"n", "Package", "1.0", "d", text});
    EXPECT_EQ(info.bytes, bytes) << text;
    EXPECT_EQ(info.source, "tex");
    EXPECT_EQ(info.version, "1.0");
    EXPECT_EQ(info.desc, "d");
  }
}

TEST(PackageInventoryRows, SortsByNameBytesStably) {
  std::vector<PackageInfo> list;
  for (const char* name : {"abc", "ab", "Zed", "abc", "a"}) {
    // The list is empty only for the first "abc", so that one is marked "tex" and the second
    // "user". The expected order of the two then shows that the sort is stable.
    list.push_back(PackageInfo{std::nullopt, name, "", "", list.empty() ? "tex" : "user"});
  }
  sort_package_list(list);
  std::vector<std::string> names;
  for (const PackageInfo& info : list) names.push_back(info.name + "/" + info.source);
  // "Zed" comes first because upper-case letters have smaller byte values than lower-case ones.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed/user", "a/user", "ab/user", "abc/tex",
                                             "abc/user"}));
}

// A fake tlmgr that answers "info" with one list for the installation and another in user mode.
struct FakeTlmgr {
  // Declared before home and bin, whose initialisers use its path; members are initialised in
  // order of declaration.
  TempDir dir;
  fs::path home = dir.path / "texmf";
  fs::path bin = dir.path / "bin";
  FakeTlmgr() {
    // The script looks only at its first argument, so it also relies on --usermode being passed
    // ahead of "info". The installation's answer mixes in a warning, a collection and a dotted
    // name, which must all be filtered out, and the user-mode answer repeats both a name of the
    // installation and one of its own.
    write_text(bin / "tlmgr",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "--usermode)\n"
               "  echo 'shared,Package,9,\"user copy\",1'\n"
               "  echo 'userpkg,Package,,\"In the user tree\",+20'\n"
               "  echo 'userpkg,Package,,\"repeated\",21'\n"
               "  exit 0;;\n"
               "esac\n"
               "echo 'tlmgr: warning line'\n"
               "echo 'shared,Package,1.0,\"From the installation\",100'\n"
               "echo 'collection-basic,Collection,,\"x\",1'\n"
               "echo 'kpathsea.x86_64-linux,Package,,\"bin\",1'\n"
               "echo 'Alpha,TLCore,,\"core\",5'\n"
               "exit 0\n");
    // Without the execute bit the script could not be run as a tool.
    fs::permissions(bin / "tlmgr", fs::perms::owner_all);
  }
};

std::vector<std::string> rows_of(const std::vector<PackageInfo>& list) {
  std::vector<std::string> rows;
  for (const PackageInfo& p : list) {
    // An unknown size is written as "null", so that a size of 0 stays distinguishable in the
    // comparison.
    rows.push_back(p.name + "|" + p.source + "|" + p.version + "|" + p.desc + "|" +
                   (p.bytes ? std::to_string(*p.bytes) : "null"));
  }
  return rows;
}

TEST(PackageInventoryList, MergesInstallationUserModeAndRecords) {
  FakeTlmgr t;
  // Five bytes of content; the record below also names gone.sty, which does not exist and adds
  // nothing, so "rec" is expected with 5.
  write_text(t.home / "tex/latex/rec/rec.sty", "12345");
  write_text(t.dir.path / "packages/rec.json", R"(["tex/latex/rec/rec.sty", "gone.sty"])");
  // This package is in the user-mode answer too. That answer is read first, so its description and
  // its size of +20 are kept and the record is passed over.
  write_text(t.dir.path / "packages/userpkg.json", "[]");
  // Not valid JSON, so the size is unknown and not 0. In the next record the list is readable but
  // its file is gone, which does give 0.
  write_text(t.dir.path / "packages/broken.json", "{");
  write_text(t.dir.path / "packages/empty.json", "[\"vanished.sty\"]");
  set_tool_env(ToolEnv{{{"TEXMFHOME", t.home.string()}}, t.bin.string(), true});
  EXPECT_EQ(rows_of(*list_packages_task(true)),
            (std::vector<std::string>{"Alpha|tex||core|5",
                                      "broken|user|||null",
                                      "empty|user|||0",
                                      "rec|user|||5",
                                      "shared|tex|1.0|From the installation|100",
                                      "userpkg|user||In the user tree|20"}));
  // The user's own TeX: the installation only, no record read.
  EXPECT_EQ(rows_of(*list_packages_task(false)),
            (std::vector<std::string>{"Alpha|tex||core|5",
                                      "shared|tex|1.0|From the installation|100"}));
  // The search path names a directory without a tlmgr, so the result must be none and not an empty
  // list.
  set_tool_env(ToolEnv{{}, (t.dir.path / "nothing").string(), false});
  EXPECT_FALSE(list_packages_task(false));
}

// Debian's TeX Live has no package database of its own; the user tree that tlmgr itself set up
// lists what it holds, merged with the package records.
TEST(PackageInventoryList, RealTlmgrListsTheUserTree) {
  TempDir dir;
  fs::path tree = dir.path / "texmf";
  set_tool_env(ToolEnv{{{"TEXMFHOME", tree.string()}}, std::nullopt, true});
  Command init = tool_command("tlmgr");
  init.args = {"init-usertree"};
  // Has to succeed first: the database extended below lies inside the tree that this command sets
  // up, and opening a file for writing creates no directories.
  ASSERT_TRUE(run_limited(init, std::chrono::steady_clock::now() + std::chrono::minutes(10)));
  // Entries in the package database are separated by blank lines, so the text starts with a line
  // break to keep it apart from whatever the file ends with.
  std::ofstream(tree / "tlpkg/texlive.tlpdb", std::ios::app)
      << "\nname knitting\ncategory Package\nrevision 1\nshortdesc Knitting patterns\n"
         "catalogue-version 3.0\nrunfiles size=1\n tex/latex/knitting/knitting.sty\n";
  write_text(dir.path / "packages/direct.json", "[]");
  std::optional<std::vector<PackageInfo>> list = list_packages_task(true);
  ASSERT_TRUE(list);
  std::vector<std::string> rows = rows_of(*list);
  // Cuts the size column off at the last bar, so the test does not depend on the size that tlmgr
  // works out for the entry.
  for (std::string& row : rows) row = row.substr(0, row.rfind('|'));
  // Debian's tlmgr answers the installation's question from the user tree too (it always runs
  // in user mode there), so the package is listed once, as the first answer gives it.
  EXPECT_EQ(rows, (std::vector<std::string>{"direct|user||", "knitting|tex|3.0|Knitting patterns"}));
}

}  // namespace
}  // namespace quor
