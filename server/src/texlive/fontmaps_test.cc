/*
 * Tests the registration of font maps, mostly with shell scripts standing in for updmap-user and
 * kpsewhich. MapTrees lays out temporary trees, and its scripts append their name and arguments to
 * one shared log, so comparing the log checks which calls were made, in which order, and that no
 * others were. A test fills the trees and installs the tool environment before it calls
 * setup_case_font_maps. The last test runs the real updmap-user instead.
 */
#include "texlive/fontmaps.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// The last test copies its map from here, so it needs the knitting package installed at this
// place; fs::copy_file throws when the file is absent.
const fs::path kKnitting = "/usr/share/texlive/texmf-dist/fonts/map/dvips/knitting";

// A user tree, a configuration tree and a bin folder of fake tools, installed as the tool
// environment for the test.
struct MapTrees {
  // Must stay the first member: the paths below are initialised from it in declaration order.
  TempDir dir;
  fs::path home = dir.path / "texmf";
  fs::path config = dir.path / "config";
  fs::path bin = dir.path / "bin";
  fs::path log = dir.path / "calls.log";

  MapTrees() { fs::create_directories(bin); }
  void use_fake_tools(bool with_config = true) {
    std::vector<std::pair<std::string, std::string>> vars = {{"TEXMFHOME", home.string()}};
    if (with_config) vars.emplace_back("TEXMFCONFIG", config.string());
    set_tool_env(ToolEnv{vars, bin.string(), true});
  }
  // A fake that logs its arguments as one line and fails when they mention `fail_on`; else it
  // prints `prints` and succeeds.
  void fake(const std::string& name, const std::string& fail_on = "\x01",
            const std::string& prints = "") {
    // The call is logged before the failure check, so failed calls show up in calls() too. The
    // default fail_on is a control byte that no test passes as an argument; an empty string would
    // match every call. A call without arguments is logged with a trailing space, as "updmap-user
    // ".
    write_text(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + log.string() +
                               "'\ncase \"$*\" in *'" + fail_on +
                               "'*) echo \"out of luck\"; exit 1;; esac\necho '" + prints +
                               "'\nexit 0\n");
    // The text file becomes a program only with the execute permission.
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::string calls() const { return read_text(log); }
};

TEST(CaseFontMaps, ConfigurationWords) {
  // The "\r\n" ending must leave no "\r" on a.map, and "solo" and the empty line have no second
  // word to give.
  EXPECT_EQ(listed_map_words("Map a.map\r\n#! MixedMap b.map\n  jaEmbed noEmbed extra\nsolo\n\n"),
            (std::vector<std::string>{"a.map", "MixedMap", "noEmbed"}));
  TempDir dir;
  write_text(dir.path / "one/web2c/updmap.cfg", "Map one.map\n");
  write_text(dir.path / "bad/web2c/updmap.cfg", "Map \xFF.map\n");
  // Of the four roots only the first gives a text: the second is unset, the third holds the byte
  // FF, which is never valid UTF-8, and the fourth has no file.
  EXPECT_EQ(read_updmap_cfg({(dir.path / "one").string(), std::nullopt,
                             (dir.path / "bad").string(), (dir.path / "none").string()}),
            (std::vector<std::string>{"Map one.map\n"}));
}

TEST(CaseFontMaps, EnablesUnlistedMapsInOrderOnce) {
  MapTrees t;
  t.fake("updmap-user");
  t.fake("kpsewhich");
  // Three maps are to be enabled: first.map keeps the MixedMap of its first declaration, again.map
  // is queued once, and disabled.map counts as unlisted because the second word of its "#!" line
  // is "Map". listed.map is skipped, and addKanjiMap is not a declaration that is picked up.
  write_text(t.home / "tlpkg/texlive.tlpdb",
             "name a\nexecute addMixedMap first.map\nexecute addMap listed.map\n"
             "execute addMap again.map\n\nname b\nexecute addMap first.map\n"
             "execute addMap again.map\nexecute addMap disabled.map\nexecute addKanjiMap k.map\n");
  write_text(t.home / "web2c/updmap.cfg", "Map listed.map\n");
  // The comment after noEmbed makes the line longer than two words, so neither the kpsewhich probe
  // nor a --setoption call may appear in the log.
  write_text(t.config / "web2c/updmap.cfg", "#! Map disabled.map\njaEmbed noEmbed # note\n");
  t.use_fake_tools();
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(3u));
  EXPECT_EQ(t.calls(),
            "updmap-user --nomkmap --enable MixedMap=first.map\n"
            "updmap-user --nomkmap --enable Map=again.map\n"
            "updmap-user --nomkmap --enable Map=disabled.map\n"
            "updmap-user \n");
}

TEST(CaseFontMaps, SwitchesJapaneseEmbeddingOnlyWhenTheFontIsFound) {
  struct Case {
    const char* what;
    std::string config;
    const char* kpsewhich_says;  // none: it fails
    std::string calls;
  };
  // The first three cases start with this probe. In the last one the third word rules the switch
  // out before kpsewhich is asked, so its log is empty.
  const std::string asked = "kpsewhich -- HaranoAjiMincho-Regular.otf\n";
  const char* found = "/trees/fonts/HaranoAjiMincho-Regular.otf";
  const Case cases[] = {
      {"switch needed and font found", "  jaEmbed \t noEmbed  \n", found,
       asked + "updmap-user --nomkmap --setoption jaEmbed haranoaji\nupdmap-user \n"},
      {"font not found", "jaEmbed noEmbed\n", nullptr, asked},
      // A file of that name in a working folder is no font of the trees.
      {"found only in a working folder", "jaEmbed noEmbed\n", "./HaranoAjiMincho-Regular.otf",
       asked},
      {"third word", "jaEmbed noEmbed #x\n", found, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapTrees t;
    t.fake("updmap-user");
    // For a font that is not found the fake fails on "Harano", which is part of the font name in
    // its arguments.
    t.fake("kpsewhich", c.kpsewhich_says ? "\x01" : "Harano",
           c.kpsewhich_says ? c.kpsewhich_says : "");
    write_text(t.config / "web2c/updmap.cfg", c.config);
    t.use_fake_tools();
    // 0 also holds for the case that switches the embedding, since no map is enabled there.
    EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(0u));
    EXPECT_EQ(t.calls(), c.calls);
  }
}

TEST(CaseFontMaps, FailuresStopTheSequence) {
  MapTrees t;
  // a.map passes and b.map fails, so c.map is not tried and the regeneration does not run.
  t.fake("updmap-user", "b.map");
  write_text(t.home / "tlpkg/texlive.tlpdb",
             "name p\nexecute addMap a.map\nexecute addMap b.map\nexecute addMap c.map\n");
  t.use_fake_tools();
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(std::string("登记 b.map 失败：out of luck")));
  EXPECT_EQ(t.calls(),
            "updmap-user --nomkmap --enable Map=a.map\nupdmap-user --nomkmap --enable Map=b.map\n");

  // With the program gone the search itself fails, which has its own message.
  fs::remove(t.bin / "updmap-user");
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(std::string("找不到 updmap-user")));
  // Present but not runnable: the start failure's text follows the fixed words.
  write_text(t.bin / "updmap-user", "not a program");
  FontMapsOutcome outcome = setup_case_font_maps();
  ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
  // Only the fixed words are compared; what follows comes from start_error_text.
  EXPECT_TRUE(std::get<std::string>(outcome).starts_with("无法运行 updmap-user："))
      << std::get<std::string>(outcome);

  // Enabling passes, the regeneration (no arguments) fails.
  write_text(t.bin / "updmap-user",
             "#!/bin/sh\ncase \"$*\" in '') echo regen broke; exit 3;; esac\nexit 0\n");
  fs::permissions(t.bin / "updmap-user", fs::perms::owner_all);
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(std::string("生成字体映射失败：regen broke")));
}

TEST(CaseFontMaps, NothingToDoRunsNoToolAndNeedsNone) {
  MapTrees t;
  // No fake was written, so a search for updmap-user would end in its not-found message; 0 shows
  // that the function returned before it.
  t.use_fake_tools(false);
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(0u));
  EXPECT_EQ(t.calls(), "");
  // TEXMFHOME is removed from the process environment as well as from the tool environment, so the
  // machine's own setting cannot change the result.
  quor_test::ScopedEnv unset("TEXMFHOME", std::nullopt);
  set_tool_env(ToolEnv{});
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(std::string("没有设置 TEXMFHOME")));
}

TEST(CaseFontMaps, RealUpdmapEnablesTheMapOfACopiedPackage) {
  MapTrees t;
  // The knitting package's map and fonts copied into the user tree as tlmgr would put them.
  fs::create_directories(t.home / "fonts/map/dvips/knitting");
  fs::copy_file(kKnitting / "knitfont.map", t.home / "fonts/map/dvips/knitting/knitfont.map");
  write_text(t.home / "tlpkg/texlive.tlpdb",
             "name knitting\ncategory Package\nexecute addMap knitfont.map\nrunfiles size=1\n"
             " RELOC/fonts/map/dvips/knitting/knitfont.map\n");
  // No bin folder is given here, so the installed tools are used. TEXMFVAR and TEXMFCONFIG point
  // into the temporary folder, which keeps the written configuration and maps out of the user's
  // own trees.
  set_tool_env(ToolEnv{{{"TEXMFHOME", t.home.string()},
                        {"TEXMFVAR", (t.dir.path / "var").string()},
                        {"TEXMFCONFIG", t.config.string()}},
                       std::nullopt,
                       true});
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(1u));
  // Checks both effects: the entry in the configuration, and the fonts in the regenerated
  // pdftex.map.
  EXPECT_NE(read_text(t.config / "web2c/updmap.cfg").find("Map knitfont.map"), std::string::npos);
  EXPECT_NE(read_text(t.dir.path / "var/fonts/map/pdftex/updmap/pdftex.map").find("knit"),
            std::string::npos);
  // Listed now: a second call has nothing to do.
  EXPECT_EQ(setup_case_font_maps(), FontMapsOutcome(0u));
}

}  // namespace
}  // namespace quor
