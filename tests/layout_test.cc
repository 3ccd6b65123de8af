// Layout items and the bytes of layout.json.
#include "compile/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "compile/joblog.h"

namespace quor {
namespace {

// Builds an issue with just the fields these tests vary; the rest keep the defaults of Issue. The
// message matters for vertical boxes, because its text decides whether one gives an item, while
// "m" serves where the text plays no part. An absent pt stands for an issue whose size is not
// known.
Issue issue_of(IssueLevel level, IssueKind kind, std::optional<double> pt, uint32_t first,
               std::string message = "m", std::optional<uint32_t> line = std::nullopt) {
  Issue issue;
  issue.level = level;
  issue.kind = kind;
  issue.pt = pt;
  // One number fills both ends, so each issue covers a single log line; LogOrderAcrossLevels
  // relies on it to place issues in the log.
  issue.log_first = issue.log_last = first;
  issue.message = std::move(message);
  issue.line = line;
  return issue;
}

// Feeds issues to layout_items one at a time, so the size of the result, 1 or 0, tells whether
// that issue alone gives an item. The checks after the loop then look at what such an item
// carries.
TEST(Layout, Thresholds) {
  // The ending "while \output is active" is what separates an overfull page from any other
  // overfull vbox: below, the same 25pt gives an item with it and none without it.
  const std::string active = "Overfull \\vbox (25pt too high) has occurred while \\output is active";
  struct Case {
    Issue issue;
    bool gives_item;
  };
  // The limits are exclusive: a 30.0pt line gives nothing and 30.5pt gives an item, and a 20.0pt
  // page gives nothing where 25.0pt does. A float has no such margin, 0.5pt being enough, but it
  // needs a size and the Warning level. Underfull boxes give nothing even at 99pt.
  const Case cases[] = {
      {issue_of(IssueLevel::Box, IssueKind::OverfullH, 30.0, 1, "m", 4), false},
      {issue_of(IssueLevel::Box, IssueKind::OverfullH, 30.5, 1, "m", 4), true},
      {issue_of(IssueLevel::Box, IssueKind::OverfullV, 25.0, 1, active), true},
      {issue_of(IssueLevel::Box, IssueKind::OverfullV, 25.0, 1, "Overfull \\vbox (25pt too high)"),
       false},
      {issue_of(IssueLevel::Box, IssueKind::OverfullV, 20.0, 1, active), false},
      {issue_of(IssueLevel::Warning, IssueKind::FloatTooLarge, 0.5, 1), true},
      {issue_of(IssueLevel::Warning, IssueKind::FloatTooLarge, std::nullopt, 1), false},
      {issue_of(IssueLevel::Error, IssueKind::FloatTooLarge, 5.0, 1), false},
      {issue_of(IssueLevel::Box, IssueKind::UnderfullH, 99.0, 1), false},
  };
  for (const auto& c : cases) {
    // The -1 only labels a case without a size in the failure message; the issue passed on still
    // has none.
    SCOPED_TRACE(c.issue.message + " " + std::to_string(c.issue.pt.value_or(-1)));
    EXPECT_EQ(layout_items({c.issue}).size(), c.gives_item ? 1u : 0u);
  }
  auto line = layout_items({issue_of(IssueLevel::Box, IssueKind::OverfullH, 30.5, 1, "m", 4)});
  EXPECT_EQ(line.at(0).kind, LayoutKind::LineOverflow);
  EXPECT_EQ(line.at(0).line, 4u);
  // An overflowing line whose issue has no source line still gives an item, with the line left
  // empty.
  auto no_line = layout_items({issue_of(IssueLevel::Box, IssueKind::OverfullH, 30.5, 1)});
  EXPECT_EQ(no_line.at(0).line, std::nullopt);
  auto page = layout_items({issue_of(IssueLevel::Box, IssueKind::OverfullV, 25.0, 1, active, 9)});
  EXPECT_EQ(page.at(0).kind, LayoutKind::PageOverflow);
  EXPECT_EQ(page.at(0).line, std::nullopt);
  EXPECT_EQ(layout_json({}), "[]");
}

TEST(Layout, LogOrderAcrossLevels) {
  // The report lists warnings before boxes; the items follow the log.
  std::vector<Issue> issues = {
      issue_of(IssueLevel::Warning, IssueKind::FloatTooLarge, 12.0, 40),
      issue_of(IssueLevel::Box, IssueKind::OverfullH, 31.25, 10, "m", 3),
      issue_of(IssueLevel::Box, IssueKind::OverfullH, 45.0, 40, "m", 7),
  };
  EXPECT_EQ(layout_json(layout_items(issues)),
            R"([{"kind":"lineOverflow","pt":31.25,"line":3},)"
            R"({"kind":"floatTooLarge","pt":12.0,"line":null},)"
            R"({"kind":"lineOverflow","pt":45.0,"line":7}])");
}

// Runs the whole chain on recorded logs: parse_job_log, then layout_items, then layout_json. The
// sizes are compared as text, so a digit lost on the way shows up.
TEST(Layout, ItemsOfRealRuns) {
  // A fixture that cannot be opened reads as empty text; that yields no issues, so the comparisons
  // below fail instead of passing unnoticed.
  auto read = [](const std::string& name) {
    std::ifstream in(std::string(QUOR_SOURCE_DIR) + "/tests/fixtures/logs/" + name + ".joblog",
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // Overfull lines of 145.63539pt (lines 4--6), 104.22249pt (line 9) and 98.82532pt (lines
  // 17--18), a 109.99832pt page while the output routine is active; the 18.30554pt vbox is
  // not in the output routine.
  EXPECT_EQ(layout_json(layout_items(parse_job_log(read("boxes")).issues)),
            R"([{"kind":"lineOverflow","pt":145.63539,"line":4},)"
            R"({"kind":"lineOverflow","pt":104.22249,"line":9},)"
            R"({"kind":"lineOverflow","pt":98.82532,"line":17},)"
            R"({"kind":"pageOverflow","pt":109.99832,"line":null}])");
  EXPECT_EQ(layout_json(layout_items(parse_job_log(read("warnings")).issues)),
            R"([{"kind":"floatTooLarge","pt":188.94612,"line":null}])");
}

TEST(Layout, JsonRoundTrip) {
  // One item of each kind, with and without a line, so both forms of the line member are written
  // and read back.
  std::vector<Layout> items = {{LayoutKind::PageOverflow, 25.0, std::nullopt},
                               {LayoutKind::LineOverflow, 31.5, 12},
                               {LayoutKind::FloatTooLarge, 188.5, std::nullopt}};
  std::string text = layout_json(items);
  EXPECT_EQ(text, R"([{"kind":"pageOverflow","pt":25.0,"line":null},)"
                  R"({"kind":"lineOverflow","pt":31.5,"line":12},)"
                  R"({"kind":"floatTooLarge","pt":188.5,"line":null}])");
  auto back = read_layout_json(text);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].kind, LayoutKind::LineOverflow);
  EXPECT_EQ((*back)[1].pt, 31.5);
  EXPECT_EQ((*back)[1].line, 12u);
  EXPECT_EQ((*back)[2].pt, 188.5);
  // A size that is not finite is written as null, and a file holding it reads as absent.
  std::string infinite =
      layout_json({{LayoutKind::FloatTooLarge, std::numeric_limits<double>::infinity(), {}}});
  EXPECT_EQ(infinite, R"([{"kind":"floatTooLarge","pt":null,"line":null}])");
  EXPECT_FALSE(read_layout_json(infinite));

  // Entries may also be arrays, read by position as kind, pt and line. The whole number 22 is
  // accepted as a size and becomes 22.0.
  auto arrays = read_layout_json(R"([["lineOverflow",40.5,3],["pageOverflow",22,null]])");
  ASSERT_TRUE(arrays);
  ASSERT_EQ(arrays->size(), 2u);
  EXPECT_EQ((*arrays)[0].line, 3u);
  EXPECT_EQ((*arrays)[1].kind, LayoutKind::PageOverflow);
  EXPECT_EQ((*arrays)[1].pt, 22.0);

  // In turn: no text at all, an object where the list should be, an unknown kind, a size given as
  // a string, and an entry that is neither object nor array.
  for (std::string bad : {"", "{}", R"([{"kind":"wide","pt":1,"line":null}])",
                          R"([["lineOverflow","x",null]])", "[1]"}) {
    EXPECT_FALSE(read_layout_json(bad)) << bad;
  }
}

// Each entry alone in a file: read as one item, or the whole file counts as absent.
TEST(Layout, EntryForms) {
  // The defaults let an unreadable case give just its text and false. The table shows that a line
  // may be null or left out of an object, while an array needs exactly three elements. The kind
  // may be a name or an object whose one member is null. Repeating kind, pt or line spoils the
  // entry, but repeating an ignored member does not. Lines must fit 32 unsigned bits: 4294967295
  // is read, 4294967296 is not. A size of -3 is read, so the reader applies no layout limits.
  struct Case {
    const char* entry;
    bool readable;
    LayoutKind kind = LayoutKind::LineOverflow;
    double pt = 0;
    std::optional<uint32_t> line = std::nullopt;
  } cases[] = {
      {R"({"kind":"lineOverflow","pt":35,"line":7})", true, LayoutKind::LineOverflow, 35, 7},
      {R"({"pt":35,"kind":"pageOverflow"})", true, LayoutKind::PageOverflow, 35},
      {R"({"kind":"lineOverflow","pt":35,"line":null,"other":[1,{"a":1,"a":2}]})", true,
       LayoutKind::LineOverflow, 35},
      {R"({"kind":{"lineOverflow":null},"pt":35.5,"line":2})", true, LayoutKind::LineOverflow,
       35.5, 2},
      {R"([{"floatTooLarge":null},-3,4294967295])", true, LayoutKind::FloatTooLarge, -3,
       4294967295u},
      {R"({"kind":"lineOverflow","pt":35,"other":1,"other":2})", true, LayoutKind::LineOverflow,
       35},
      {R"({"kind":"lineOverflow","pt":null,"line":1})", false},
      {R"({"kind":"lineOverflow","line":1})", false},
      {R"({"pt":35})", false},
      {R"({"kind":"lineOverflow","kind":"lineOverflow","pt":35})", false},
      {R"({"kind":"lineOverflow","pt":35,"pt":35})", false},
      {R"({"kind":"lineOverflow","pt":35,"line":1,"line":1})", false},
      {R"({"kind":{"lineOverflow":1},"pt":35})", false},
      {R"({"kind":{"lineOverflow":null,"pageOverflow":null},"pt":35})", false},
      {R"({"kind":{"lineOverflow":null,"lineOverflow":null},"pt":35})", false},
      {R"({"kind":"lineOverflow","pt":"35"})", false},
      {R"({"kind":"lineOverflow","pt":35,"line":-1})", false},
      {R"({"kind":"lineOverflow","pt":35,"line":4294967296})", false},
      {R"({"kind":"lineOverflow","pt":35,"line":2.5})", false},
      {R"(["lineOverflow",35])", false},
      {R"(["lineOverflow",35,null,null])", false},
      {R"(["lineOverflow",null,null])", false},
  };
  for (const Case& c : cases) {
    std::string file = std::string("[") + c.entry + "]";
    auto items = read_layout_json(file);
    ASSERT_EQ(items.has_value(), c.readable) << file;
    // Unreadable cases end here; the checks below need an item, and the spoiling check means
    // something only beside an entry that is good by itself.
    if (!items) continue;
    ASSERT_EQ(items->size(), 1u) << file;
    EXPECT_EQ((*items)[0].kind, c.kind) << file;
    EXPECT_EQ((*items)[0].pt, c.pt) << file;
    EXPECT_EQ((*items)[0].line, c.line) << file;
    // One unreadable entry beside a good one spoils the whole file.
    EXPECT_FALSE(read_layout_json(std::string("[") + c.entry + R"(,{"kind":"x","pt":1}])")) << file;
  }
  // Anything but white space after the list makes the file unreadable, even when the list itself
  // is good.
  EXPECT_FALSE(read_layout_json(R"([{"kind":"lineOverflow","pt":35}] x)"));
  // An empty list counts as present, with no items, unlike the empty text refused in
  // JsonRoundTrip.
  EXPECT_TRUE(read_layout_json(" [] \n"));
}

TEST(Layout, DeeplyNestedFileIsUnreadable) {
  // A member the reader ignores still counts: a stored file nested deeper than any file the
  // service writes is treated as broken rather than built.
  auto with_extra = [](size_t levels) {
    // The list and its entry object add two levels to the extra arrays, so 254 of them reach a
    // depth of 256, the deepest accepted, and 255 reach 257.
    return R"([{"kind":"lineOverflow","pt":31.5,"line":12,"x":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]";
  };
  EXPECT_TRUE(read_layout_json(with_extra(254)));
  EXPECT_FALSE(read_layout_json(with_extra(255)));
  // At this depth a reader recursing without a limit could exhaust the stack; the refusal must
  // still come back as an ordinary absent result.
  EXPECT_FALSE(read_layout_json(with_extra(200000)));
}

}  // namespace
}  // namespace quor
