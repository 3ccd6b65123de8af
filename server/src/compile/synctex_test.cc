// The SyncTeX grammar, the input-path mapping, both lookups on records placed by hand, and the
// query checks of the two routes.
#include "compile/synctex.h"

#include "compile/jobs.h"
#include "compile/synctex_routes.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

constexpr double kSp = 65781.76;  // scaled points per PDF point
const fs::path kRoot = "/proj";

// The content section of a file with one input (tag 1 = main.tex in the project) around `body`.
SyncTexData parse_body(const std::string& body, const std::string& preamble = "") {
  return parse_synctex("SyncTeX Version:1\nInput:1:/proj/./main.tex\n" + preamble +
                           "Content:\n" + body,
                       kRoot);
}

TEST(SyncTexReader, PreambleValues) {
  struct Case {
    const char* preamble;
    const char* record;
    double x, y, width;
  };
  const Case cases[] = {
      {"", "(1,1:65781.76,131563.52:263127.04,0,0", 1, 2, 4},
      {"Unit:abc\n", "(1,1:65781.76,0:0,0,0", 1, 0, 0},
      {"Magnification: 500 \n", "(1,1:65781.76,0:65781.76,0,0", 0.5, 0, 0.5},
      {"Unit:2\nMagnification:1500\n", "x1,1:65781.76,0", 3, 0, 0},
      // Offsets are in the positions' units (XeTeX's XDV output puts the one-inch origin there).
      {"X Offset:328908.8\nY Offset:-98672.64\n", "x1,1:65781.76,65781.76", 6, -0.5, 0},
      {"Unit:\t3 \n", "x1,1:65781.76,0", 3, 0, 0},
  };
  for (const Case& c : cases) {
    SyncTexData data = parse_body(std::string(c.record) + "\n", c.preamble);
    ASSERT_EQ(data.records.size(), 1u) << c.preamble;
    EXPECT_NEAR(data.records[0].x, c.x, 1e-9) << c.preamble;
    EXPECT_NEAR(data.records[0].y, c.y, 1e-9) << c.preamble;
    EXPECT_NEAR(data.records[0].width, c.width, 1e-9) << c.preamble;
  }

  // The factor is taken first and each value multiplied by it.
  SyncTexData exact = parse_body("(1,1:6578176,13156352:26312704,0,0\n");
  const double factor = 1.0 * 1000.0 / 1000.0 / kSp;
  EXPECT_EQ(exact.records[0].x, 6578176 * factor);
  EXPECT_EQ(exact.records[0].y, 13156352 * factor);
  EXPECT_EQ(exact.records[0].width, 26312704 * factor);

  // Unit, magnification and offsets after "Content:" change nothing.
  SyncTexData late = parse_body("Unit:7\nMagnification:3\nX Offset:9\nx1,1:65781.76,0\n");
  ASSERT_EQ(late.records.size(), 1u);
  EXPECT_NEAR(late.records[0].x, 1, 1e-12);
}

TEST(SyncTexReader, RecordGrammar) {
  struct Case {
    const char* line;
    bool kept;
    uint32_t tag, line_no;
    double h, v, width, height, depth;  // in scaled points
  };
  const Case cases[] = {
      {"k1,10:100,200:50", true, 1, 10, 100, 200, 50, 0, 0},
      {"x1,10:100,200", true, 1, 10, 100, 200, 0, 0, 0},
      {"g1,10:100", false},
      {"g1:100,200", false},
      {"g1,10", false},
      {"g1,10,3:100,200", true, 1, 10, 100, 200, 0, 0, 0},
      {"(+2,+7:1,2:3,4,5:junk", true, 2, 7, 1, 2, 3, 4, 5},
      {"h1,10:1,2:a,4,", true, 1, 10, 1, 2, 0, 4, 0},
      {"v1,10:1,2,9:3", true, 1, 10, 1, 2, 3, 0, 0},
      {"r1,10:-1.5e2,2.5:1e1,,x", true, 1, 10, -150, 2.5, 10, 0, 0},
      {"$4294967295,1:1,2", true, 4294967295u, 1, 1, 2, 0, 0, 0},
      {"$4294967296,1:1,2", false},
      {"$-1,1:1,2", false},
      {"$1,1:1 ,2", false},
      {"$1,1:x,2", false},
      {"$1,:1,2", false},
      {"$,1:1,2", false},
      {"q1,1:1,2", false},
      {"\xc3\xa9" "1,1:1,2", false},
  };
  for (const Case& c : cases) {
    SyncTexData data = parse_body(std::string("{1\n") + c.line + "\n");
    ASSERT_EQ(data.records.size(), c.kept ? 1u : 0u) << c.line;
    if (!c.kept) continue;
    const SyncRecord& r = data.records[0];
    EXPECT_EQ(r.kind, c.line[0]) << c.line;
    EXPECT_EQ(r.tag, c.tag) << c.line;
    EXPECT_EQ(r.line, c.line_no) << c.line;
    EXPECT_NEAR(r.x, c.h / kSp, 1e-12) << c.line;
    EXPECT_NEAR(r.y, c.v / kSp, 1e-12) << c.line;
    EXPECT_NEAR(r.width, c.width / kSp, 1e-12) << c.line;
    EXPECT_NEAR(r.height, c.height / kSp, 1e-12) << c.line;
    EXPECT_NEAR(r.depth, c.depth / kSp, 1e-12) << c.line;
    EXPECT_EQ(r.page, 1u) << c.line;
  }
}

TEST(SyncTexReader, PagesBoxesAndTheEnd) {
  SyncTexData data = parse_body(
      "x1,1:0,0\n"         // 0: before any sheet
      "{3\n"
      "(1,2:0,0:10,1,1\n"  // 1: box B
      "g1,3:0,0\n"         // 2: inside B
      "[1,4:0,0:5,1,1\n"   // 3: vertical box inside B
      "k1,5:0,0:1\n"       // 4: inside the [ inside B: still B
      "]\n"
      "(1,6:0,0:3,1,1\n"   // 5: nested box C inside B
      "x1,7:0,0\n"         // 6: inside C
      ")\n"
      "x1,8:0,0\n"         // 7: back in B
      ")\n"
      ")\n"                // extra close: nothing happens
      "x1,9:0,0\n"         // 8: no box open
      "}\n"
      "{\n"                // page 4
      "(1,10:0,0:1,1,1\n"  // 9
      "{7\n"               // page 7; the stack is emptied
      "x1,11:0,0\n"        // 10: no parent
      "{+x\n"              // not a number: page 8
      "\r\n"
      "!12345\n"
      "x1,12:0,0\r\n"      // 11
      "Postamble:\n"
      "x1,13:0,0\n");
  const std::vector<std::pair<uint32_t, std::optional<uint32_t>>> expected = {
      {0, std::nullopt}, {3, std::nullopt}, {3, 1}, {3, 1}, {3, 1}, {3, 1},
      {3, 5},            {3, 1},            {3, std::nullopt},     {4, std::nullopt},
      {7, std::nullopt}, {8, std::nullopt}};
  ASSERT_EQ(data.records.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(data.records[i].page, expected[i].first) << i;
    EXPECT_EQ(data.records[i].parent, expected[i].second) << i;
    // The box of either kind it lies in directly: the kern lies in the vertical box.
    std::optional<uint32_t> container = i == 4 ? std::optional<uint32_t>(3) : expected[i].second;
    EXPECT_EQ(data.records.container(i), container) << i;
  }
}

TEST(SyncTexReader, PreambleOnlyAndLineEnds) {
  SyncTexData preamble_only =
      parse_synctex("SyncTeX Version:1\nInput:3:/proj/a.tex\nx1,1:0,0\n", kRoot);
  EXPECT_TRUE(preamble_only.records.empty());
  EXPECT_EQ(preamble_only.inputs, (std::map<uint32_t, std::string>{{3, "a.tex"}}));

  // CRLF everywhere, "Content:" recognised, the last line without a terminator kept; input
  // lines count after "Content:" too.
  SyncTexData crlf = parse_synctex(
      "Input:1:/proj/a.tex\r\nContent:\r\n{1\r\nInput:2:b.tex\r\nx2,4:0,0", kRoot);
  ASSERT_EQ(crlf.records.size(), 1u);
  EXPECT_EQ(crlf.records[0].line, 4u);
  EXPECT_EQ(crlf.inputs, (std::map<uint32_t, std::string>{{1, "a.tex"}, {2, "b.tex"}}));

  EXPECT_TRUE(parse_synctex("", kRoot).records.empty());
}

TEST(SyncTexReader, InputLines) {
  TempDir dir;
  fs::path root = dir.path / "proj";
  fs::create_directories(root / "chap");
  write_text(root / "chap/real.tex", "x");
  fs::create_directories(dir.path / "outside");
  fs::create_symlink(root / "chap", dir.path / "outside/link");
  std::string r = root.native();
  std::string text =
      "Input:1:" + r + "/./chap/../main.tex\n"
      "Input:2:/usr/share/texlive/texmf-dist/tex/latex/base/article.cls\n"
      "Input:x:" + r + "/bad-tag.tex\n"
      "Input::" + r + "/empty-tag.tex\n"
      "Input:4:" + r + "/first.tex\n"
      "Input:4:" + r + "/second.tex\n"
      "Input:5:" + dir.path.native() + "/outside/link/real.tex\n"
      "Input:6:" + dir.path.native() + "/outside/link/missing.tex\n"
      "Input:7:chap/rel:colon.tex\n"
      "Input:8:" + r + "\n"
      "Input:9:" + r + "/../proj/x\xff.tex\n"
      "Input:10:" + r + "/../../../../../.." + r + "/deep.tex\n"
      "Input:11:" + r + "x/near.tex\n"
      "Input 12:" + r + "/no-colon.tex\n";
  SyncTexData data = parse_synctex(text, root);
  const std::map<uint32_t, std::string> expected = {
      {1, "main.tex"},           {4, "second.tex"}, {5, "chap/real.tex"},
      {7, "chap/rel:colon.tex"}, {9, "x\xef\xbf\xbd.tex"}, {10, "deep.tex"},
  };
  EXPECT_EQ(data.inputs, expected);
}

// Records placed by hand: kind, page, tag, line, box, parent.
SyncRecord rec(char kind, uint32_t page, uint32_t tag, uint32_t line, double x, double y,
               double w = 0, double h = 0, double d = 0,
               std::optional<uint32_t> parent = std::nullopt) {
  SyncRecord r;
  r.kind = kind;
  r.page = page;
  r.tag = tag;
  r.line = line;
  r.x = x;
  r.y = y;
  r.width = w;
  r.height = h;
  r.depth = d;
  r.parent = parent;
  return r;
}

std::string edit(const SyncTexData& data, double page, double x, double y) {
  std::optional<SyncSource> found = synctex_edit(data, page, x, y);
  return found ? found->file + ":" + std::to_string(found->line) : "none";
}

// A page of line boxes in a vertical box, in PDF points (one unit a point): line 10 with a glue at
// 120, a kern over [150, 160] and a word at 200; line 20 with a glue at 150 and a glue of a file
// outside the project at 250; line 30, a box of no width whose words reach 180; line 40 that
// starts with a word before a glue; line 50 that ends with a kern and a glue. The answers are
// those of the synctex tool for the same page.
std::string edit_page(const fs::path& root) {
  return "SyncTeX Version:1\nInput:1:" + root.native() +
         "/a.tex\nInput:9:/elsewhere/b.sty\nUnit:65781.76\nContent:\n{1\n"
         "[1,1:0,300:400,300,0\n"
         "(1,10:100,100:200,10,2\ng1,11:120,100\nk1,12:160,100:10\nx1,13:200,100\n)\n"
         "(1,20:100,130:200,10,2\ng1,21:150,130\ng9,22:250,130\n)\n"
         "(1,30:100,200:0,10,2\nx1,31:150,200\nx1,32:180,200\n)\n"
         "(1,40:100,230:200,10,2\nx1,41:120,230\ng1,42:160,230\n)\n"
         "(1,50:100,260:200,10,2\ng1,51:120,260\nk1,52:170,260:10\ng1,53:200,260\n)\n"
         "]\n}\n{2\n}\nPostamble:\n";
}

TEST(SyncTexEdit, AsTheSynctexTool) {
  TempDir dir;
  const SyncTexData data = parse_synctex(edit_page(dir.path), dir.path);
  const struct {
    double page, x, y;
    const char* answer;
    const char* why;
  } cases[] = {
      {1, 130, 100, "a.tex:11", "of the records left and right of the point, the smaller line"},
      {1, 190, 100, "a.tex:12", "the smaller line, though the word right of the point is nearer"},
      {1, 280, 100, "a.tex:13", "the box's right edge carries the line of its last record"},
      {1, 150, 112, "a.tex:21", "between the lines, 8 above the top of the line below"},
      {1, 150, 118, "a.tex:21", "between the lines, nearer the line below"},
      {1, 150, 104, "a.tex:12", "between the lines, 4 below the kern of the line above"},
      {1, 260, 130, "a.tex:20",
       "the tool's answer is a file outside the project: the nearest record of a project file"},
      {1, 120, 195, "a.tex:31", "a box of no width holds its words; its start has their line"},
      {1, 170, 195, "a.tex:31", "a box of no width holds its words"},
      {1, 125, 228, "a.tex:42", "a word starting a box takes the line of what follows it"},
      {1, 195, 258, "a.tex:51", "a kern and a glue ending a box take the line before them"},
      {1.9, 130, 100, "a.tex:11", "page numbers drop their fraction"},
      {2, 130, 100, "none", "a page without records"},
      {0, 130, 100, "none", "no page 0"},
      {-2, 130, 100, "none", "negative pages are page 0"},
      {std::nan(""), 130, 100, "none", "NaN is page 0"},
      {4294967296.5, 0, 0, "none", "no such page"},
  };
  for (const auto& c : cases) EXPECT_EQ(edit(data, c.page, c.x, c.y), c.answer) << c.why;

  SyncTexData outside = parse_synctex(edit_page(dir.path), dir.path / "sub");
  EXPECT_EQ(edit(outside, 1, 130, 100), "none");  // every input outside the project
}

// Pages a hostile file may hold: boxes nested 200,000 deep, and more records on one page than
// the lookup builds its tree for. Both answer without the lookup running out of stack or memory.
TEST(SyncTexEdit, HostilePagesStayBounded) {
  TempDir dir;
  const std::string head =
      "SyncTeX Version:1\nInput:1:" + dir.path.native() + "/a.tex\nUnit:65781.76\nContent:\n{1\n";
  std::string nested = head;
  for (int i = 0; i < 200000; ++i) nested += "(1,5:0,0:100,10,10\n";
  nested += "x1,7:50,0\n";
  for (int i = 0; i < 200000; ++i) nested += ")\n";
  nested += "}\n";
  const SyncTexData deep = parse_synctex(nested, dir.path);
  EXPECT_EQ(edit(deep, 1, 50, 0), "a.tex:7");    // in the innermost box
  EXPECT_EQ(edit(deep, 1, 500, 500), "a.tex:5");  // beside them all: the nearest of the boxes

  std::string wide = head + "(1,5:0,0:100,10,10\n";
  for (int i = 0; i < 300000; ++i) wide += "x1,6:" + std::to_string(i % 90) + ",0\n";
  wide += ")\n}\n";
  const SyncTexData large = parse_synctex(wide, dir.path);
  // The record whose box lies nearest: the box around the point, the first of those at distance 0.
  EXPECT_EQ(edit(large, 1, 95, 0), "a.tex:5");
}

std::string view(const SyncTexData& data, std::string_view file, uint32_t line) {
  std::optional<SyncSpot> s = synctex_view(data, file, line);
  if (!s) return "none";
  char text[128];
  std::snprintf(text, sizeof text, "%u %g %g %g %g", s->page, s->x, s->y, s->w, s->h);
  return text;
}

TEST(SyncTexView, TargetLineAndPage) {
  SyncTexData data;
  data.inputs = {{1, "a.tex"}, {2, "chapters/b.tex"}, {3, "a.tex"}};
  data.records = {
      rec('(', 3, 1, 10, 10, 100, 50, 10, 2),  // 0: line 10 on page 3
      rec('(', 2, 3, 10, 20, 200, 60, 10, 2),  // 1: line 10 on page 2, the same file's other tag
      rec('(', 4, 1, 14, 30, 300, 70, 10, 2),  // 2: line 14
      rec('x', 0, 1, 30, 0, 0),                // 3: page 0 records never count
      rec('(', 1, 2, 5, 40, 400, 80, 10, 2),   // 4
  };
  const struct {
    const char* file;
    uint32_t line;
    const char* answer;
  } cases[] = {
      {"a.tex", 10, "2 20 190 60 12"},
      {"a.tex", 1, "2 20 190 60 12"},
      {"a.tex", 12, "4 30 290 70 12"},
      {"a.tex", 20, "4 30 290 70 12"},
      {"chapters/b.tex", 5, "1 40 390 80 12"},
      {"./chapters/b.tex", 5, "none"},
      {"b.tex", 5, "none"},
      {"", 5, "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(view(data, c.file, c.line), c.answer) << c.file << c.line;
}

TEST(SyncTexView, MergedBoxes) {
  SyncTexData data;
  data.inputs = {{1, "a.tex"}};
  // Boxes of line 99 that hold the records of line 5, listed out of their vertical order.
  data.records = {
      rec('(', 1, 1, 99, 0, 174, 40, 10, 2),      // 0: top 164, 30 below box 2's bottom
      rec('(', 1, 1, 99, 10, 100, 100, 10, 2),    // 1: top 90, bottom 102
      rec('(', 1, 1, 99, 5, 132, 50, 10, 2),      // 2: top 122, 20 below box 1
      rec('g', 1, 1, 5, 0, 0, 0, 0, 0, 0),
      rec('g', 1, 1, 5, 0, 0, 0, 0, 0, 1),
      rec('g', 1, 1, 5, 0, 0, 0, 0, 0, 2),
      rec('g', 1, 1, 5, 0, 0, 0, 0, 0, 1),        // the same box twice
      rec('(', 1, 1, 6, 10, 100, 100, 10, 2),     // 7: line 6 in box 7 itself ...
      rec('(', 1, 1, 6, 0, 480, 20, 385, 11),     // 8: ... and a box whose bottom lies 401 below
      rec('x', 1, 1, 7, 3, 50, 0, 0, 0),          // 9: no parent box of width > 0
      rec('(', 1, 1, 8, 3, 60, 0, 4, 1),          // 10: a "(" of width 0
      rec('x', 1, 1, 8, 9, 70, 0, 20, 1),         // 11: later record of the line
      rec('x', 2, 1, 9, 9, 70, 5, 3, 1),          // 12: no parent
  };
  EXPECT_EQ(view(data, "a.tex", 5), "1 5 90 105 44");
  EXPECT_EQ(view(data, "a.tex", 6), "1 10 90 100 12");
  EXPECT_EQ(view(data, "a.tex", 7), "1 3 42 0 8");   // height at least 8
  EXPECT_EQ(view(data, "a.tex", 8), "1 3 52 0 9");   // the first record of the line
  EXPECT_EQ(view(data, "a.tex", 9), "2 9 62 5 9");
}

// A project "p" in an AppState of its own, for the route answers.
struct SyncTexRoutes : ::testing::Test {
  TempDir dir;
  AppState state;
  SyncTexCache cache;

  void SetUp() override {
    state.compiler = "mock";
    auto project = std::make_shared<Project>();
    project->id = "p";
    project->root = dir.path;
    state.registry.by_id["p"] = project;
    // j1 with a PDF, then j2 without one, the newest.
    project->jobs.by_id["j1"] = std::make_shared<Job>(Job{.pdf = dir.path / "out/main.pdf"});
    project->jobs.by_id["j2"] = std::make_shared<Job>();
    project->jobs.order = {"j1", "j2"};
    write_text(dir.path / "out/main.synctex",
               "SyncTeX Version:1\nInput:1:" + dir.path.native() +
                   "/./main.tex\nUnit:65781.76\nContent:\n{1\n(1,3:100,100:100,10,0\n}\n");
  }

  Reply get(const char* route, const char* project,
            std::vector<std::pair<std::string, std::string>> query, const char* job = "j1") {
    Request request;
    request.method = "GET";
    request.path_params = {{"id", project}, {"job", job}};
    request.query = std::move(query);
    return std::string_view(route) == "edit" ? synctex_edit_reply(state, request, cache)
                                             : synctex_view_reply(state, request, cache);
  }
};

TEST_F(SyncTexRoutes, MissingParameters) {
  using Q = std::vector<std::pair<std::string, std::string>>;
  const Q edit_cases[] = {
      {{"x", "1"}, {"y", "2"}},
      {{"page", "1"}, {"x", "abc"}, {"y", "2"}},
      {{"page", "1"}, {"x", " 1"}, {"y", "2"}},
      {{"page", "1"}, {"x", "1"}, {"y", ""}},
      {{"page", "0x10"}, {"x", "1"}, {"y", "2"}},
  };
  for (const Q& q : edit_cases) {
    Reply reply = get("edit", "nope", q);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"code":"request.missingParam","message":"缺少 page, x, y","params":{"names":"page, x, y"}})");
  }
  const Q view_cases[] = {
      {{"line", "1"}},
      {{"file", "main.tex"}},
      {{"file", "main.tex"}, {"line", "-1"}},
      {{"file", "main.tex"}, {"line", "abc"}},
      {{"file", "main.tex"}, {"line", ""}},
      {{"file", "main.tex"}, {"line", "4294967296"}},
      {{"file", "main.tex"}, {"line", "1.5"}},
  };
  for (const Q& q : view_cases) {
    Reply reply = get("view", "nope", q);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"code":"request.missingParam","message":"缺少 file, line","params":{"names":"file, line"}})");
  }
}

TEST_F(SyncTexRoutes, Answers) {
  const struct {
    const char* route;
    const char* project;
    const char* job;
    std::vector<std::pair<std::string, std::string>> query;
    int status;
    const char* body;
  } cases[] = {
      {"edit", "p", "j1", {{"page", "1"}, {"x", "105"}, {"y", "95"}}, 200,
       R"({"file":"main.tex","line":3})"},
      {"edit", "p", "j1", {{"page", "+1.7"}, {"x", "1e2"}, {"y", "inf"}}, 200,
       R"({"file":"main.tex","line":3})"},
      {"edit", "p", "j1", {{"page", "2"}, {"x", "105"}, {"y", "95"}}, 404,
       R"({"code":"synctex.noSource","message":"这里对应不到项目里的源码","params":{}})"},
      {"view", "p", "j1", {{"file", "main.tex"}, {"line", "+1"}}, 200,
       R"({"page":1,"x":100.0,"y":90.0,"w":100.0,"h":10.0})"},
      {"view", "p", "j1", {{"file", ""}, {"line", "1"}}, 404,
       R"({"code":"synctex.noSpot","message":"PDF 里找不到这一行","params":{}})"},
      {"view", "q", "j1", {{"file", "main.tex"}, {"line", "1"}}, 404,
       R"({"code":"project.notFound","message":"没有这个项目","params":{}})"},
      {"view", "p", "latest", {{"file", "main.tex"}, {"line", "1"}}, 404,
       R"({"code":"pdf.none","message":"没有该任务的 PDF","params":{}})"},
      {"view", "p", "j3", {{"file", "main.tex"}, {"line", "1"}}, 404,
       R"({"code":"pdf.none","message":"没有该任务的 PDF","params":{}})"},
  };
  for (const auto& c : cases) {
    Reply reply = get(c.route, c.project, c.query, c.job);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(*reply.header("Content-Type"), "application/json");
    }
  }

  // Without the .synctex file, or with a folder in its place: no SyncTeX data.
  const std::string unavailable =
      R"({"code":"synctex.unavailable","message":"这次编译没有 SyncTeX 数据（引擎 mock）","params":{"engine":"mock"}})";
  fs::remove(dir.path / "out/main.synctex");
  Reply missing = get("edit", "p", {{"page", "1"}, {"x", "1"}, {"y", "1"}});
  EXPECT_EQ(missing.status, 501);
  EXPECT_EQ(missing.body, unavailable);
  fs::create_directory(dir.path / "out/main.synctex");
  Reply folder = get("view", "p", {{"file", "main.tex"}, {"line", "1"}});
  EXPECT_EQ(folder.status, 501);
  EXPECT_EQ(folder.body, unavailable);
}

}  // namespace
}  // namespace quor
