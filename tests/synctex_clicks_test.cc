// Edit clicks against the `synctex` command-line tool on small documents compiled by pdflatex:
// paragraphs spread over several source lines (ended by a blank line, by \par on their last
// line, by a list), an \input'ed file and a list. A grid of points over every page is classed by
// where each point falls among the line boxes (the "(" boxes with records of project files): on
// a line of text, in a margin beside a line, between two lines, or away from the text. On a line
// of text the lookup answers the file and line the tool answers, beside and between lines the
// text of the nearest line box, as the tool mostly does; the agreement by kind must reach a
// floor, and the tally is printed with the first differences of each kind.
#include <stdlib.h>

#include <atomic>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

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
  TempDir project;
  TempDir out;
  quor_test::ScopedEnv home_variable{"HOME", home.path.string()};
  set_tool_env(ToolEnv{});
  quor_test::write_text(project.path / "main.tex", kMain);
  quor_test::write_text(project.path / "part.tex", kPart);
  CompileResult result =
      compile_run("pdflatex", project.path, "main.tex", out.path, std::chrono::minutes(2),
                  RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 1ULL << 30}, {});
  ASSERT_TRUE(result.ok) << result.log;
  const SyncTexData data =
      parse_synctex(quor_test::read_text(synctex_path_for(*result.pdf)), project.path);

  struct Point {
    uint32_t page;
    double x, y;
    std::string kind;
  };
  std::vector<Point> points;
  for (uint32_t page = 1; page <= 2; ++page) {
    std::vector<LineBox> boxes = line_boxes(data, page);
    ASSERT_FALSE(boxes.empty()) << page;
    for (double y = 100; y <= 700; y += 3.7) {
      for (double x = 40; x <= 570; x += 41.5) {
        std::string kind = kind_of(boxes, x, y);
        if (kind != kAway) points.push_back({page, x, y, kind});
      }
    }
  }

  std::map<std::string, std::pair<int, int>> tally;  // kind -> agree, differ
  std::map<std::string, std::vector<std::string>> differences;
  std::mutex mutex;
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < points.size(); i = next++) {
        const Point& p = points[i];
        std::pair<std::string, uint32_t> tool = tool_edit(out.path, project.path, p.page, p.x, p.y);
        std::optional<SyncSource> ours = synctex_edit(data, p.page, p.x, p.y);
        bool agree = ours && ours->file == tool.first && ours->line == tool.second;
        std::lock_guard lock(mutex);
        (agree ? tally[p.kind].first : tally[p.kind].second)++;
        if (!agree) {
          char where[160];
          std::snprintf(where, sizeof where, "%u:%.1f:%.1f tool %s:%u ours %s:%u", p.page, p.x,
                        p.y, tool.first.c_str(), tool.second,
                        ours ? ours->file.c_str() : "none", ours ? ours->line : 0);
          differences[p.kind].push_back(where);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::printf("edit clicks against the synctex tool, by kind of position\n");
  for (const auto& [kind, counts] : tally) {
    std::printf("  %-28s agree %4d  differ %4d  (%.1f%%)\n", kind.c_str(), counts.first,
                counts.second, 100.0 * counts.first / (counts.first + counts.second));
  }
  // Least agreement by kind. Before line-break records were told apart, 97% of the points on
  // text, 34% in the margins and 21% between lines agreed; the rest of the differences between
  // lines lie in the tool's own choice among several lines and in the page's outer boxes.
  const std::pair<const char*, double> floors[] = {{kOnText, 98}, {kMargin, 93}, {kBetween, 50}};
  for (const auto& [kind, floor] : floors) {
    const auto& [agree, differ] = tally[kind];
    ASSERT_GT(agree + differ, 20) << kind;
    std::string shown;
    for (size_t i = 0; i < differences[kind].size() && i < 12; ++i) shown += "\n  " + differences[kind][i];
    EXPECT_GE(100.0 * agree / (agree + differ), floor) << kind << shown;
  }
}

}  // namespace
}  // namespace quor
