#include "tex/engine_install.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quor {
namespace {

struct YearText {
  std::string text;
  std::optional<uint32_t> year;
};

TEST(EngineInstallYearText, ReleaseLineOfThePackageDatabase) {
  const YearText cases[] = {
      {"name 00texlive.config\ndepend release/2025\n", 2025u},
      {"   depend release/2024  \r\n", 2024u},  // indented, trailing white space
      {"depend release/20\ndepend release/2023\n", 2023u},  // too short: the next line counts
      {"depend release/20x5\n", std::nullopt},                  // a letter among the four
      {"depend release/+202\n", 202u},                         // a leading "+" is a sign
      {"depend release/2025\xC3\xA9\n", 2025u},    // followed by a whole character
      {"depend release/202\xC3\xA9\n", std::nullopt},
      {"depend minrelease/2016\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const YearText& c : cases) EXPECT_EQ(tlpdb_release_year(c.text), c.year) << c.text;
}

TEST(EngineInstallYearText, VersionOutputYear) {
  const YearText cases[] = {
      {"This is LuaHBTeX, Version 1.15.0 (TeX Live 2022/Debian)\n", 2022u},
      {"e-upTeX 3.14 (utf8.uptex) (TeX Live 2025)\nkpathsea version 6.4.1\n", 2025u},
      {"This is LuaHBTeX, Version 1.15.0\n", std::nullopt},
      {"(TeX Live 25)", std::nullopt},
      {"(TeX Live abcd) (TeX Live 2024)", std::nullopt},  // only the first marker is read
  };
  for (const YearText& c : cases) EXPECT_EQ(version_output_year(c.text), c.year) << c.text;
}

}  // namespace
}  // namespace quor
