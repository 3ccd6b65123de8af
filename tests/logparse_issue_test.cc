// The issue record's JSON form.
#include "core/issue.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace quor {
namespace {

// Pins the JSON text of an issue record and the mapping between issue kinds and their names. A
// minimal box issue sets the fields that the shortest output needs; the first test compares that
// output as exact text, then fills the optional fields on a copy. Keys come out in alphabetical
// order, so the expected strings follow that and not the order of assignment.
Issue minimal() {
  Issue issue;
  issue.id = "0123456789abcdef-0";
  issue.level = IssueLevel::Box;
  issue.kind = IssueKind::UnderfullV;
  issue.message = "Underfull \\vbox (badness 10000)";
  issue.log_first = issue.log_last = 5;
  return issue;
}

TEST(IssueJson, OptionalFieldsAreLeftOut) {
  EXPECT_EQ(dump_json(issue_json(minimal())),
            R"j({"id":"0123456789abcdef-0","kind":"underfullV","level":"box","logRange":[5,5],)j"
            R"j("message":"Underfull \\vbox (badness 10000)"})j");

  Issue full = minimal();
  full.level = IssueLevel::Error;
  full.kind = IssueKind::Here;
  full.file = "a.tex";
  full.line = 3;
  full.line_end = 4;
  full.here = "x\u27E8here\u27E9y";
  full.chain = {"\\m #1->x\u27E8here\u27E9"};
  full.runaway = "{a";
  full.source = "pkg";
  // A key that is set but empty still appears, as "key":""; an unset key leaves the field out.
  full.key = "";
  full.pt = 12.0;
  full.log_first = 2;
  EXPECT_EQ(dump_json(issue_json(full)),
            "{\"chain\":[\"\\\\m #1->x\u27E8here\u27E9\"],\"file\":\"a.tex\","
            "\"here\":\"x\u27E8here\u27E9y\",\"id\":\"0123456789abcdef-0\",\"key\":\"\","
            "\"kind\":\"here\",\"level\":\"error\",\"line\":3,\"lineEnd\":4,\"logRange\":[2,5],"
            "\"message\":\"Underfull \\\\vbox (badness 10000)\",\"pt\":12.0,\"runaway\":\"{a\","
            "\"source\":\"pkg\"}");

  Issue odd = minimal();
  // JSON has no infinity, so the field is written as null instead of being dropped.
  odd.pt = std::numeric_limits<double>::infinity();
  EXPECT_NE(dump_json(issue_json(odd)).find(R"("pt":null)"), std::string::npos);
  odd.pt = 15.2;
  EXPECT_EQ(dump_json(issue_json(odd).at("pt")), "15.2");
}

TEST(IssueJson, KindNamesBothWays) {
  // The order must follow the enum's values, because the loop casts the index to a kind.
  const char* names[] = {"here",          "scan",         "env",           "output",
                         "package",       "aux",          "end",           "driver",
                         "undefinedRef",  "undefinedCite", "multiplyDefined", "missingChar",
                         "floatTooLarge", "font",         "bib",           "summary",
                         "other",         "overfullH",    "underfullH",    "overfullV",
                         "underfullV"};
  std::set<std::string_view> seen;
  for (int i = 0; i < kIssueKindCount; ++i) {
    auto kind = static_cast<IssueKind>(i);
    EXPECT_EQ(issue_kind_name(kind), names[i]);
    EXPECT_EQ(issue_kind_from_name(names[i]), kind);
    // A name shared by two kinds makes insert report false here.
    EXPECT_TRUE(seen.insert(issue_kind_name(kind)).second);
  }
  EXPECT_EQ(issue_kind_from_name("Here"), std::nullopt);
  EXPECT_EQ(issue_level_name(IssueLevel::Error), "error");
  EXPECT_EQ(issue_level_name(IssueLevel::Warning), "warning");
}

}  // namespace
}  // namespace quor
