// The font name map that the test support builds once for the build tree: a data folder given it
// holds a map that the map's own build finds current, so a service started on that folder builds
// nothing at its start.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "built_font_map.h"
#include "tex/fontmap.h"
#include "test_support.h"

namespace quor_test {
namespace {

constexpr const char* kMapTexPath = "/usr/bin:/bin";

TEST(BuiltFontMap, AGivenMapIsCurrentForTheBuildOfAFreshDataFolder) {
  if (!fs::exists("/usr/bin/kpsewhich")) GTEST_SKIP() << "no TeX Live (kpsewhich) in /usr/bin";
  TempDir dir;
  const fs::path data = dir.path / "data";
  give_built_font_map(data, kMapTexPath);
  ASSERT_TRUE(fs::is_directory(data / "fontspec" / "tex"));
  struct stat before;
  ASSERT_EQ(::stat((data / "fontspec").c_str(), &before), 0);
  const std::string stamp = read_text(data / "fontspec" / ".stamp");

  // The build a service runs at its start, on the same data folder, with a home of its own.
  ScopedEnv home_data("QUOR_HOME", data.string());
  ScopedHome home(dir.path / "home");
  ScopedEnv path("PATH", kMapTexPath);
  testing::internal::CaptureStderr();
  std::optional<fs::path> tree = quor::build_fontspec_map();
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_EQ(tree, data / "fontspec");
  // Found current: the tree was not put in place again, and no build reported itself.
  struct stat after;
  ASSERT_EQ(::stat((data / "fontspec").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_text(data / "fontspec" / ".stamp"), stamp);
  EXPECT_EQ(said.find("字体映射"), std::string::npos) << said;
  // A folder that has a map keeps it.
  write_text(dir.path / "other" / "fontspec" / "mine", "x");
  give_built_font_map(dir.path / "other", kMapTexPath);
  EXPECT_FALSE(fs::exists(dir.path / "other" / "fontspec" / "tex"));
}

}  // namespace
}  // namespace quor_test
