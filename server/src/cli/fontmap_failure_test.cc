// What the build command says of a font that a compile did not find: the font name map it went
// without is the cause when it had none, and a hint that names a family keeps the face the
// source asked for.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/build_run.h"
#include "cli/context.h"
#include "cli/failure.h"
#include "core/datadir.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

// A compile without the map (no room for it, its lock held) that then missed a font, or ran out
// of time while XeTeX tried to make the font it could not find: the failure names the map and its
// cause, never the font, and tells no change of the source.
TEST(FontMapFailure, AFontMissedWithoutTheMapNamesTheMap) {
  CliContext ctx;
  const std::string cause =
      "没有字体映射：写不进 /d（No space left on device），没有刷新；给这次编译单独建也没建成："
      "写不进 /d/work/1-abc（No space left on device）";
  const std::string advice =
      "先让字体映射建得成（在 /d 所在的磁盘上腾出空间），再重编；源码里的字体名没有错";
  struct Case {
    const char* reason;
    const char* without;  // how the failure begins when the compile had a map
  };
  for (const Case c : {Case{"failed", "缺 字体 Alegreya"}, Case{"timeout", "编译超过 20 秒"}}) {
    const char* reason = c.reason;
    SCOPED_TRACE(reason);
    BuildReport r;
    r.log = "/w/main.log";
    r.reason = reason;
    r.missing = {"字体 Alegreya：TeX Live 里有它的文件 Alegreya-Regular.otf，按这个名字加载不了"};
    r.fontFileHint = "在源码里把字体 Alegreya 写成 Alegreya-Regular.otf 或 Alegreya，再重编";
    EXPECT_TRUE(summarize_failure(ctx, "./p", r, 20).error.starts_with(c.without));
    r.fontMapMissing = cause;
    r.fontMapAdvice = advice;
    FailureAdvice got = summarize_failure(ctx, "./p", r, 20);
    EXPECT_EQ(got.error, cause);
    EXPECT_EQ(got.hint, std::optional<std::string>(advice));
  }
}

// A real XeLaTeX build that loops until its time limit, in a data folder where no map can be had
// (kpsewhich, a wrapper first on the tool search path, answers none of the map's questions and
// every other one as the real one does): the build's own report names the map and its cause, and
// the failure tells that, not a macro loop.
TEST(FontMapFailure, ABuildThatRanOutOfTimeWithoutTheMapNamesTheMap) {
  if (!std::filesystem::exists("/usr/bin/xelatex") ||
      !std::filesystem::exists("/usr/bin/kpsewhich")) {
    GTEST_SKIP() << "no Debian TeX Live (xelatex, kpsewhich) in /usr/bin";
  }
  namespace fs = std::filesystem;
  quor_test::TempDir dir;
  quor_test::ScopedEnv data("QUOR_HOME", (dir.path / "data").string());
  ASSERT_FALSE(make_data_folder());
  // The map asks for the font folders (TEXMFHOME among the variables) and the family files.
  quor_test::write_script(dir.path / "bin/kpsewhich",
                          "case \"$*\" in *TEXMFHOME*|*.fontspec*) exit 1 ;; esac\n"
                          "exec /usr/bin/kpsewhich \"$@\"");
  quor_test::ToolEnvReset reset;
  set_tool_env(ToolEnv{{}, (dir.path / "bin").string() + ":/usr/bin:/bin", false});
  const fs::path project = dir.path / "loop";
  quor_test::write_text(project / "main.tex",
                        "\\documentclass{article}\n\\begin{document}\n"
                        "\\def\\spin{\\spin}\\spin\n\\end{document}\n");
  const fs::path work = data_dir() / "cli" / "loop";
  fs::create_directories(work / "xelatex");
  CliContext ctx;
  ctx.json = true;
  // However loaded the machine, a loop ends at this limit.
  const uint64_t limit = 5;
  BuildReport r = run_cli_build(ctx, BuildRunInput{fs::canonical(project), "main.tex", "xelatex",
                                                   work, work / "xelatex",
                                                   std::chrono::seconds(limit)});
  ASSERT_EQ(r.reason, "timeout") << r.log;
  ASSERT_TRUE(r.fontMapMissing) << "the report left the map out";
  EXPECT_TRUE(r.fontMapMissing->starts_with("没有字体映射：kpsewhich 没有答出")) << *r.fontMapMissing;
  FailureAdvice advice = summarize_failure(ctx, "./loop", r, limit);
  EXPECT_EQ(advice.error, *r.fontMapMissing);
  ASSERT_TRUE(advice.hint);
  EXPECT_EQ(advice.hint->find("宏死循环"), std::string::npos) << *advice.hint;
}

// The family name loads a family's regular face only: for a file of another face it is not
// offered, so that the hint keeps the face (its file name with the extension).
TEST(FontMapFailure, AFamilyNameIsOfferedForTheRegularFaceOnly) {
  quor_test::ToolEnvReset reset;
  set_tool_env(ToolEnv{});
  if (tex_font_family("texgyreadventor-regular.otf") == std::nullopt) {
    GTEST_SKIP() << "TeX Live here has no TeX Gyre Adventor";
  }
  EXPECT_EQ(tex_font_family("texgyreadventor-regular.otf"),
            std::optional<std::string>("TeX Gyre Adventor"));
  for (const char* file : {"texgyreadventor-bold.otf", "texgyreadventor-italic.otf",
                           "texgyreadventor-bolditalic.otf"}) {
    EXPECT_EQ(tex_font_family(file), std::nullopt) << file;
  }
}

}  // namespace
}  // namespace quor
