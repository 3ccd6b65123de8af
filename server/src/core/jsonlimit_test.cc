/*
 * Checks the depth scan at a small limit, then that three parsing functions keep the same bound of
 * 256 levels.
 */
#include "core/jsonlimit.h"

#include <gtest/gtest.h>

#include <array>

#include "core/jsonfile.h"
#include "core/storeread.h"

namespace quor {
namespace {

TEST(JsonNesting, DepthIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    std::optional<size_t> too_deep_at;  // with a limit of 3
  };
  // In the row expecting 19, the escaped quote must not end the first string and the escaped
  // backslash must not hide the end of the second. The brackets at 0, 17, 18 and 19 then open
  // levels 1 to 4.
  const std::vector<Case> cases = {
      {"[[[]]]", std::nullopt},
      {"[[[[]]]]", 3},
      {R"({"a":{"b":[1]}})", std::nullopt},
      {R"({"a":{"b":[{}]}})", 11},
      {R"(["[[[[", "{{{{"])", std::nullopt},
      {R"(["\"[[[[", "\\", [[[]]]])", 19},
      {"[[]][[]][[]]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_too_deep_at(c.text, 3), c.too_deep_at) << c.text;
  }
}

TEST(JsonNesting, EveryStoreReaderRefusesDeepText) {
  // The enclosing object is itself a level, so deep(255) nests 256 levels and deep(256) nests 257.
  auto deep = [](size_t levels) {
    return R"({"seen":"1","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const std::array<std::string_view, 1> keys = {"seen"};
  // 256 levels in all are read; one more, or a hundred thousand, is not.
  EXPECT_TRUE(parse_json_strict(deep(255)));
  EXPECT_TRUE(parse_json_unique_keys(deep(255), keys));
  EXPECT_TRUE(parse_json_bounded(deep(255)));
  for (size_t levels : {256u, 100000u}) {
    EXPECT_FALSE(parse_json_strict(deep(levels))) << levels;
    EXPECT_FALSE(parse_json_unique_keys(deep(levels), keys)) << levels;
    EXPECT_FALSE(parse_json_bounded(deep(levels))) << levels;
  }
  // Shallow text passes the depth check, so these two refusals come from the parser.
  EXPECT_FALSE(parse_json_bounded("{"));
  EXPECT_FALSE(parse_json_bounded("\"\xff\""));
  EXPECT_EQ(parse_json_bounded(" [1] "), nlohmann::json::array({1}));
}

}  // namespace
}  // namespace quor
