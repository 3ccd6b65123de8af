/*
 * Checks the mapping from typed values to stored settings and from settings to a repository
 * address. The first test builds a small tlnet folder on disk, because local sources are judged by
 * a real file, and runs a table of inputs through resolve_mirror. The second changes one Settings
 * object step by step, so its assertions depend on their order.
 */
#include "texlive/sources.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

TEST(TexliveSources, ResolveMirrorValues) {
  TempDir dir;
  std::string tlnet = (dir.path / "tlnet").string();
  write_text(dir.path / "tlnet" / "tlpkg" / "texlive.tlpdb", "name x\n");
  // Read from the preset table, so the case with extra slashes follows the URL if it changes.
  std::string ctan(find_mirror_preset("ctan")->url);
  using R = std::variant<MirrorChoice, std::string_view>;
  struct Case {
    std::string value;
    R expected;
  };
  const Case cases[] = {
      {" tuna ", MirrorChoice{"tuna", ""}},
      {"TUNA", std::string_view("settings.badMirror")},
      {ctan + "///", MirrorChoice{"ctan", ""}},
      {"custom", std::string_view("settings.badMirror")},
      {"tlmgr", MirrorChoice{"tlmgr", ""}},
      {"http://", MirrorChoice{"custom", "http://"}},
      {"ftp://host/tlnet", std::string_view("settings.badCustomMirror")},
      {tlnet + "/", MirrorChoice{"custom", tlnet + "/"}},
      {dir.path.string(), std::string_view("settings.localMirrorInvalid")},
      {"https://a b/x", std::string_view("settings.badCustomMirror")},
      {"https://a\u3000b/x", std::string_view("settings.badCustomMirror")},
      {"https://a'b/x", std::string_view("settings.badCustomMirror")},
      {"https://" + std::string(505, 'a'), std::string_view("settings.badCustomMirror")},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_mirror(c.value), c.expected) << c.value;
  // Writing a file beneath texlive.tlpdb makes that name a folder, which must not count as the
  // database.
  write_text(dir.path / "dirdb" / "tlpkg" / "texlive.tlpdb" / "x", "");
  EXPECT_EQ(check_local_tlnet((dir.path / "dirdb").string()), "settings.localMirrorInvalid");
  EXPECT_EQ(check_local_tlnet("https://" + std::string(504, 'a')), std::nullopt);
}

TEST(TexliveSources, MirrorUrlOfSettings) {
  Settings s;
  EXPECT_EQ(mirror_url(s), std::nullopt);  // "tlmgr"
  s.mirror = "nju";
  EXPECT_EQ(mirror_url(s), std::string(find_mirror_preset("nju")->url));
  s.mirror = "custom";
  s.custom_mirror = "   ";
  EXPECT_EQ(mirror_url(s), std::nullopt);
  // Only the outer spaces go; the trailing slash must survive.
  s.custom_mirror = " http://127.0.0.1:9/tlnet/ ";
  EXPECT_EQ(mirror_url(s), "http://127.0.0.1:9/tlnet/");
  s.mirror = "elsewhere";
  EXPECT_EQ(mirror_url(s), std::nullopt);
  ASSERT_EQ(mirror_presets().size(), 8u);
  // Joining the ids checks their order as well as their presence.
  std::string ids;
  for (const MirrorPreset& p : mirror_presets()) ids += std::string(p.id) + ",";
  EXPECT_EQ(ids, "ctan,tuna,ustc,aliyun,huawei,bfsu,sjtu,nju,");
}

}  // namespace
}  // namespace quor
