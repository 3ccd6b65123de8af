/*
 * Checks the three text functions behind the compatibility fixes on plain strings, with no server
 * state or file involved. Recognition is tested first as byte ranges; the apply test then relies
 * on those ranges to splice in a replacement, carrying one fix object through several calls so its
 * counter adds up. CJK detection is tested separately.
 */
#include "tex/compat.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

// Both environments take one optional and two mandatory arguments and expand to nothing, so
// existing \begin{CJK} calls still parse.
const std::string kDefs =
    "\\DeclareDocumentEnvironment{CJK}{omm}{}{}\\DeclareDocumentEnvironment{CJK*}{omm}{}{}";

TEST(CompatFixes, Recognition) {
  struct Case {
    const char* id;
    std::string line;
    std::optional<std::pair<size_t, size_t>> range;
  };
  const std::string patch = "\\patchcmd{\\@combinedblfloats}{x}{y}{}{\\errmessage{\\noexpand patch failed}}";
  const Case cases[] = {
      {"cjkutf8", "\\usepackage{CJKutf8}", std::make_pair(0, 20)},
      {"cjkutf8", "x \\usepackage [encapsulated] { CJK } % old", std::make_pair(2, 36)},
      {"cjkutf8", "% \\usepackage{CJK}", std::nullopt},
      {"cjkutf8", "\\RequirePackage{CJK}", std::nullopt},
      {"cjkutf8", "\\usepackage{CJK,amsmath}", std::nullopt},
      {"cjkutf8", "\\usepackage{amsmath}\\usepackage{CJK}", std::make_pair(20, 36)},
      {"cjkutf8", "\\usepackage[x{CJK}", std::nullopt},
      {"cjkutf8", "\\usepackage{CJK", std::nullopt},
      {"combinedblfloats", patch, std::make_pair(patch.size() - 37, patch.size())},
      {"combinedblfloats", "\\patchcmd{\\other}{x}{y}{}{\\errmessage{\\noexpand patch failed}}", std::nullopt},
      {"combinedblfloats", "\\patchcmd{\\@combinedblfloats}{x}{y}{}% {\\errmessage{\\noexpand patch failed}}",
       std::nullopt},
      {"foo", "\\usepackage{CJK}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_compat_fix(c.id, c.line), c.range) << c.line;
  EXPECT_EQ(compat_comment("cjkutf8").size(), 65u);
  EXPECT_EQ(compat_comment("combinedblfloats").size(), 82u);
}

TEST(CompatFixes, ApplyKeepsEndingsAndComments) {
  CompatFix fix{"cjkutf8", kDefs, std::string(compat_comment("cjkutf8")), 0};
  EXPECT_EQ(apply_compat_fix(fix, "\\usepackage[encapsulated]{CJK} % old\r\n"),
            kDefs + " % old" + std::string(compat_comment("cjkutf8")) + "\r\n");
  EXPECT_EQ(apply_compat_fix(fix, "\\usepackage{CJKutf8}"), kDefs + std::string(compat_comment("cjkutf8")));
  EXPECT_EQ(apply_compat_fix(fix, "plain\n"), "plain\n");
  // Two of the three calls matched; the plain line left the count alone.
  EXPECT_EQ(fix.changed, 2u);

  // The braces replace the 37-byte last argument, leaving \patchcmd an empty failure branch.
  CompatFix floats{"combinedblfloats", "{}", std::string(compat_comment("combinedblfloats")), 0};
  EXPECT_EQ(apply_compat_fix(floats, "\\patchcmd{\\@combinedblfloats}{x}{y}{}{\\errmessage{\\noexpand patch failed}}\n"),
            "\\patchcmd{\\@combinedblfloats}{x}{y}{}{}" + std::string(compat_comment("combinedblfloats")) + "\n");
}

TEST(CompatFixes, CjkTextOutsideComments) {
  EXPECT_TRUE(has_cjk_text("\\section{中文}"));
  EXPECT_TRUE(has_cjk_text("ひらがな"));
  EXPECT_TRUE(has_cjk_text("한국어"));
  EXPECT_FALSE(has_cjk_text("text % 中文 only in a comment\nmore"));
  // Accented Latin is multi-byte too, so testing for non-ASCII bytes alone would fail here.
  EXPECT_FALSE(has_cjk_text("Ünïcödé"));
}

}  // namespace
}  // namespace quor
