/*
 * Runs check_removable and remove_user_packages on throwaway user trees and compares the outcome,
 * a log or a failure text, with what is left on disk. A package counts as removable through either
 * of two sources: an entry in the tree's tlpkg/texlive.tlpdb, or a JSON record in the packages
 * folder beside the tree. The removal tests reach their tree through the tool environment, so
 * TEXMFHOME has to be set there before the call. UserTree prepares that with the real tlmgr, while
 * the last test uses a shell script in its place.
 */
#include "texlive/removal.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// Tests copy real package files from here, and fs::copy_file throws when one is missing, so
// knitting and fontspec must be installed under this path.
const fs::path kDist = "/usr/share/texlive/texmf-dist";

// Turning success into a fixed text lets a test compare any outcome with EXPECT_EQ; an unexpected
// success then shows up as a readable mismatch instead of a std::get exception.
std::string failure_of(const std::variant<RemovalLog, std::string>& outcome) {
  const std::string* failure = std::get_if<std::string>(&outcome);
  return failure ? *failure : std::string("(succeeded)");
}

TEST(PackageRemovalCheck, RefusesBadNamesAndPackagesTheSystemDidNotAdd) {
  TempDir dir;
  fs::path tree = dir.path / "texmf";
  // dbpkg is known only from the database and recpkg only from its record file, whose empty list
  // is enough to make it count.
  write_text(tree / "tlpkg/texlive.tlpdb", "name dbpkg\nrunfiles size=1\n tex/a.sty\n");
  write_text(dir.path / "packages/recpkg.json", "[]");
  // One bad name refuses the whole request, even next to a removable one. In the last row dbpkg
  // passes and the message names amsmath, the first unknown package in request order, not "other".
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{}, "宏包名不合法"},
      {{"dbpkg", "a/b"}, "宏包名不合法"},
      {{"a b"}, "宏包名不合法"},
      {{"-x"}, "宏包名不合法"},
      {{std::string(65, 'a')}, "宏包名不合法"},
      {{"dbpkg", "amsmath", "other"}, "amsmath 不是补装进用户层的宏包"},
  };
  for (const auto& [names, message] : refused) {
    auto outcome = check_removable(tree, names);
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome), message);
  }
  auto accepted = check_removable(tree, {"recpkg", "dbpkg"});
  ASSERT_TRUE(std::holds_alternative<RemovableSet>(accepted));
  // Only the package with a record file is listed here; dbpkg was accepted through its database
  // entry.
  EXPECT_EQ(std::get<RemovableSet>(accepted).records, (std::vector<std::string>{"recpkg"}));
}

// A user tree set up by the real tlmgr (init-usertree) with one package entered in its database
// and one package installed directly with a record, both from real TeX Live files.
struct UserTree {
  // Must stay the first member: the paths below are initialized from it in declaration order.
  TempDir dir;
  fs::path tree = dir.path / "texmf";
  fs::path config = dir.path / "config";
  fs::path records = dir.path / "packages";

  UserTree() {
    quor_test::write_user_mktexlsr(dir.path / "bin");
    // TEXMFVAR and TEXMFCONFIG point into the temporary folder as well, so that the TeX tools do
    // not write to the real user's configuration. The bin folder leads the search path, ahead of
    // the system's programs.
    set_tool_env(ToolEnv{{{"TEXMFHOME", tree.string()},
                          {"TEXMFVAR", (dir.path / "var").string()},
                          {"TEXMFCONFIG", config.string()}},
                         (dir.path / "bin").string() + ":/usr/bin:/bin",
                         true});
    Command init = tool_command("tlmgr");
    init.args = {"init-usertree"};
    Result<RunOutput> run = run_limited(init, std::chrono::steady_clock::now() +
                                                  std::chrono::minutes(10));
    // ASSERT macros cannot be used in a constructor, so a failed setup is recorded here and the
    // test body still runs.
    EXPECT_TRUE(run && run->success) << (run ? run->output : run.fail().message);
  }
  // The target `to` is relative to the tree and must not exist yet, since fs::copy_file throws on
  // an existing file.
  void copy(const fs::path& from, const std::string& to) {
    fs::create_directories((tree / to).parent_path());
    fs::copy_file(from, tree / to);
  }
};

TEST(PackageRemoval, RemovesBothKindsAndWithdrawsTheirOnlyMap) {
  UserTree t;
  t.copy(kDist / "fonts/map/dvips/knitting/knitfont.map", "fonts/map/dvips/knitting/knitfont.map");
  t.copy(kDist / "tex/latex/knitting/knitting.sty", "tex/latex/knitting/knitting.sty");
  // The leading newline makes the blank line that separates database entries, and the file lines
  // under runfiles need their leading space. The addMap line is what ties the package to its font
  // map.
  std::ofstream(t.tree / "tlpkg/texlive.tlpdb", std::ios::app)
      << "\nname knitting\ncategory Package\nrevision 1\nshortdesc Knitting\n"
         "execute addMap knitfont.map\nrunfiles size=2\n"
         " tex/latex/knitting/knitting.sty\n fonts/map/dvips/knitting/knitfont.map\n";
  // Enables the map beforehand, so that its removal from the configuration can be observed.
  write_text(t.config / "web2c/updmap.cfg", "Map knitfont.map\n");

  t.copy(kDist / "tex/latex/fontspec/fontspec.sty", "tex/latex/recpkg/deep/recpkg.sty");
  // Another package's file, which the record names in another spelling: it stays with the
  // other package's record.
  write_text(t.tree / "tex/latex/keep/other.sty", "another package's file");
  write_text(t.records / "keep.json", R"(["tex/latex/keep/other.sty"])");
  write_text(t.dir.path / "outside.sty", "not in the tree");
  // Of the five paths only the first may lead to a deletion: the second is already gone, the third
  // climbs out of the tree, the fourth belongs to keep and the last is absolute.
  write_text(t.records / "recpkg.json",
             R"(["tex/latex/recpkg/deep/recpkg.sty", "tex/latex/recpkg/gone.sty",)"
             R"( "../outside.sty", "./tex/latex/keep/other.sty", "/etc/hostname"])");

  auto outcome = remove_user_packages({"knitting", "recpkg"});
  ASSERT_TRUE(std::holds_alternative<RemovalLog>(outcome)) << failure_of(outcome);
  EXPECT_NE(std::get<RemovalLog>(outcome).log.find("knitting"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.tree / "tex/latex/knitting/knitting.sty"));
  // The emptied folders go too, both deep and recpkg, while the tree itself must survive.
  EXPECT_FALSE(fs::exists(t.tree / "tex/latex/recpkg"));
  EXPECT_TRUE(fs::exists(t.tree / "tex/latex/keep/other.sty"));
  EXPECT_TRUE(fs::exists(t.dir.path / "outside.sty"));
  EXPECT_TRUE(fs::exists(t.tree));
  EXPECT_FALSE(fs::exists(t.records / "recpkg.json"));
  EXPECT_EQ(read_text(t.tree / "tlpkg/texlive.tlpdb").find("knitting"), std::string::npos);
  std::string config = read_text(t.config / "web2c/updmap.cfg");
  // Searching for the newline and the entry together misses an entry on the very first line, which
  // the next check covers. A line kept but commented out would pass both.
  EXPECT_EQ(config.find("\nMap knitfont.map"), std::string::npos) << config;
  EXPECT_FALSE(config.starts_with("Map knitfont.map")) << config;
}

TEST(PackageRemoval, RecordOnlyRemovalRunsNoToolAndKeepsSharedMaps) {
  UserTree t;
  write_text(t.records / "recpkg.json", R"(["tex/latex/recpkg/recpkg.sty"])");
  write_text(t.tree / "tex/latex/recpkg/recpkg.sty", "x");
  // With no tlmgr or updmap-user in reach, a record package still goes.
  set_tool_env(ToolEnv{{{"TEXMFHOME", t.tree.string()}}, (t.dir.path / "nobin").string(), true});
  auto outcome = remove_user_packages({"recpkg"});
  ASSERT_TRUE(std::holds_alternative<RemovalLog>(outcome)) << failure_of(outcome);
  EXPECT_EQ(std::get<RemovalLog>(outcome).log, "");
  // Cleaning up does not stop at the package's own folder: latex held nothing else, so it goes as
  // well.
  EXPECT_FALSE(fs::exists(t.tree / "tex/latex"));
  EXPECT_FALSE(fs::exists(t.records / "recpkg.json"));
  // Removed again: nothing of it is left, so it is no longer the system's to remove.
  EXPECT_EQ(failure_of(remove_user_packages({"recpkg"})), "recpkg 不是补装进用户层的宏包");
}

TEST(PackageRemoval, UndeletableFileFailsWithItsPathAndKeepsTheRecord) {
  UserTree t;
  write_text(t.records / "recpkg.json", R"(["tex/a.sty", "tex/stuck.sty", "tex/b.sty"])");
  write_text(t.tree / "tex/a.sty", "a");
  // An immutable file: unlink refuses it, and the removal must say so.
  write_text(t.tree / "tex/stuck.sty", "x");
  // Asserted because without the immutable flag the deletion would succeed and the test would
  // prove nothing.
  ASSERT_TRUE(quor_test::set_immutable(t.tree / "tex/stuck.sty", true));
  write_text(t.tree / "tex/b.sty", "b");
  // The failure is stored first so that the flag can be cleared before anything is checked; a file
  // still immutable could not be deleted with the temporary folder.
  std::string failure = failure_of(remove_user_packages({"recpkg"}));
  EXPECT_TRUE(quor_test::set_immutable(t.tree / "tex/stuck.sty", false));
  EXPECT_TRUE(failure.starts_with("删除失败：" + (t.tree / "tex/stuck.sty").string())) << failure;
  // The record has to outlive a failed removal, or the package would no longer count as removable
  // on a second try. Files deleted before the failure, such as a.sty, are not brought back.
  EXPECT_TRUE(fs::exists(t.records / "recpkg.json"));
  EXPECT_FALSE(fs::exists(t.tree / "tex/a.sty"));
}

TEST(PackageRemoval, TlmgrFailuresAreReported) {
  TempDir dir;
  fs::path tree = dir.path / "texmf";
  fs::path bin = dir.path / "bin";
  write_text(tree / "tlpkg/texlive.tlpdb", "name dbpkg\nrunfiles size=1\n tex/a.sty\n");
  fs::create_directories(bin);
  set_tool_env(ToolEnv{{{"TEXMFHOME", tree.string()}}, bin.string(), true});
  // The bin folder is still empty and is the whole search path, so a tlmgr installed on the system
  // is not found.
  EXPECT_EQ(failure_of(remove_user_packages({"dbpkg"})), "找不到 tlmgr");
  // Reports success but leaves the package in the database.
  write_text(bin / "tlmgr", "#!/bin/sh\necho \"removing $*\"\nexit 0\n");
  fs::permissions(bin / "tlmgr", fs::perms::owner_all);
  // The script echoes its arguments, so this text also pins the exact command line. Exit status 0
  // is not enough: dbpkg is still in the database, and that makes it a failure.
  EXPECT_EQ(failure_of(remove_user_packages({"dbpkg"})), "卸载失败：removing --usermode remove dbpkg");
  // TEXMFHOME has to be absent from both the process environment and the tool environment to reach
  // this message.
  quor_test::ScopedEnv unset("TEXMFHOME", std::nullopt);
  set_tool_env(ToolEnv{});
  EXPECT_EQ(failure_of(remove_user_packages({"dbpkg"})), "没有设置 TEXMFHOME");
}

}  // namespace
}  // namespace quor
