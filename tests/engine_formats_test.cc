// Engine formats with Debian's real fmtutil-user: builds, failures, the stamp of the built-in TeX
// Live and the start-up check that rebuilds stale formats, each test with its own user tree.
#include "tex/engine_formats.h"

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::read_text;
using quor_test::set_mtime;
using quor_test::TempDir;
using quor_test::write_text;

// The deadline of a format build: 15 minutes from now, which allows for a cold cache on a loaded
// machine.
auto soon() { return std::chrono::steady_clock::now() + std::chrono::minutes(15); }

// A built-in TeX Live root whose bin/{platform} holds a link to Debian's tlmgr (the other
// programs come from /usr/bin after it), its own texmf-var/web2c/xetex/xelatex.fmt, and a
// per-year user tree, installed as the managed tool environment.
struct BuiltinWithUserTree {
  TempDir dir;
  fs::path root = dir.path / "texlive";
  fs::path user = dir.path / "user" / "2022";
  fs::path home = user / "texmf";
  fs::path var = user / "texmf-var";
  fs::path xelatex_fmt = root / "texmf-var" / "web2c" / "xetex" / "xelatex.fmt";

  BuiltinWithUserTree() {
    fs::path bin = root / "bin" / "x86_64-linux";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/tlmgr", bin / "tlmgr");
    fs::copy_file("/usr/share/texlive/release-texlive.txt", root / "release-texlive.txt");
    write_text(xelatex_fmt, std::string(123456, 'x'));
    set_mtime(xelatex_fmt, 1700000000);
    set_tool_env(ToolEnv{{{"TEXMFHOME", home.string()},
                          {"TEXMFVAR", var.string()},
                          {"TEXMFCONFIG", (user / "texmf-config").string()}},
                         bin.string() + ":" + (user / "engine" / "bin" / "x86_64-linux").string() +
                             ":/usr/bin:/bin",
                         true});
  }
  BuiltinTex located() const { return std::get<BuiltinTex>(locate_builtin_tex()); }
  // An installed LuaHBTeX as an install leaves it, with the given stamp.
  void install_lua_manifest(const std::string& base) {
    BuiltinTex b = located();
    ASSERT_FALSE(link_engine_root(b));
    write_text(b.bin_dir() / "luahbtex", "binary");
    fs::create_symlink("luahbtex", b.bin_dir() / "lualatex");
    Manifest m{.year = b.year, .bins = {"luahbtex", "lualatex"}, .bytes = 7, .base = base};
    ASSERT_FALSE(write_engine_manifest(b.engine_dir, "luahbtex", m));
  }
};

TEST(EngineFormats, StampIsSizeAndSecondsOrEmpty) {
  BuiltinWithUserTree t;
  EXPECT_EQ(format_stamp(t.root), "123456-1700000000");
  fs::remove(t.xelatex_fmt);
  EXPECT_EQ(format_stamp(t.root), "");
}

TEST(EngineFormats, BuildsWithFmtutilAndFailsOnAMissingFormat) {
  BuiltinWithUserTree t;
  auto built = build_format(t.var, {{"lualatex", "luahbtex"}}, soon());
  ASSERT_TRUE(std::holds_alternative<std::vector<fs::path>>(built))
      << std::get<EngineError>(built).message;
  EXPECT_EQ(std::get<std::vector<fs::path>>(built),
            std::vector<fs::path>{t.var / "web2c" / "luahbtex" / "lualatex.fmt"});
  EXPECT_TRUE(fs::is_regular_file(t.var / "web2c" / "luahbtex" / "lualatex.fmt"));

  // fmtutil-user exits 0 for a format it does not know and makes no file: the call fails after
  // the first format was built, and names the format.
  auto failed = build_format(t.var, {{"lualatex", "luahbtex"}, {"nosuchformat", "euptex"}}, soon());
  ASSERT_TRUE(std::holds_alternative<EngineError>(failed));
  const EngineError& error = std::get<EngineError>(failed);
  EXPECT_EQ(error.code, "engines.formatFailed");
  EXPECT_EQ(error.params, (std::vector<std::pair<std::string, std::string>>{
                              {"format", "nosuchformat"}}));
  EXPECT_NE(error.message.find("fmtutil"), std::string::npos) << error.message;

  set_tool_env(ToolEnv{{{"TEXMFVAR", t.var.string()}}, (t.dir.path / "none").string(), true});
  auto missing = build_format(t.var, {{"lualatex", "luahbtex"}}, soon());
  ASSERT_TRUE(std::holds_alternative<EngineError>(missing));
  EXPECT_EQ(std::get<EngineError>(missing).code, "engines.installFailed");
  EXPECT_EQ(std::get<EngineError>(missing).message, "找不到 fmtutil-user");
}

// Another user's pdflatex.ini and latex.ltx in the folder the process was started from and in
// the temporary folder go into no format: fmtutil-user works in a folder of its own.
TEST(EngineFormats, AFormatTakesNoIniOrKernelFromAWorkingOrTemporaryFolder) {
  BuiltinWithUserTree t;
  quor_test::PlantedFolders planted(t.dir.path);
  planted.plant("pdflatex.ini", "\\immediate\\write16{PLANTED-INI}\\input latex.ltx\n");
  planted.plant("latex.ltx", "\\immediate\\write16{PLANTED-KERNEL}\\dump\n");
  auto built = build_format(t.var, {{"pdflatex", "pdftex"}}, soon());
  ASSERT_TRUE(std::holds_alternative<std::vector<fs::path>>(built))
      << std::get<EngineError>(built).message;
  const std::string log = read_text(t.var / "web2c" / "pdftex" / "pdflatex.log");
  EXPECT_EQ(log.find("PLANTED"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("/tex/latex/base/latex.ltx"), std::string::npos) << log.substr(0, 2000);
}

TEST(EngineFormats, ChangedBuiltinTexRebuildsOnceAndStoresTheNewStamp) {
  BuiltinWithUserTree t;
  t.install_lua_manifest("123456-1700000000");
  EXPECT_EQ(stale_engines(), std::vector<std::string>{});

  // A new built-in TeX Live: its xelatex.fmt changed.
  set_mtime(t.xelatex_fmt, 1700000100);
  std::vector<std::string> stale = stale_engines();
  EXPECT_EQ(stale, std::vector<std::string>{"luahbtex"});

  testing::internal::CaptureStderr();
  rebuild_engine_formats({"nosuch", "ptex", "luahbtex"});
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "[engines] 内置 TeX 换过，已重新生成 LuaHBTeX 的格式\n");

  BuiltinTex b = t.located();
  std::optional<Manifest> m = read_engine_manifest(b.engine_dir, "luahbtex");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->base, "123456-1700000100");
  EXPECT_EQ(m->formats, std::vector<fs::path>{t.var / "web2c" / "luahbtex" / "lualatex.fmt"});
  EXPECT_EQ(m->bins, (std::vector<std::string>{"luahbtex", "lualatex"}));
  EXPECT_EQ(m->bytes, 7u);
  EXPECT_EQ(stale_engines(), std::vector<std::string>{});
  // The start-up check refreshed the engine folder's links into the root.
  EXPECT_EQ(fs::read_symlink(b.engine_dir / "release-texlive.txt"),
            t.root / "release-texlive.txt");
}

TEST(EngineFormats, UnlocatableBuiltinIsReportedAndSkipped) {
  BuiltinWithUserTree t;
  set_tool_env(ToolEnv{{}, (t.dir.path / "none").string(), true});
  testing::internal::CaptureStderr();
  EXPECT_EQ(stale_engines(), std::vector<std::string>{});
  rebuild_engine_formats({"luahbtex"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[engines] 跳过引擎根：找不到 tlmgr\n");
}

}  // namespace
}  // namespace quor
