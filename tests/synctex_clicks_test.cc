// Edit clicks against the `synctex` command-line tool. First on small documents: paragraphs
// spread over several source lines (ended by a blank line, by \par on their last line, by a
// list), an \input'ed file and a list with pdflatex; the same in Chinese with xelatex; the first
// pages of the generated book. A grid of points over the pages is classed by where each point
// falls among the line boxes (the "(" boxes with records of project files): on a line of text, in
// a margin beside a line, between two lines, or away from the text. The agreement with the tool by
// kind must reach a floor. Then on the generated book of about a thousand pages and the Chinese
// document: 240 positions of every kind on pages spread over the book, where at most 10 may
// differ from the tool. In both, wherever the plain rule (the smallest box around the point, else
// the nearest record) gives the tool's answer, the lookup must give it too. The tallies are
// printed with the first differences of each kind.
#include <stdlib.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../tests/fixtures/synctex_book.h"
#include "../tests/fixtures/synctex_plain_edit.h"
#include "compile/compile.h"
#include "compile/synctex.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;

const char* const kMain =
    "\\documentclass{article}\n"
    "\\begin{document}\n"
    "\\section{Paragraphs}\n"
    "The first paragraph is written over three source lines, each of them long enough\n"
    "that the typeset lines do not follow the source lines: a typeset line starts in the\n"
    "middle of one source line and ends in the middle of the next one, as usual in prose.\n"
    "\n"
    "A second paragraph, shorter, with some inline mathematics $a^2 + b^2 = c^2$ and a\n"
    "few more words so that it wraps onto a second typeset line of its own here.\n"
    "\n"
    "A third paragraph ends with an explicit paragraph command on its last text line,\n"
    "so that the line break records carry a line that holds text of its own.\\par\n"
    "Right after it comes a paragraph without a blank line before it, spread over\n"
    "two source lines and long enough to need two or three lines on the page.\n"
    "\n"
    "\\input{part}\n"
    "\\begin{itemize}\n"
    "\\item An item whose text is long enough to wrap onto a second typeset line, written\n"
    "  over two source lines of the main file.\n"
    "\\item A short item.\n"
    "\\end{itemize}\n"
    "The closing paragraph of the page follows the list directly, again over\n"
    "two source lines, and it is long enough to wrap at least once on the page.\n"
    "\\newpage\n"
    "A paragraph on the second page, written over two source lines that are both long\n"
    "enough to make the paragraph wrap onto two or three typeset lines of text.\n"
    "\n"
    "\\end{document}\n";

const char* const kPart =
    "A paragraph of the input file, on two source lines, which wraps once or twice when\n"
    "it is typeset, so that its line boxes mix the first and the second source line.\n"
    "\n"
    "Its second paragraph is short.\n"
    "\n";

const char* const kChinese =
    "\\documentclass{ctexart}\n"
    "\\begin{document}\n"
    "\\section{段落}\n"
    "第一段文字写在三行源码里，每一行都足够长，使排版后的行与源码的行并不对齐：\n"
    "排版的一行从某一源码行的中间开始，在下一行的中间结束，这在中文排版里很常见，\n"
    "而且标点符号的挤压和行尾的禁则也会改变换行的位置。\n"
    "\n"
    "第二段比较短，其中有一个公式 $a^2 + b^2 = c^2$ 和一些英文 words，\n"
    "足够换到第二行。\n"
    "\n"
    "\\begin{itemize}\n"
    "\\item 列表的第一项，文字足够长，可以换到第二行，源码写成两行，\n"
    "  以便检查列表项之间的点击。\n"
    "\\item 第二项很短。\n"
    "\\end{itemize}\n"
    "最后一段紧跟在列表后面，同样写成两行源码，并且长到在页面上至少换一次行，\n"
    "以便检查段落之间与行间的点击。\n"
    "\\end{document}\n";

// The tool's first answer (file relative to the project, line) for a point; empty file when
// the tool answers nothing.
std::pair<std::string, uint32_t> tool_edit(const fs::path& out, const fs::path& project,
                                           uint32_t page, double x, double y) {
  char position[96];
  std::snprintf(position, sizeof position, "%u:%.3f:%.3f:main.pdf", page, x, y);
  std::optional<std::string> output =
      quor_test::program_output(out, {"synctex", "edit", "-o", position});
  std::pair<std::string, uint32_t> answer;
  if (!output) return answer;
  std::istringstream lines(*output);
  std::string line;
  bool have_line = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Input:", 0) == 0 && answer.first.empty()) {
      answer.first = match_synctex_input(project, line.substr(6)).value_or("?");
    } else if (line.rfind("Line:", 0) == 0 && !have_line) {
      answer.second = static_cast<uint32_t>(std::stoul(line.substr(5)));
      have_line = true;
    }
  }
  return answer;
}

// A line box of a page: a "(" box holding records of project files other than boxes.
struct LineBox {
  double left, top, right, bottom;
};

std::vector<LineBox> line_boxes(const SyncTexData& data, uint32_t page) {
  std::map<uint32_t, bool> texty;
  for (size_t i = 0; i < data.records.size(); ++i) {
    if (data.records.page(i) != page) continue;
    SyncRecord r = data.records[i];
    if (r.parent && r.kind != '(' && r.kind != '[' && data.inputs.count(r.tag))
      texty[*r.parent] = true;
  }
  std::vector<LineBox> boxes;
  for (const auto& [index, yes] : texty) {
    SyncRecord b = data.records[index];
    boxes.push_back({b.x, b.y - b.height, b.x + b.width, b.y + b.depth});
  }
  return boxes;
}

const char* const kOnText = "on a line of text";
const char* const kMargin = "in a margin beside a line";
const char* const kBetween = "between two lines";
const char* const kAway = "away from the text";

// Where a point lies among the line boxes. "Between two lines": within the width of the text,
// with a line box at most 15 pt above it and one at most 15 pt below it (inside a paragraph or
// between two close paragraphs, not the empty part of a page).
std::string kind_of(const std::vector<LineBox>& boxes, double x, double y) {
  bool beside = false;
  double above = INFINITY;  // distance up to the nearest box above, within its width
  double below = INFINITY;
  for (const LineBox& b : boxes) {
    bool in_x = b.left <= x && x <= b.right;
    bool in_y = b.top <= y && y <= b.bottom;
    if (in_x && in_y) return kOnText;
    beside |= in_y;
    if (in_x && y > b.bottom) above = std::min(above, y - b.bottom);
    if (in_x && y < b.top) below = std::min(below, b.top - y);
  }
  if (beside) return kMargin;
  if (above <= 15 && below <= 15) return kBetween;
  return kAway;
}

// The answers of the lookup and of the tool at some points of one compiled document, by kind.
struct Clicks {
  std::map<std::string, std::pair<int, int>> tally;  // kind -> agree, differ
  std::map<std::string, std::vector<std::string>> differences;
  int plain_agrees = 0;
  std::vector<std::string> plain_misses;  // the plain rule gives the tool's answer, the lookup not
  std::vector<std::string> outside;  // the tool answers with a file outside the project
  std::mutex mutex;

  int differing() const {
    int n = 0;
    for (const auto& [kind, counts] : tally) n += counts.second;
    return n;
  }
  void print(const char* title) const {
    std::printf("%s\n", title);
    for (const auto& [kind, counts] : tally) {
      std::printf("  %-36s agree %4d  differ %4d  (%.1f%%)\n", kind.c_str(), counts.first,
                  counts.second, 100.0 * counts.first / (counts.first + counts.second));
    }
    std::printf("  the plain rule gives the tool's answer at %d points, the lookup not at %zu\n",
                plain_agrees, plain_misses.size());
    std::printf("  the tool answers with a file outside the project at %zu points\n",
                outside.size());
  }
  // The first differences of a kind (or the plain misses), one a line.
  static std::string first(const std::vector<std::string>& lines) {
    std::string shown;
    for (size_t i = 0; i < lines.size() && i < 12; ++i) shown += "\n  " + lines[i];
    return shown;
  }
};

struct Point {
  uint32_t page;
  double x, y;
  std::string kind;
};

// Asks the tool (run in `tool_folder` on main.pdf) and the lookup for every point on four
// threads. `kind_of_point` names the tally a point counts in, from the point and whether the
// plain rule answered through a box around it.
void click(const char* name, const SyncTexData& data, const fs::path& project,
           const fs::path& tool_folder, const std::vector<Point>& points, Clicks& clicks,
           std::function<std::string(const Point&, bool)> kind_of_point = {}) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < points.size(); i = next++) {
        const Point& p = points[i];
        std::pair<std::string, uint32_t> tool = tool_edit(tool_folder, project, p.page, p.x, p.y);
        std::optional<SyncSource> ours = synctex_edit(data, p.page, p.x, p.y);
        bool by_box = false;
        auto plain = synctex_plain::edit(data, p.page, p.x, p.y, &by_box);
        bool agree = ours && ours->file == tool.first && ours->line == tool.second;
        char where[240];
        std::snprintf(where, sizeof where, "%s %u:%.1f:%.1f tool %s:%u ours %s:%u plain %s:%u",
                      name, p.page, p.x, p.y, tool.first.c_str(), tool.second,
                      ours ? ours->file.c_str() : "none", ours ? ours->line : 0,
                      plain ? plain->first.c_str() : "none", plain ? plain->second : 0);
        std::string kind = kind_of_point ? kind_of_point(p, by_box) : p.kind;
        std::lock_guard lock(clicks.mutex);
        if (tool.first == "?" || tool.first.empty()) {
          clicks.outside.push_back(where);
          continue;
        }
        (agree ? clicks.tally[kind].first : clicks.tally[kind].second)++;
        if (!agree) clicks.differences[kind].push_back(where);
        if (plain && *plain == tool) {
          ++clicks.plain_agrees;
          if (!agree) clicks.plain_misses.push_back(where);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

// A compiled document of a test.
struct Compiled {
  TempDir project;
  TempDir out;
  SyncTexData data;
};

void compile(Compiled& doc, const char* engine, const std::function<void(const fs::path&)>& write,
             std::chrono::minutes bound) {
  write(doc.project.path);
  CompileResult result =
      compile_run(engine, doc.project.path, "main.tex", doc.out.path, bound,
                  RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}, {});
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_EQ(result.pdf->filename(), "main.pdf");
  doc.data = parse_synctex(quor_test::read_text(synctex_path_for(*result.pdf)), doc.project.path);
}

TEST(SyncTexClicks, EditAnswersAsTheSynctexTool) {
  TempDir home{"quor-clicks-home-"};
  quor_test::ScopedEnv home_variable{"HOME", home.path.string()};
  set_tool_env(ToolEnv{});
  struct Document {
    const char* name;
    const char* engine;
    std::function<void(const fs::path&)> write;
    uint32_t pages;  // the pages clicked, from the first
    double step;     // between the rows of points
  };
  const Document documents[] = {
      {"paragraphs", "pdflatex",
       [](const fs::path& root) {
         quor_test::write_text(root / "main.tex", kMain);
         quor_test::write_text(root / "part.tex", kPart);
       },
       2, 3.7},
      {"Chinese", "xelatex",
       [](const fs::path& root) { quor_test::write_text(root / "main.tex", kChinese); }, 1, 3.7},
      {"book", "pdflatex", [](const fs::path& root) { synctex_book::write(root, 1); }, 3, 7.4},
  };

  Clicks clicks;
  for (const Document& document : documents) {
    Compiled doc;
    compile(doc, document.engine, document.write, std::chrono::minutes(15));
    if (HasFatalFailure()) return;
    std::vector<Point> points;
    for (uint32_t page = 1; page <= document.pages; ++page) {
      std::vector<LineBox> boxes = line_boxes(doc.data, page);
      ASSERT_FALSE(boxes.empty()) << document.name << " " << page;
      for (double y = 100; y <= 700; y += document.step) {
        for (double x = 40; x <= 570; x += 41.5) {
          std::string kind = kind_of(boxes, x, y);
          if (kind != kAway) points.push_back({page, x, y, kind});
        }
      }
    }
    click(document.name, doc.data, doc.project.path, doc.out.path, points, clicks);
  }

  clicks.print("edit clicks against the synctex tool, by kind of position");
  EXPECT_TRUE(clicks.plain_misses.empty())
      << clicks.plain_misses.size() << " points" << Clicks::first(clicks.plain_misses);
  // Least agreement by kind: the lookup follows the tool's own edit query over the same file, so
  // every point agrees. Before line-break records were told apart, 97% of the points on text,
  // 34% in the margins and 21% between lines agreed; before the gap between two lines went by
  // the distance to the records of both, 55% between lines (with 98.6% on text and 95.6% in the
  // margins); before the lookup followed the tool's edit query, 99.4% on text, 98.7% in the
  // margins and 90.0% between lines, with 4 points where the plain rule gave the tool's answer
  // and the lookup did not.
  const std::pair<const char*, double> floors[] = {
      {kOnText, 100}, {kMargin, 100}, {kBetween, 100}};
  for (const auto& [kind, floor] : floors) {
    const auto& [agree, differ] = clicks.tally[kind];
    ASSERT_GT(agree + differ, 20) << kind;
    EXPECT_GE(100.0 * agree / (agree + differ), floor)
        << kind << Clicks::first(clicks.differences[kind]);
  }
}

// The lookup against the tool on the generated book of about a thousand pages (sixteen pages
// spread over it) and on the Chinese document: 240 positions on a line of text, in a margin,
// between two lines and away from the text, classed by what decides the answer of the plain rule
// (a line's records, the nearest record) and by document.
TEST(SyncTexClicks, ABookOfAThousandPagesAndAChineseDocument) {
  TempDir home{"quor-clicks-home-"};
  quor_test::ScopedEnv home_variable{"HOME", home.path.string()};
  set_tool_env(ToolEnv{});

  Compiled book;
  compile(book, "pdflatex", [](const fs::path& root) { synctex_book::write(root, 172); },
          std::chrono::minutes(15));
  if (HasFatalFailure()) return;
  uint32_t pages = 0;
  for (const SyncRecordList::PageRun& run : book.data.records.page_runs())
    pages = std::max(pages, run.page);
  ASSERT_GE(pages, 1000u);
  Compiled chinese;
  compile(chinese, "xelatex",
          [](const fs::path& root) { quor_test::write_text(root / "main.tex", kChinese); },
          std::chrono::minutes(15));
  if (HasFatalFailure()) return;

  // From a grid over a page, `wanted` points of each kind, spread over the page.
  auto sample = [](const SyncTexData& data, uint32_t page,
                   const std::map<std::string, size_t>& wanted) {
    std::vector<LineBox> boxes = line_boxes(data, page);
    std::map<std::string, std::vector<Point>> grid;
    for (double y = 60; y <= 760; y += 3.7) {
      for (double x = 20; x <= 590; x += 13.3) grid[kind_of(boxes, x, y)].push_back({page, x, y, ""});
    }
    std::vector<Point> points;
    for (const auto& [kind, count] : wanted) {
      const std::vector<Point>& all = grid[kind];
      for (size_t k = 0; k < count && k < all.size(); ++k) {
        Point p = all[(2 * k + 1) * all.size() / (2 * count)];
        p.kind = kind;
        points.push_back(p);
      }
    }
    return points;
  };
  std::vector<Point> chinese_points =
      sample(chinese.data, 1, {{kOnText, 12}, {kBetween, 12}, {kMargin, 12}, {kAway, 12}});
  // The book's pages take the rest: twelve points on each, then points on its lines of text
  // while the pages have fewer of some kind.
  std::vector<Point> book_points;
  std::set<uint32_t> book_pages;
  for (uint32_t k = 0; k < 16; ++k) {
    uint32_t page = 1 + k * (pages - 1) / 15;
    book_pages.insert(page);
    for (Point& p : sample(book.data, page, {{kOnText, 3}, {kBetween, 4}, {kMargin, 2}, {kAway, 3}}))
      book_points.push_back(p);
  }
  for (size_t k = 0; book_points.size() + chinese_points.size() < 240 && k < 16; ++k) {
    const uint32_t page = *std::next(book_pages.begin(), static_cast<long>(k));
    for (const Point& p : sample(book.data, page, {{kOnText, 8}})) {
      if (std::none_of(book_points.begin(), book_points.end(), [&](const Point& q) {
            return q.page == p.page && q.x == p.x && q.y == p.y;
          })) {
        book_points.push_back(p);
        break;
      }
    }
  }
  ASSERT_EQ(book_points.size() + chinese_points.size(), 240u);

  TempDir tool_folder{"quor-clicks-tool-"};
  fs::copy_file(book.out.path / "main.pdf", tool_folder.path / "main.pdf");
  quor_test::write_text(tool_folder.path / "main.synctex",
                        synctex_book::sheets_of(quor_test::read_text(book.out.path / "main.synctex"), book_pages));

  Clicks clicks;
  const char* const kLine = "a line's records decide";
  const char* const kNearest = "the nearest record decides";
  click("book", book.data, book.project.path, tool_folder.path, book_points, clicks,
        [&](const Point&, bool by_box) { return by_box ? kLine : kNearest; });
  click("Chinese", chinese.data, chinese.project.path, chinese.out.path, chinese_points, clicks,
        [](const Point&, bool) { return "on the Chinese document"; });
  clicks.print("edit clicks on the book and the Chinese document, by what decides");
  std::vector<std::string> all;
  for (const auto& [kind, lines] : clicks.differences) all.insert(all.end(), lines.begin(), lines.end());
  EXPECT_TRUE(clicks.plain_misses.empty())
      << clicks.plain_misses.size() << " points" << Clicks::first(clicks.plain_misses);
  // Before the lookup followed the tool's edit query: 26 differed (3 where a line's records
  // decide, 18 where the nearest record decides, 5 on the Chinese document), 2 of them where the
  // plain rule gave the tool's answer.
  EXPECT_LE(clicks.differing(), 10) << Clicks::first(all);
  // Nearly every position has an answer of a project file from the tool.
  EXPECT_LE(clicks.outside.size(), 24u) << Clicks::first(clicks.outside);
}

}  // namespace
}  // namespace quor
