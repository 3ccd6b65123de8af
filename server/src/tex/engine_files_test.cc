/*
 * Checks the removal of engine files on real folders, and the updmap calls against the real
 * updmap-user. The removal tests build a user tree in a temporary folder, pass a manifest to
 * remove_engine_files and then look at both the returned refusals and what is left on disk. A
 * folder beside that tree holds files that must survive each attempt to reach them. The updmap
 * test needs updmap-user below /usr/bin or /bin, and it replaces the tool environment partway
 * through, so its steps depend on their order.
 */
#include "tex/engine_files.h"

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::TempDir;
using quor_test::write_text;

// A per-year user tree with its engine folder, and a folder outside it that must never lose a
// file.
struct EngineTree {
  // Must stay declared before `outside`, whose initialiser reads dir.path: members are initialised
  // in declaration order.
  TempDir dir;
  BuiltinTex builtin;
  fs::path outside = dir.path / "outside";

  EngineTree() {
    fs::path user = dir.path / "texlive" / "2025";
    builtin.platform = "x86_64-linux";
    builtin.texmf_home = user / "texmf";
    builtin.texmf_var = user / "texmf-var";
    builtin.engine_dir = user / "engine";
    builtin.year = 2025;
    // Called once the fields are set, because removal looks for binaries below engine_dir in
    // bin/<platform>, and this folder has to be the same one.
    fs::create_directories(builtin.bin_dir());
    fs::create_directories(builtin.texmf_home);
    fs::create_directories(builtin.texmf_var);
    write_text(outside / "keep.txt", "keep");
  }
  fs::path home(const std::string& rel) const { return builtin.texmf_home / rel; }
  fs::path var(const std::string& rel) const { return builtin.texmf_var / rel; }
};

TEST(EngineFiles, RemovesListedFilesAndTheFoldersTheyLeaveEmpty) {
  EngineTree t;
  write_text(t.builtin.bin_dir() / "luahbtex", "bin");
  // The link is relative and its target comes first in `bins`, so it already dangles when its own
  // turn comes. Removal must unlink the link itself without following it.
  fs::create_symlink("luahbtex", t.builtin.bin_dir() / "lualatex");
  write_text(t.builtin.bin_dir() / "xetex-other", "another engine's");
  write_text(t.home("tex/luatex/a/one.lua"), "1");
  write_text(t.home("tex/luatex/b/two.lua"), "2");
  // Not in the manifest, so it keeps folder b, and with it tex/luatex, from being removed as
  // empty.
  write_text(t.home("tex/luatex/b/other-package.sty"), "stays");
  write_text(t.var("web2c/luahbtex/lualatex.fmt"), "fmt");
  fs::create_directories(t.home("tex/gone/deep"));

  Manifest m{.year = 2025,
             .bins = {"luahbtex", "lualatex"},
             .runfiles = {t.home("tex/luatex/a/one.lua"), t.home("tex/luatex/b/two.lua"),
                          t.home("tex/gone/deep/never-there.lua")},
             .formats = {t.var("web2c/luahbtex/lualatex.fmt")}};
  EXPECT_EQ(remove_engine_files(t.builtin, m), std::vector<std::string>{});

  EXPECT_FALSE(fs::exists(t.builtin.bin_dir() / "luahbtex"));
  // fs::exists follows links and would report false for a dangling one, hiding a link left behind;
  // is_symlink looks at the link itself.
  EXPECT_FALSE(fs::is_symlink(t.builtin.bin_dir() / "lualatex"));
  EXPECT_TRUE(fs::exists(t.builtin.bin_dir() / "xetex-other"));
  EXPECT_TRUE(fs::is_directory(t.builtin.bin_dir()));
  // After one.lua goes, folder a is empty and is removed; the climb then stops at tex/luatex,
  // which still holds b.
  EXPECT_FALSE(fs::exists(t.home("tex/luatex/a")));
  EXPECT_EQ(read_text(t.home("tex/luatex/b/other-package.sty")), "stays");
  EXPECT_FALSE(fs::exists(t.home("tex/luatex/b/two.lua")));
  // A file already gone still lets its empty folders go.
  EXPECT_FALSE(fs::exists(t.home("tex/gone")));
  EXPECT_TRUE(fs::is_directory(t.home("tex")));
  // The format's folders go up to, not including, TEXMFVAR.
  EXPECT_FALSE(fs::exists(t.var("web2c")));
  EXPECT_TRUE(fs::is_directory(t.builtin.texmf_var));
  EXPECT_TRUE(fs::is_directory(t.builtin.texmf_home));
}

TEST(EngineFiles, PathsLeadingOutOfTheTreesAreRefusedAndKept) {
  EngineTree t;
  // A path through this link has no ".." and looks as if it lies inside TEXMFHOME, so the lexical
  // check passes it. Only opening it beneath the tree reveals that it leads out.
  fs::create_directory_symlink(t.outside, t.home("tex-link"));
  // Gives "../x86_64-linux-out/euptex" a real target: followed from the platform folder, it would
  // reach the euptex file written below. The name is refused for its "/" before anything is
  // opened.
  fs::create_directory_symlink(t.outside, t.builtin.engine_dir / "bin" / "x86_64-linux-out");
  write_text(t.outside / "euptex", "someone else's");
  write_text(t.home("tex/ok.sty"), "ok");
  struct Case {
    const char* what;
    Manifest manifest;
    std::vector<std::string> refused;
  };
  const std::string keep = (t.outside / "keep.txt").string();
  // Each case pairs a manifest with the paths expected back, spelled as they were given. In the
  // dot-dot case, three steps up from texmf-var pass 2025 and texlive and arrive at the temporary
  // folder, so the path does name the real keep.txt.
  std::vector<Case> cases = {
      {"absolute elsewhere", Manifest{.runfiles = {t.outside / "keep.txt"}}, {keep}},
      {"dot-dot out of the tree",
       Manifest{.formats = {t.var("../../../outside/keep.txt")}},
       {t.var("../../../outside/keep.txt").string()}},
      {"link out of the tree", Manifest{.runfiles = {t.home("tex-link/keep.txt")}},
       {t.home("tex-link/keep.txt").string()}},
      {"relative path", Manifest{.runfiles = {"outside/keep.txt"}}, {"outside/keep.txt"}},
      {"the tree itself", Manifest{.runfiles = {t.builtin.texmf_home}},
       {t.builtin.texmf_home.string()}},
      {"binary name with a folder", Manifest{.bins = {"../x86_64-linux-out/euptex"}},
       {"../x86_64-linux-out/euptex"}},
  };
  for (Case& c : cases) {
    c.manifest.runfiles.push_back(t.home("tex/ok.sty"));
    // Written anew for each case, since the previous run deleted it; without this the last check
    // would pass with nothing to remove.
    write_text(t.home("tex/ok.sty"), "ok");
    EXPECT_EQ(remove_engine_files(t.builtin, c.manifest), c.refused) << c.what;
    EXPECT_EQ(read_text(t.outside / "keep.txt"), "keep") << c.what;
    EXPECT_EQ(read_text(t.outside / "euptex"), "someone else's") << c.what;
    EXPECT_TRUE(fs::is_directory(t.outside)) << c.what;
    // The sound entries of the same manifest are still removed.
    EXPECT_FALSE(fs::exists(t.home("tex/ok.sty"))) << c.what;
  }
}

TEST(EngineFiles, UpdmapFailureNamesArgumentsAndOutput) {
  quor_test::ToolEnvReset reset;
  TempDir dir;
  // Points the three user trees into the temporary folder, so the real updmap-user writes its
  // configuration there and not in the trees of whoever runs the test.
  set_tool_env(ToolEnv{{{"TEXMFHOME", (dir.path / "home").string()},
                        {"TEXMFVAR", (dir.path / "var").string()},
                        {"TEXMFCONFIG", (dir.path / "config").string()}},
                       "/usr/bin:/bin",
                       true});
  // Each real updmap-user run gets its own bound, sized for a slow, busy machine: with the font
  // collections installed one run can take half a minute.
  auto bound = [] { return std::chrono::steady_clock::now() + std::chrono::minutes(10); };
  std::optional<EngineError> error =
      run_updmap("updmap-user", bound(), {"--nomkmap", "--bogus-option", "x.map"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, "engines.installFailed");
  EXPECT_TRUE(error->message.starts_with("updmap-user --nomkmap --bogus-option x.map 失败："))
      << error->message;
  // This text comes from the program's own output, which shows that the tail of the output reaches
  // the message.
  EXPECT_NE(error->message.find("Unknown option"), std::string::npos) << error->message;
  EXPECT_TRUE(error->params.empty());

  // A program that cannot be started takes a different branch from one that runs and fails, hence
  // the other message.
  std::optional<EngineError> missing = run_updmap(dir.path / "no-updmap", bound(), {});
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->message.starts_with("无法运行 updmap-user：")) << missing->message;

  // Switching the kanji maps on and off again through the real program.
  const std::vector<std::string> maps = {"ptex-@jaEmbed@@jaVariant@.map"};
  // One deadline covers the whole call, which runs updmap-user at least twice here: once to enable
  // the map and once to regenerate.
  std::optional<EngineError> enabled = set_kanji_maps(maps, true, bound());
  EXPECT_FALSE(enabled) << (enabled ? enabled->message : "");
  std::string cfg = read_text(dir.path / "config" / "web2c" / "updmap.cfg");
  EXPECT_NE(cfg.find("KanjiMap ptex-@jaEmbed@@jaVariant@.map"), std::string::npos) << cfg;
  // Debian's updmap-user takes the switch-off but keeps a kanji map it cannot find as a file.
  std::optional<EngineError> disabled = set_kanji_maps(maps, false, bound());
  EXPECT_FALSE(disabled) << (disabled ? disabled->message : "");

  // The search path is now a folder that was never created, so the lookup fails before anything
  // runs. This has to come last because it replaces the environment used above.
  set_tool_env(ToolEnv{{}, (dir.path / "empty").string(), true});
  std::optional<EngineError> none = set_kanji_maps(maps, false, bound());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "找不到 updmap-user");
}

}  // namespace
}  // namespace quor
