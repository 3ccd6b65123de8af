/*
 * Tests the font inventory on real fonts copied into temporary folders and on small fonts built in
 * memory. Most tests hand folders, owners and trees straight to collect_font_families, or records
 * to sort_font_list, and so leave the kept list alone. The last one goes through scan_fonts and
 * the process-wide cache, where the order of its steps matters. The machine needs the DejaVu and
 * WenQuanYi Zen Hei files at the paths below, and a TeX installation that offers FandolSong.
 */
#include "tex/fonts.h"

#include <gtest/gtest.h>

#include "core/toolenv.h"
#include "sfnt_builder.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;
using namespace quor_test::sfnt;

const fs::path kDejaVuDir = "/usr/share/fonts/truetype/dejavu";
const fs::path kZenHeiFile = "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc";

// The pointer leads into `list` and lasts only as long as that vector; null means that no record
// has both this name and this source.
const FontFamily* find_family(const std::vector<FontFamily>& list, std::string_view name,
                              std::string_view source) {
  for (const FontFamily& family : list) {
    if (family.name == name && family.source == source) return &family;
  }
  return nullptr;
}

// Keeps the list's order, so comparing the result checks the sorting as well as the grouping.
std::vector<std::string> names_and_sources(const std::vector<FontFamily>& list) {
  std::vector<std::string> out;
  for (const FontFamily& family : list) out.push_back(family.name + "/" + family.source);
  return out;
}

TEST(FontInventory, GroupsRealFontsByFamilyAndSource) {
  TempDir dir;
  fs::path user = dir.path / "user";
  fs::path system = dir.path / "system";
  for (const char* name : {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSansMono.ttf"}) {
    fs::create_directories(system / "dejavu");
    fs::copy_file(kDejaVuDir / name, system / "dejavu" / name);
  }
  fs::create_directories(user / "fonts/truetype/dejavu");
  // The same font as in the system folder, to show that equal family names from two sources stay
  // two records.
  fs::copy_file(kDejaVuDir / "DejaVuSans.ttf", user / "fonts/truetype/dejavu/DejaVuSans.ttf");
  fs::copy_file(kZenHeiFile, system / "wqy-zenhei.ttc");

  std::vector<FontFamily> list =
      collect_font_families({{user / "fonts/truetype", "user"}, {system, "system"}},
                            {{"fonts/truetype/dejavu/DejaVuSans.ttf", "dejavu-pkg"}}, {user});
  // "DejaVu Sans" precedes "DejaVu Sans Mono" as its prefix, and "system" precedes "user" where
  // the names are equal. The one collection file yields the three WenQuanYi records.
  EXPECT_EQ(names_and_sources(list),
            (std::vector<std::string>{"DejaVu Sans/system", "DejaVu Sans/user",
                                      "DejaVu Sans Mono/system", "WenQuanYi Zen Hei/system",
                                      "WenQuanYi Zen Hei Mono/system",
                                      "WenQuanYi Zen Hei Sharp/system"}));
  const FontFamily* sans = find_family(list, "DejaVu Sans", "system");
  ASSERT_TRUE(sans);
  // Styles follow the order in which files are met, here that of the file names: "-" sorts before
  // "." and so the Bold file comes first.
  EXPECT_EQ(sans->styles, (std::vector<std::string>{"Bold", "Book"}));
  EXPECT_EQ(sans->previews, sans->styles);
  EXPECT_EQ(sans->preview_files, (std::vector<fs::path>{system / "dejavu/DejaVuSans-Bold.ttf",
                                                        system / "dejavu/DejaVuSans.ttf"}));
  // The Mono file belongs to another family and adds nothing here.
  EXPECT_EQ(sans->bytes, fs::file_size(kDejaVuDir / "DejaVuSans.ttf") +
                             fs::file_size(kDejaVuDir / "DejaVuSans-Bold.ttf"));
  // Owners are looked up for "user" folders only, so the system copy has no package.
  EXPECT_TRUE(sans->packages.empty());
  EXPECT_EQ(find_family(list, "DejaVu Sans", "user")->packages,
            (std::vector<std::string>{"dejavu-pkg"}));
  // A collection's faces are never previews, and its size counts fully for each family.
  const FontFamily* zen = find_family(list, "WenQuanYi Zen Hei", "system");
  ASSERT_TRUE(zen);
  EXPECT_TRUE(zen->previews.empty());
  EXPECT_EQ(zen->bytes, fs::file_size(kZenHeiFile));
  EXPECT_EQ(find_family(list, "WenQuanYi Zen Hei Mono", "system")->bytes,
            fs::file_size(kZenHeiFile));
}

TEST(FontInventory, CollectionsHiddenFamiliesAndRepeatedStyles) {
  TempDir dir;
  // A collection of three faces of one family: one record, three styles, counted once. Each face
  // is built for its place in the file, since table offsets count from the file's start.
  const std::u16string_view styles[] = {u"Regular", u"Bold", u"Italic"};
  // The header takes 12 bytes (tag, version, face count) and is followed by one 4-byte offset per
  // face, so the first face starts at 24.
  uint32_t at = 12 + 4 * 3;
  std::string collection = "ttcf" + be32s(0x00010000) + be32s(3);
  std::string bodies;
  for (std::u16string_view style : styles) {
    // The bodies are gathered apart from the header, so a face's place is 24 plus the bodies
    // before it: after a first body of 100 bytes the second face starts at 124.
    uint32_t here = at + static_cast<uint32_t>(bodies.size());
    collection += be32s(here);
    // The length is given because the literal begins with a zero byte, at which a plain C string
    // would end.
    bodies += sfnt({{"name", name_table({win(1, u"Trio"), win(2, style)})}},
                   std::string_view("\0\1\0\0", 4), here);
  }
  write_text(dir.path / "a/trio.ttc", collection + bodies);
  // A ".ttf" whose header is "ttcf" with a single face is still a preview file.
  uint32_t one_at = 16;
  write_text(dir.path / "a/single.ttf",
             "ttcf" + be32s(0x00010000) + be32s(1) + be32s(one_at) +
                 sfnt({{"name", name_table({win(1, u"Solo"), win(2, u"Regular")})}},
                      std::string_view("\0\1\0\0", 4), one_at));
  write_text(dir.path / "a/hidden.ttf", simple_font(u".Hidden UI", u"Regular"));
  // The same style twice (an .otf and a .ttf): listed once, previewed by the first file met.
  write_text(dir.path / "b/twin.otf", simple_font(u"Twin", u"Regular"));
  write_text(dir.path / "b/twin.ttf", simple_font(u"Twin", u"Regular"));
  // Has a font extension but no readable face, so it must drop out without disturbing the other
  // files.
  write_text(dir.path / "b/broken.ttf", "not a font");

  std::vector<FontFamily> list = collect_font_families({{dir.path, "tex"}}, {}, {});
  EXPECT_EQ(names_and_sources(list),
            (std::vector<std::string>{"Solo/tex", "Trio/tex", "Twin/tex"}));
  const FontFamily* trio = find_family(list, "Trio", "tex");
  EXPECT_EQ(trio->styles, (std::vector<std::string>{"Regular", "Bold", "Italic"}));
  EXPECT_TRUE(trio->previews.empty());
  EXPECT_EQ(trio->bytes, fs::file_size(dir.path / "a/trio.ttc"));
  EXPECT_EQ(find_family(list, "Solo", "tex")->previews, (std::vector<std::string>{"Regular"}));
  const FontFamily* twin = find_family(list, "Twin", "tex");
  EXPECT_EQ(twin->styles, (std::vector<std::string>{"Regular"}));
  EXPECT_EQ(twin->preview_files, (std::vector<fs::path>{dir.path / "b/twin.otf"}));
  // Both twins are built from the same input and have equal sizes; the second counts in full
  // although it adds neither a style nor a preview.
  EXPECT_EQ(twin->bytes, 2 * fs::file_size(dir.path / "b/twin.otf"));
}

// As raw bytes "Abd" would come before "abc"; in lower case "abc" wins. "Same" and "SAME" tie on
// name and source and keep their input order, and "system" puts "same" ahead of both. "Ärger"
// comes last because its first UTF-8 byte is above "z".
TEST(FontInventory, SortsByLowerCaseNameThenSource) {
  std::vector<FontFamily> list;
  for (auto [name, source] : std::vector<std::pair<std::string, std::string>>{
           {"Abd", "tex"}, {"abc", "tex"}, {"Ärger", "tex"}, {"Zeta", "tex"},
           {"Same", "tex"}, {"same", "system"}, {"SAME", "tex"}}) {
    list.push_back(FontFamily{name, {}, {}, {}, {}, source, 0});
  }
  sort_font_list(list);
  EXPECT_EQ(names_and_sources(list),
            (std::vector<std::string>{"abc/tex", "Abd/tex", "same/system", "Same/tex",
                                      "SAME/tex", "Zeta/tex", "Ärger/tex"}));
}

// The listed path runs through "tree-link" and so is not under "tree" by its components; only the
// resolved path is. The "elsewhere" tree holds neither form and is passed over.
TEST(FontInventory, OwnerFoundThroughALinkedFolder) {
  TempDir dir;
  fs::path tree = dir.path / "tree";
  write_text(tree / "fonts/opentype/pkg/Face.otf", simple_font(u"Owned", u"Regular"));
  fs::create_directory_symlink(tree, dir.path / "tree-link");
  // Listed through the link, matched through the canonical tree.
  std::vector<FontFamily> list =
      collect_font_families({{dir.path / "tree-link/fonts/opentype", "user"}},
                            {{"fonts/opentype/pkg/Face.otf", "owned-pkg"}},
                            {dir.path / "elsewhere", tree});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].packages, (std::vector<std::string>{"owned-pkg"}));
}

TEST(FontInventory, KeptListServedUntilRescanOrRefresh) {
  TempDir dir;
  // Set before the first scan, because the per-user font folders are looked up under HOME.
  quor_test::ScopedEnv home("HOME", dir.path.string());
  set_tool_env(ToolEnv{});
  // Forces a scan, so that a list kept earlier in the same process is not served here.
  std::vector<FontFamily> first = scan_fonts(true);
  EXPECT_TRUE(find_family(first, "FandolSong", "tex"));
  EXPECT_TRUE(find_family(first, "DejaVu Sans", "system"));
  write_text(dir.path / ".fonts/new.ttf", simple_font(u"Newcomer", u"Regular"));
  // The file came after the list was kept, so it stays unseen. The pointer into the temporary list
  // is only tested for null and not used after this statement.
  EXPECT_FALSE(find_family(scan_fonts(false), "Newcomer", "system"));
  clear_font_list_cache();
  // With nothing kept, even a call without `rescan` reads the folders, and it keeps the list that
  // the next check relies on.
  EXPECT_TRUE(find_family(scan_fonts(false), "Newcomer", "system"));
  fs::remove(dir.path / ".fonts/new.ttf");
  // The file is gone but its family is still served, which shows that the list came from the cache
  // and not from the disk.
  EXPECT_TRUE(find_family(scan_fonts(false), "Newcomer", "system"));
  EXPECT_FALSE(find_family(scan_fonts(true), "Newcomer", "system"));
}

}  // namespace
}  // namespace quor
