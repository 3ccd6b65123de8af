// Edit clicks against the `synctex` command-line tool on small documents: paragraphs spread over
// several source lines (ended by a blank line, by \par on their last line, by a list), an
// \input'ed file and a list with pdflatex; the same in Chinese with xelatex; the first pages of
// the generated book. A grid of points over the pages is classed by where each point falls among
// the line boxes (the "(" boxes with records of project files): on a line of text, in a margin
// beside a line, between two lines, or away from the text. The agreement with the tool by kind
// must reach a floor, and wherever the plain rule (the smallest box around the point, else the
// nearest record) gives the tool's answer, the lookup must give it too. The tally is printed with
// the first differences of each kind.
#include <stdlib.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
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
  Command command{.program = "synctex", .args = {"edit", "-o", position}, .cwd = out};
  auto run = run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(1));
  std::pair<std::string, uint32_t> answer;
  if (!run.ok()) return answer;
  std::istringstream lines(run->output);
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

  std::map<std::string, std::pair<int, int>> tally;  // kind -> agree, differ
  std::map<std::string, std::vector<std::string>> differences;
  int plain_agrees = 0;
  std::vector<std::string> plain_misses;  // the plain rule gives the tool's answer, the lookup not
  std::mutex mutex;
  for (const Document& document : documents) {
    TempDir project;
    TempDir out;
    document.write(project.path);
    CompileResult result =
        compile_run(document.engine, project.path, "main.tex", out.path, std::chrono::minutes(5),
                    RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 1ULL << 30}, {});
    ASSERT_TRUE(result.ok) << document.name << "\n" << result.log;
    const SyncTexData data =
        parse_synctex(quor_test::read_text(synctex_path_for(*result.pdf)), project.path);

    struct Point {
      uint32_t page;
      double x, y;
      std::string kind;
    };
    std::vector<Point> points;
    for (uint32_t page = 1; page <= document.pages; ++page) {
      std::vector<LineBox> boxes = line_boxes(data, page);
      ASSERT_FALSE(boxes.empty()) << document.name << " " << page;
      for (double y = 100; y <= 700; y += document.step) {
        for (double x = 40; x <= 570; x += 41.5) {
          std::string kind = kind_of(boxes, x, y);
          if (kind != kAway) points.push_back({page, x, y, kind});
        }
      }
    }

    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (size_t i = next++; i < points.size(); i = next++) {
          const Point& p = points[i];
          std::pair<std::string, uint32_t> tool =
              tool_edit(out.path, project.path, p.page, p.x, p.y);
          std::optional<SyncSource> ours = synctex_edit(data, p.page, p.x, p.y);
          auto plain = synctex_plain::edit(data, p.page, p.x, p.y);
          bool agree = ours && ours->file == tool.first && ours->line == tool.second;
          char where[200];
          std::snprintf(where, sizeof where, "%s %u:%.1f:%.1f tool %s:%u ours %s:%u",
                        document.name, p.page, p.x, p.y, tool.first.c_str(), tool.second,
                        ours ? ours->file.c_str() : "none", ours ? ours->line : 0);
          std::lock_guard lock(mutex);
          (agree ? tally[p.kind].first : tally[p.kind].second)++;
          if (!agree) differences[p.kind].push_back(where);
          if (plain && *plain == tool) {
            ++plain_agrees;
            if (!agree) plain_misses.push_back(where);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  std::printf("edit clicks against the synctex tool, by kind of position\n");
  for (const auto& [kind, counts] : tally) {
    std::printf("  %-28s agree %4d  differ %4d  (%.1f%%)\n", kind.c_str(), counts.first,
                counts.second, 100.0 * counts.first / (counts.first + counts.second));
  }
  std::printf("  the plain rule gives the tool's answer at %d points, the lookup not at %zu\n",
              plain_agrees, plain_misses.size());
  std::string shown;
  for (size_t i = 0; i < plain_misses.size() && i < 12; ++i) shown += "\n  " + plain_misses[i];
  // Those left lie around display formulas, headings and list labels, where the lookup follows
  // the line boxes and the plain rule the boxes around them.
  EXPECT_LE(plain_misses.size(), 4u) << plain_misses.size() << " points" << shown;
  // Least agreement by kind. Before line-break records were told apart, 97% of the points on
  // text, 34% in the margins and 21% between lines agreed; before the gap between two lines
  // went by the distance to the records of both, 55% between lines (with 98.6% on text and
  // 95.6% in the margins). The rest of the differences lie in the tool's own choice among
  // boxes around headings and list labels.
  const std::pair<const char*, double> floors[] = {
      {kOnText, 99}, {kMargin, 98.5}, {kBetween, 89.9}};
  for (const auto& [kind, floor] : floors) {
    const auto& [agree, differ] = tally[kind];
    ASSERT_GT(agree + differ, 20) << kind;
    shown.clear();
    for (size_t i = 0; i < differences[kind].size() && i < 12; ++i) shown += "\n  " + differences[kind][i];
    EXPECT_GE(100.0 * agree / (agree + differ), floor) << kind << shown;
  }
}

}  // namespace
}  // namespace quor
