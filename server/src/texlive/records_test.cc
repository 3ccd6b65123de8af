/*
 * Pins down the line joining at its 79-character boundary and the exact JSON text of a missing
 * item. Both tests compare whole results, so an extra line or key fails as well.
 */
#include "texlive/records.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

TEST(UnwrapLogLines, JoinsLinesOfExactlySeventyNineCharacters) {
  const std::string l79(79, 'a');
  const std::string l78(78, 'b');
  // 77 ASCII characters and two of two bytes each: 79 characters in 81 bytes.
  const std::string wide = std::string(77, 'c') + "éé";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> lines;
  };
  // The boundary is tried from both sides: 79 characters join with what follows, 78 do not. An
  // empty line after a full one adds no text but still ends the join.
  const Case cases[] = {
      {"two full lines and a short one", l79 + "\n" + l79 + "\n0123456789\n",
       {l79 + l79 + "0123456789"}},
      {"78 characters end the line", l78 + "\nx\n", {l78, "x"}},
      {"full line at the end", "x\n" + l79, {"x", l79}},
      {"empty line ends the join", l79 + "\n\ny\n", {l79, "y"}},
      {"characters, not bytes", wide + "\nz\n", {wide + "z"}},
      {"carriage returns", "a\r\nb\r\n", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unwrap_log_lines(c.text), c.lines) << c.what;
}

TEST(MissingItemJson, WritesOptionalKeysOnlyWhenPresent) {
  MissingItem plain;
  plain.file = "foo.sty";
  plain.lookup = LookupState::Unknown;
  // nlohmann::json keeps object keys sorted, so the dump follows the alphabet and not the order of
  // assignment.
  EXPECT_EQ(missing_item_json(plain).dump(), R"({"file":"foo.sty","kind":"file","lookup":"unknown"})");
  MissingItem tool;
  tool.file = "ghostscript";
  tool.kind = MissingKind::Tool;
  tool.lookup = LookupState::Absent;
  tool.neededBy = {"fig.eps"};
  tool.package = "ghostscript";
  // "neededBy" and "package" appear once set, while the unset "fontFile" and "projectPath" leave
  // no key, not even a null.
  EXPECT_EQ(missing_item_json(tool).dump(),
            R"({"file":"ghostscript","kind":"tool","lookup":"absent","neededBy":["fig.eps"],)"
            R"("package":"ghostscript"})");
}

}  // namespace
}  // namespace quor
