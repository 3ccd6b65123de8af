/*
 * Runs the engine code against fake TeX Live trees in temporary folders. FakeBuiltin writes a root
 * with stub files and points the process-wide tool environment at it; located() then runs the real
 * lookup, and its BuiltinTex goes on to the link, manifest and install checks. The list tests only
 * set up files and environment, because list_engines takes nothing but the managed flag. Paths are
 * compared exactly, so the temporary folder's own path has to be canonical.
 */
#include "tex/engines.h"

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// A TeX Live-shaped root (bin/{platform}/tlmgr, release-texlive.txt, texmf-dist, tlpkg) and a
// per-year user tree beside it, installed as the managed tool environment.
struct FakeBuiltin {
  quor_test::ToolEnvReset reset;  // the environment is process-wide: later tests start clean
  // Members are initialised in declaration order: dir has to stay above root and user, whose paths
  // start from it.
  TempDir dir;
  std::string platform = "x86_64-linux";
  fs::path root = dir.path / "app" / "texlive";
  // The engine folder is derived as the parent of TEXMFHOME joined with "engine", so home and
  // engine have to stay siblings under this folder.
  fs::path user = dir.path / "data" / "texlive" / "2025";
  fs::path home = user / "texmf";
  fs::path var = user / "texmf-var";
  fs::path engine = user / "engine";

  // A test passes its own release text to make the year unreadable; the rest of the tree stays
  // complete.
  explicit FakeBuiltin(const std::string& release = "TeX Live 2025 version 2025\n") {
    write_text(root / "bin" / platform / "tlmgr", "#!/bin/sh\n");
    write_text(root / "release-texlive.txt", release);
    fs::create_directories(root / "texmf-dist");
    fs::create_directories(root / "tlpkg");
    use(root / "bin" / platform);
  }
  // Puts bin first on the search path, ahead of the engine binaries, and replaces the whole
  // environment. Without with_var TEXMFVAR is left out altogether rather than set to an empty
  // value.
  void use(const fs::path& bin, bool with_var = true) {
    std::vector<std::pair<std::string, std::string>> vars = {{"TEXMFHOME", home.string()}};
    if (with_var) vars.emplace_back("TEXMFVAR", var.string());
    set_tool_env(ToolEnv{vars, bin.string() + ":" + (engine / "bin" / platform).string(), true});
  }
  // On failure the text is recorded first, then std::get throws and ends the test, so no caller
  // goes on with a half-filled value.
  BuiltinTex located() const {
    auto b = locate_builtin_tex();
    if (auto* text = std::get_if<std::string>(&b)) ADD_FAILURE() << *text;
    return std::get<BuiltinTex>(b);
  }
};

// A test that wants this manifest accepted has to create both names of bins in the binary folder.
// The runfiles and formats are made-up paths that no test creates.
Manifest sample_manifest(uint32_t year) {
  return Manifest{.year = year,
                  .bins = {"luahbtex", "lualatex"},
                  .runfiles = {"/u/texmf/tex/luatex/a.lua"},
                  .formats = {"/u/texmf-var/web2c/luahbtex/lualatex.fmt"},
                  .bytes = 1234,
                  .base = "10-20",
                  .kanji = false};
}

TEST(EngineCatalogue, ProgramsContainersAndEstimates) {
  struct Program {
    const char* program;
    const char* id;  // nullptr: none
  };
  // Two programs may lead to one entry, as platex and uplatex do; a different case, a plain
  // "latex" and the empty name lead to none.
  for (const Program& c : std::vector<Program>{{"xelatex", "xetex"},
                                               {"pdflatex", "pdftex"},
                                               {"lualatex", "luahbtex"},
                                               {"platex", "ptex"},
                                               {"uplatex", "ptex"},
                                               {"LuaLaTeX", nullptr},
                                               {"latex", nullptr},
                                               {"", nullptr}}) {
    const EngineSpec* entry = engine_spec_for_program(c.program);
    if (c.id == nullptr) {
      EXPECT_EQ(entry, nullptr) << c.program;
    } else {
      ASSERT_NE(entry, nullptr) << c.program;
      EXPECT_EQ(entry->id, c.id);
    }
  }

  const EngineSpec& lua = *find_engine_spec("luahbtex");
  // The order counts as well: the platform container comes first, then the runtime containers as
  // the catalogue lists them.
  EXPECT_EQ(engine_containers(lua, "universal-darwin"),
            (std::vector<std::string>{"luahbtex.universal-darwin.tar.xz", "luahbtex.tar.xz",
                                      "luatex.tar.xz", "luaotfload.tar.xz"}));
  std::vector<std::string> ptex = engine_containers(*find_engine_spec("ptex"), "x86_64-linux");
  ASSERT_EQ(ptex.size(), 11u);
  EXPECT_EQ(ptex.front(), "uptex.x86_64-linux.tar.xz");
  EXPECT_EQ(ptex.back(), "adobemapping.tar.xz");
  EXPECT_TRUE(engine_containers(*find_engine_spec("xetex"), "x86_64-linux").empty());
  EXPECT_EQ(find_engine_spec("LuaHBTeX"), nullptr);

  // The name only has to contain "darwin", so this platform gets the same estimate as
  // universal-darwin. The next two show the exact match for aarch64-linux and the fallback for the
  // others.
  EXPECT_EQ(engine_download_bytes(lua, "x86_64-darwinlegacy"), 5312480u);
  EXPECT_EQ(engine_download_bytes(lua, "aarch64-linux"), 3308224u);
  EXPECT_EQ(engine_download_bytes(lua, "x86_64-linux"), 3433148u);
}

TEST(EngineLocate, LinkedBinFolderGivesCanonicalRootAndEngineFolder) {
  FakeBuiltin b;
  // The search path leads through a link outside the root. Root and platform have to come from the
  // link's target, since the link's own name is "linked", while tlmgr keeps the path it was found
  // by.
  fs::create_directory_symlink(b.root / "bin" / b.platform, b.dir.path / "linked");
  b.use(b.dir.path / "linked");
  BuiltinTex t = b.located();
  EXPECT_EQ(t.root, b.root);
  EXPECT_EQ(t.platform, b.platform);
  EXPECT_EQ(t.tlmgr, b.dir.path / "linked" / "tlmgr");
  EXPECT_EQ(t.engine_dir, b.engine);
  EXPECT_EQ(t.texmf_home, b.home);
  EXPECT_EQ(t.texmf_var, b.var);
  EXPECT_EQ(t.year, 2025u);
}

// Each block builds a fresh tree and breaks one piece of it, so the text can only come from that
// step.
TEST(EngineLocate, EachMissingPieceHasItsText) {
  {
    FakeBuiltin b;
    b.use(b.dir.path / "nothing");
    EXPECT_EQ(std::get<std::string>(locate_builtin_tex()), "找不到 tlmgr");
  }
  {
    FakeBuiltin b;
    b.use(b.root / "bin" / b.platform, false);
    EXPECT_EQ(std::get<std::string>(locate_builtin_tex()), "没有设置 TEXMFVAR");
  }
  {
    FakeBuiltin b("TeX Live 25\n");
    EXPECT_EQ(std::get<std::string>(locate_builtin_tex()), "读不出内置 TeX Live 的年份");
  }
  {
    FakeBuiltin b;
    // A relative path of one component has an empty parent, which leaves no place for the engine
    // folder.
    set_tool_env(ToolEnv{{{"TEXMFHOME", "texmf"}, {"TEXMFVAR", b.var.string()}},
                         (b.root / "bin" / b.platform).string(), true});
    EXPECT_EQ(std::get<std::string>(locate_builtin_tex()), "TEXMFHOME 没有上级目录");
  }
}

TEST(EngineRoot, LinksFollowTheRootAndSpareRealEntries) {
  FakeBuiltin b;
  fs::create_directories(b.engine / "tlpkg");  // a real folder takes the name
  write_text(b.engine / "luahbtex.json", "{}");
  BuiltinTex t = b.located();
  ASSERT_FALSE(link_engine_root(t));
  // The second run meets the links of the first; it has to delete and remake them without an error
  // about existing names.
  ASSERT_FALSE(link_engine_root(t));
  EXPECT_TRUE(fs::is_directory(t.bin_dir()));
  EXPECT_EQ(fs::read_symlink(b.engine / "texmf-dist"), b.root / "texmf-dist");
  EXPECT_EQ(fs::read_symlink(b.engine / "release-texlive.txt"), b.root / "release-texlive.txt");
  EXPECT_FALSE(fs::is_symlink(b.engine / "tlpkg"));
  // bin has to be a real folder: through a link, engine binaries would be written into the
  // built-in root.
  EXPECT_FALSE(fs::is_symlink(b.engine / "bin"));
  EXPECT_EQ(read_text(b.engine / "luahbtex.json"), "{}");

  // The application moved: every link points into the new root.
  fs::path moved = b.dir.path / "moved" / "texlive";
  fs::create_directories(moved.parent_path());
  fs::rename(b.root, moved);
  b.root = moved;
  // Changing b.root alone does not touch the environment, so the search path is set again before
  // locating.
  b.use(moved / "bin" / b.platform);
  ASSERT_FALSE(link_engine_root(b.located()));
  EXPECT_EQ(fs::read_symlink(b.engine / "texmf-dist"), moved / "texmf-dist");
  // is_directory follows the link, so a link still aimed at the old place would fail here.
  EXPECT_TRUE(fs::is_directory(b.engine / "texmf-dist"));
}

TEST(EngineManifest, RoundTripAndRefusals) {
  TempDir dir;
  Manifest m = sample_manifest(2025);
  m.kanji = true;
  ASSERT_FALSE(write_engine_manifest(dir.path, "ptex", m));
  EXPECT_EQ(read_engine_manifest(dir.path, "ptex"), m);
  EXPECT_FALSE(fs::exists(dir.path / "ptex.json.tmp"));
  std::string text = read_text(dir.path / "ptex.json");
  // The 16 characters are the brace, the line break, two spaces, the quoted key, colon, space and
  // four digits; they fix both the indentation and year as the first key.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"year\": 2025");
  EXPECT_LT(text.find("\"bins\""), text.find("\"runfiles\""));
  EXPECT_LT(text.find("\"bytes\""), text.find("\"base\""));

  // The keys every manifest needs except year, so that each case can supply its own year and add
  // or drop the rest.
  const std::string keys =
      R"("bins": ["a"], "runfiles": [], "formats": [], "bytes": 5, "base": "")";
  struct Case {
    std::string text;
    bool readable;
    bool kanji = false;
  };
  // The readable cases show that outer white space and unknown keys are accepted. Each refused
  // case has one fault: a wrong type, a missing base, trailing text, a negative year or a top
  // level that is no object.
  for (const Case& c : std::vector<Case>{
           {"{\"year\": 2025, " + keys + "}", true},
           {"  {\"year\": 2025, " + keys + ", \"other\": 1, \"kanji\": true}\n", true, true},
           {"{\"year\": \"2025\", " + keys + "}", false},
           {"{\"year\": 2025, \"bins\": [\"a\"], \"runfiles\": [], \"formats\": [], \"bytes\": 5}",
            false},
           {"{\"year\": 2025, " + keys + "} x", false},
           {"{\"year\": -1, " + keys + "}", false},
           {"{\"year\": 2025, " + keys + ", \"kanji\": 1}", false},
           {"{\"year\": 2025, \"bins\": [1], \"runfiles\": [], \"formats\": [], \"bytes\": 5, "
            "\"base\": \"\"}",
            false},
           {"[]", false},
       }) {
    write_text(dir.path / "luahbtex.json", c.text);
    std::optional<Manifest> read = read_engine_manifest(dir.path, "luahbtex");
    EXPECT_EQ(read.has_value(), c.readable) << c.text;
    if (read) {
      EXPECT_EQ(read->kanji, c.kanji) << c.text;
      EXPECT_EQ(read->bins, std::vector<std::string>{"a"});
    }
  }
  EXPECT_EQ(read_engine_manifest(dir.path, "none"), std::nullopt);
}

TEST(EngineManifest, InstalledNeedsTheYearAndEveryBinary) {
  FakeBuiltin b;
  BuiltinTex t = b.located();
  ASSERT_FALSE(link_engine_root(t));
  write_text(t.bin_dir() / "luahbtex", "binary");
  // The relative target resolves inside the binary folder, so removing luahbtex below leaves this
  // link dangling too.
  fs::create_symlink("luahbtex", t.bin_dir() / "lualatex");
  ASSERT_FALSE(write_engine_manifest(t.engine_dir, "luahbtex", sample_manifest(2025)));
  EXPECT_TRUE(installed_engine(t, "luahbtex"));

  // A runtime file gone does not matter; a binary gone does.
  fs::remove(t.bin_dir() / "luahbtex");
  EXPECT_FALSE(installed_engine(t, "luahbtex"));
  // The binary is put back so that the next refusal can only come from the year, 2024 against
  // 2025.
  write_text(t.bin_dir() / "luahbtex", "binary");
  ASSERT_FALSE(write_engine_manifest(t.engine_dir, "luahbtex", sample_manifest(2024)));
  EXPECT_FALSE(installed_engine(t, "luahbtex"));
}

TEST(EngineList, ManagedListShowsInstalledEstimatesAndStaged) {
  FakeBuiltin b;
  BuiltinTex t = b.located();
  ASSERT_FALSE(link_engine_root(t));
  write_text(t.bin_dir() / "euptex", "binary");
  Manifest ptex = sample_manifest(2025);
  // Only euptex exists in the binary folder; the names of the sample manifest would make the
  // engine count as not installed.
  ptex.bins = {"euptex"};
  ASSERT_FALSE(write_engine_manifest(t.engine_dir, "ptex", ptex));
  // Written out of order to show the sorting by bytes: "." (0x2E) before "A" (0x41) before "b"
  // (0x62). Hidden files are listed as well.
  for (const char* name : {"b.tar.xz", "A.tar.xz", ".hidden"}) {
    write_text(b.engine / "import" / name, "x");
  }

  nlohmann::ordered_json list = engine_list_json(list_engines(true));
  EXPECT_EQ(list["managed"], true);
  EXPECT_EQ(list["year"], 2025);
  EXPECT_EQ(list["platform"], "x86_64-linux");
  EXPECT_EQ(list["staged"], nlohmann::json({".hidden", "A.tar.xz", "b.tar.xz"}));
  std::vector<std::string> keys;
  for (const auto& item : list.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"managed", "year", "archive", "platform", "engines",
                                            "staged"}));
  const auto& engines = list["engines"];
  ASSERT_EQ(engines.size(), 4u);
  EXPECT_EQ(engines[0].dump(),
            R"({"id":"xetex","name":"XeTeX","programs":["xelatex"],"builtin":true,)"
            R"("installed":true,"bytes":0,"containers":[]})");
  EXPECT_EQ(engines[2]["installed"], false);
  // Not installed, so bytes is the download estimate for x86_64-linux; the installed ptex below
  // reports the 1234 of its manifest instead.
  EXPECT_EQ(engines[2]["bytes"], 3433148);
  EXPECT_EQ(engines[2]["containers"].size(), 4u);
  EXPECT_EQ(engines[3]["installed"], true);
  EXPECT_EQ(engines[3]["bytes"], 1234);
}

TEST(EngineList, OwnTexAndUnlocatableBuiltinJudgeBySearchPath) {
  quor_test::ToolEnvReset reset;
  TempDir dir;
  write_text(dir.path / "bin" / "xelatex", "#!/bin/sh\n");
  write_text(dir.path / "bin" / "platex", "#!/bin/sh\n");
  // The user's own TeX: every engine by its programs on the search path.
  set_tool_env(ToolEnv{{}, (dir.path / "bin").string(), false});
  nlohmann::ordered_json own = engine_list_json(list_engines(false));
  EXPECT_EQ(own["managed"], false);
  EXPECT_TRUE(own["platform"].is_null());
  EXPECT_EQ(own["staged"], nlohmann::json::array());
  std::vector<bool> installed;
  for (const auto& e : own["engines"]) {
    installed.push_back(e["installed"]);
    EXPECT_EQ(e["bytes"], 0);
    EXPECT_EQ(e["containers"], nlohmann::json::array());
  }
  // In catalogue order. ptex is false although platex exists, because uplatex is not on the path.
  EXPECT_EQ(installed, (std::vector<bool>{true, false, false, false}));

  // The built-in TeX in use but not locatable: the built-in engines count as installed.
  set_tool_env(ToolEnv{{{"TEXMFHOME", (dir.path / "texmf").string()}},
                       (dir.path / "bin").string(), true});
  nlohmann::ordered_json managed = engine_list_json(list_engines(true));
  EXPECT_EQ(managed["managed"], true);
  EXPECT_TRUE(managed["platform"].is_null());
  installed.clear();
  for (const auto& e : managed["engines"]) installed.push_back(e["installed"]);
  // pdftex now counts as installed without a pdflatex on the path, while ptex is still judged by
  // its programs.
  EXPECT_EQ(installed, (std::vector<bool>{true, true, false, false}));
}

}  // namespace
}  // namespace quor
