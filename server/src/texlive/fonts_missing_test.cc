/*
 * Checks the way from error lines to font names, from names to candidate files, and the final
 * split into fonts and missing files. The index is always replaced by lambdas, so no index file is
 * needed. The combined test asks the machine's real kpsewhich and therefore depends on FandolSong
 * and Philokalia being installed, while the last test counts the calls of a fake one.
 */
#include "texlive/fonts_missing.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/toolenv.h"
#include "tex/fontfile.h"

namespace quor {
namespace {

using Lines = std::vector<std::string>;

// Each pair holds the lines and the names expected from them. In the first, the name is spread
// over three lines and repeated on a fourth, yet is listed once.
TEST(MissingFonts, NamesFromFontErrors) {
  // "(fontspec)x", "(a/b)" and "()" are no package tags, so they stay part of the name.
  const std::pair<Lines, Lines> cases[] = {
      {{"! Package fontspec Error: The font \"Source Han", "(fontspec)                Serif",
        "(fontspec)                SC\" cannot be found.",
        "The font \"Source Han Serif SC\" cannot be found"},
       {"Source Han Serif SC"}},
      {{"The font \"A", "(fontspec)x B\" cannot be found"}, {"A (fontspec)x B"}},
      {{"The font \"A", "(a/b) B\" cannot be found"}, {"A (a/b) B"}},
      {{"The font \"A", "() B\" cannot be found"}, {"A () B"}},
      {{"The font \"Unclosed"}, {}},
      {{"! Font \\TU/XYZ(0)/m/n/10=\"Noto Serif CJK SC:mode=harf;\" at 10pt not loadable: "
        "installed font not found."},
       {"Noto Serif CJK SC"}},
      {{"x=\"/usr/fonts/thing.otf\" not loadable: installed font not found"}, {}},
      {{"x=\"fonts/thing.otf\" not loadable: installed font not found"}, {"fonts"}},
      {{"The font \"" + std::string(129, 'a') + "\" cannot be found",
        "The font \"Back\\slash\" cannot be found", "The font \"Back`quote\" cannot be found",
        "The font \"" + std::string(128, 'b') + "\" cannot be found"},
       {std::string(128, 'b')}},
  };
  // The last case tries the length limit from both sides: 129 characters are refused and 128 kept.
  for (const auto& [lines, names] : cases) EXPECT_EQ(missing_font_names(lines), names) << lines[0];
}

TEST(MissingFonts, CandidateFileNames) {
  EXPECT_EQ(font_file_candidates("Source Han Serif SC"),
            (Lines{"SourceHanSerifSC.otf", "SourceHanSerifSC.ttf", "SourceHanSerifSC-Regular.otf",
                   "SourceHanSerifSC-Regular.ttf", "sourcehanserifsc.otf", "sourcehanserifsc.ttf",
                   "sourcehanserifsc-regular.otf", "sourcehanserifsc-regular.ttf"}));
  // Already in lower case, so two of the eight names repeat others and drop out.
  EXPECT_EQ(font_file_candidates("fandol").size(), 6u);
  // Non-ASCII letters, a dot, and a name of nothing but spaces each leave no candidates.
  EXPECT_TRUE(font_file_candidates("思源宋体").empty());
  EXPECT_TRUE(font_file_candidates("A.B").empty());
  EXPECT_TRUE(font_file_candidates("   ").empty());
}

// kpsewhich of the machine's TeX Live, reduced to final components.
std::vector<std::string> real_kpsewhich(const std::vector<std::string>& names) {
  std::vector<std::string> found;
  std::optional<std::string> out = run_kpsewhich(names);
  for (std::string_view line : split_white_space(out.value_or(""))) {
    // Candidates carry no folder, so the paths must lose theirs before they can match.
    found.emplace_back(last_path_component(line));
  }
  return found;
}

TEST(MissingFonts, FoundAbsentAndProvidedByAPackage) {
  set_tool_env(ToolEnv{});
  std::vector<std::string> wanted_seen;
  // The index path need not exist, as the search below ignores it and only records what it was
  // asked for.
  FontLookups lookups{
      real_kpsewhich, [] { return std::optional<std::filesystem::path>("/index"); },
      [&](const std::filesystem::path&, const std::vector<std::string>& wanted) {
        wanted_seen = wanted;
        // Key and value differ in case to show that the candidate is looked up while the index's
        // spelling ends up in `files`.
        std::map<std::string, std::string> hits = {{"indexed-regular.otf", "Indexed-Regular.otf"}};
        return std::optional<std::map<std::string, std::string>>(hits);
      }};
  Lines lines = {"The font \"FandolSong\" cannot be found.",
                 "The font \"Philokalia\" cannot be found.",
                 "The font \"Indexed\" cannot be found.",
                 "The font \"Nowhere\" cannot be found.",
                 "The font \"Philokalia\" cannot be found."};
  // "Philokalia.tfm" and "Nowhere" are names of missing fonts and must go; "Nowhere.sty" only
  // resembles one and must stay.
  std::vector<std::string> files = {"Philokalia.tfm", "other.sty", "Nowhere", "Nowhere.sty"};
  std::vector<MissingFont> fonts = detect_missing_fonts(lines, files, lookups);
  // Four distinct names are read, and Indexed leaves the list because the index provides it.
  ASSERT_EQ(fonts.size(), 3u);
  EXPECT_EQ(fonts[0].name, "FandolSong");
  EXPECT_EQ(fonts[0].font_file, "FandolSong-Regular.otf");
  EXPECT_EQ(fonts[1].name, "Philokalia");
  EXPECT_EQ(fonts[1].font_file, "Philokalia-Regular.otf");
  EXPECT_EQ(fonts[2].name, "Nowhere");
  EXPECT_FALSE(fonts[2].font_file);
  EXPECT_EQ(files, (Lines{"other.sty", "Nowhere.sty", "Indexed-Regular.otf"}));
  // Both names contain a capital, so each has its full eight candidates, 2 * 8 = 16; the two
  // installed fonts are not asked about.
  EXPECT_EQ(wanted_seen.size(), 16u);  // the candidates of the two absent fonts, in order
  EXPECT_EQ(wanted_seen.front(), "Indexed.otf");
}

TEST(MissingFonts, NoIndexLeavesAbsentFontsAndNoFontsAskNothing) {
  int asked = 0;
  FontLookups lookups{[&](const std::vector<std::string>&) {
                        ++asked;
                        return std::vector<std::string>{};
                      },
                      [] { return std::optional<std::filesystem::path>(); },
                      [](const std::filesystem::path&, const std::vector<std::string>&) {
                        // Without an index path the search must not run at all, so being called
                        // fails the test.
                        ADD_FAILURE() << "index read without an index";
                        return std::optional<std::map<std::string, std::string>>();
                      }};
  std::vector<std::string> files = {"a.sty"};
  EXPECT_TRUE(detect_missing_fonts({"all fine"}, files, lookups).empty());
  // Lines without a font error must not cost a kpsewhich call.
  EXPECT_EQ(asked, 0);
  auto fonts = detect_missing_fonts({"The font \"Gone\" cannot be found"}, files, lookups);
  // The font stays in the list as absent, and `files` is left as it was.
  ASSERT_EQ(fonts.size(), 1u);
  EXPECT_FALSE(fonts[0].font_file);
  EXPECT_EQ(files, (Lines{"a.sty"}));
}

}  // namespace
}  // namespace quor
