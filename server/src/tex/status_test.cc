/*
 * Pins down the log reading and the JSON form of the status with hand-built values, without
 * calling a route or the TeX state. The log cases run from a table through detect_stale_kernel;
 * parse_log_date and tex_status_json are called directly.
 */
#include "tex/status.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

TEST(TexStatusLog, StaleKernelSignsAndDates) {
  struct Case {
    const char* name;
    std::string log;
    // nullopt expects no signs at all, while an empty StaleKernel expects signs without a readable
    // date. The two must stay distinct.
    std::optional<StaleKernel> expected;
  };
  const Case cases[] = {
      {"mismatch with format date", "! LaTeX Error: Mismatched LaTeX support files detected.\n"
                                    "LaTeX2e <2020-02-02> patch level 2\n",
       StaleKernel{"2020-02-02", std::nullopt}},
      {"support package without too old", "Support package expl3 is fine\n", std::nullopt},
      {"support package too old, far apart", "Support package l3kernel\nmany lines\nis too old.\n",
       StaleKernel{}},
      {"want wrapped across a line", "You have requested release `2024/0\r\n6/01' of LaTeX, but only"
                                     " release `2022-11-01' is available\n",
       StaleKernel{"2022-11-01", "2024-06-01"}},
      {"l3-too-old without dates", "(l3-too-old)", StaleKernel{}},
      {"first marker is no date, next marker tried",
       "l3-too-old LaTeX format is dated bad-date... LaTeX format is dated 2021-01-01 "
       "LaTeX2e <2019-10-01>",
       StaleKernel{"2019-10-01", std::nullopt}},
      {"files require at least", "Mismatched LaTeX support files: files require at least 2023/06/01",
       StaleKernel{std::nullopt, "2023-06-01"}},
      {"no signs", "LaTeX2e <2020-02-02>", std::nullopt},
  };
  // The case name is printed on failure, since the loop gives every case the same source line.
  for (const Case& c : cases) EXPECT_EQ(detect_stale_kernel(c.log), c.expected) << c.name;
  EXPECT_EQ(parse_log_date("at 2024/06/01", "at "), "2024-06-01");
  // Only nine characters follow the marker here, one short of a date.
  EXPECT_EQ(parse_log_date("at 2024/06/0", "at "), std::nullopt);
  // The ten characters are taken right after the marker, here "x 2024/06/"; the date further on is
  // not searched for.
  EXPECT_EQ(parse_log_date("at x 2024/06/01", "at "), std::nullopt);
}

TEST(TexStatusLog, JsonShape) {
  TexStatus status;
  status.choice = TexChoice::own;
  status.bundled = true;
  status.has_bundled = true;
  status.bundled_year = 2025;
  // Comparing the dumped text also fixes the key order, which a comparison of parsed values could
  // miss.
  EXPECT_EQ(tex_status_json(status).dump(),
            R"({"choice":"own","bundled":true,"switchable":false,"hasBundled":true,)"
            R"("bundledYear":2025,"own":null,"floor":"2023-06-01"})");
  status.own = OwnTex{TexKind::texlive, std::nullopt, false, "/usr/bin"};
  status.bundled_year.reset();
  EXPECT_EQ(tex_status_json(status)["own"].dump(),
            R"({"kind":"texlive","kernel":null,"old":false,"bin":"/usr/bin"})");
  EXPECT_TRUE(tex_status_json(status)["bundledYear"].is_null());
}

}  // namespace
}  // namespace quor
