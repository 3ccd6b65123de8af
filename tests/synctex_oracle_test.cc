// The SyncTeX lookups against the `synctex` command-line tool on a ~1,000-page book compiled by
// pdflatex through the compile run. Where the lookup rules and the tool agree, the answers must
// match; where the rules knowingly answer otherwise, the answer must be the one those rules
// give. The test prints how many positions of the sample fell into each kind.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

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
using quor_test::read_text;

// The tool's answer lines ("Key:value") of one run in `folder`, in order.
std::vector<std::pair<std::string, std::string>> run_tool(const fs::path& folder,
                                                          const std::vector<std::string>& args) {
  std::vector<std::string> argv{"synctex"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<std::string> output = quor_test::program_output(folder, argv);
  std::vector<std::pair<std::string, std::string>> out;
  if (!output) return out;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) out.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return out;
}

// Runs `work(i)` for every i in [0, n) on four threads.
template <class F>
void parallel(size_t n, F work) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) work(i);
    });
  }
  for (auto& t : threads) t.join();
}

// How many positions of each kind agreed with the tool and how many did not.
struct Tally {
  std::map<std::string, std::pair<int, int>> kinds;
  std::mutex mutex;
  void add(const std::string& kind, bool agree) {
    std::lock_guard lock(mutex);
    (agree ? kinds[kind].first : kinds[kind].second)++;
  }
  void print(const char* title) {
    std::printf("%s\n", title);
    for (const auto& [kind, counts] : kinds)
      std::printf("  %-62s agree %3d  differ %3d\n", kind.c_str(), counts.first, counts.second);
  }
};

const char* const kAmongWords = "in a line box, from its second record to its last word";

// Where a point lies among the line boxes of its page (the smallest "(" box around it, margin
// 1, and that box's records of project files), and which (file, line) answers the lookup rules
// may give there when they differ from the tool: the box's own records, or for a point outside
// every box the records of the nearest line box.
std::string edit_kind(const SyncTexData& data, uint32_t page, double px, double py,
                      std::set<std::pair<std::string, uint32_t>>& possible) {
  // In the gap between two lines of text (on no line box, one above and one below across the
  // point) the records of those two lines, and of the boxes inside them, answer.
  {
    std::map<uint32_t, std::vector<SyncRecord>> line_boxes;
    for (const SyncRecord& r : data.records) {
      if (r.page == page && r.parent && r.kind != '(' && r.kind != '[' && data.inputs.count(r.tag) &&
          !(r.kind == 'r' && r.height == 0 && r.depth == 0))
        line_boxes[*r.parent].push_back(r);
    }
    bool on_line = false;
    long above = -1;
    long below = -1;
    for (const auto& [index, children] : line_boxes) {
      const SyncRecord b = data.records[index];
      bool across = b.x <= px && px <= b.x + b.width;
      if (across && b.y - b.height <= py && py <= b.y + b.depth) on_line = true;
      if (!across || std::all_of(children.begin(), children.end(), [](const SyncRecord& r) {
            return r.kind == 'h' || r.kind == 'v';
          }))
        continue;
      if (py < b.y - b.height &&
          (below < 0 || b.y - b.height < data.records[below].y - data.records[below].height))
        below = index;
      if (py > b.y + b.depth &&
          (above < 0 || b.y + b.depth > data.records[above].y + data.records[above].depth))
        above = index;
    }
    if (!on_line && above >= 0 && below >= 0) {
      for (const auto& [index, children] : line_boxes) {
        bool within = false;
        for (std::optional<uint32_t> up = index; up && !within; up = data.records[*up].parent)
          within = *up == static_cast<uint32_t>(above) || *up == static_cast<uint32_t>(below);
        if (!within) continue;
        for (const SyncRecord& r : children) possible.insert({data.inputs.at(r.tag), r.line});
      }
      // A box wholly between the two lines that is no line box answers with its own line.
      const SyncRecord& a = data.records[above];
      const SyncRecord& b = data.records[below];
      for (size_t i = 0; i < data.records.size(); ++i) {
        const SyncRecord& r = data.records[i];
        if (r.page == page && r.kind == '(' && !line_boxes.count(static_cast<uint32_t>(i)) &&
            data.inputs.count(r.tag) && r.y - r.height >= a.y + a.depth &&
            r.y + r.depth <= b.y - b.height)
          possible.insert({data.inputs.at(r.tag), r.line});
      }
      // A box around the point between the lines (a display formula) answers for itself.
      for (size_t i = 0; i < data.records.size(); ++i) {
        const SyncRecord& r = data.records[i];
        if (r.page != page || r.kind != '(' || px < r.x - 1 || px > r.x + r.width + 1 ||
            py < r.y - r.height - 1 || py > r.y + r.depth + 1)
          continue;
        if (data.inputs.count(r.tag)) possible.insert({data.inputs.at(r.tag), r.line});
        for (const SyncRecord& c : data.records) {
          if (c.page == page && c.parent == static_cast<uint32_t>(i) && data.inputs.count(c.tag))
            possible.insert({data.inputs.at(c.tag), c.line});
        }
      }
      return "between two lines of text";
    }
  }
  long box = -1;
  for (size_t i = 0; i < data.records.size(); ++i) {
    const SyncRecord& r = data.records[i];
    if (r.page != page || r.kind != '(' || px < r.x - 1 || px > r.x + r.width + 1 ||
        py < r.y - r.height - 1 || py > r.y + r.depth + 1)
      continue;
    if (box < 0) {
      box = i;
      continue;
    }
    const SyncRecord b = data.records[box];
    if (r.width * (r.height + r.depth) < b.width * (b.height + b.depth)) box = i;
  }
  if (box < 0) {
    // Outside every box the records of the nearest line box answer.
    std::map<uint32_t, std::vector<SyncRecord>> line_boxes;
    for (const SyncRecord& r : data.records) {
      if (r.page == page && r.parent && r.kind != '(' && r.kind != '[' && data.inputs.count(r.tag))
        line_boxes[*r.parent].push_back(r);
    }
    double best = INFINITY;
    const std::vector<SyncRecord>* nearest = nullptr;
    for (const auto& [index, children] : line_boxes) {
      const SyncRecord r = data.records[index];
      double dx = std::max({r.x - px, px - (r.x + r.width), 0.0});
      double dy = std::max({r.y - r.height - py, py - (r.y + r.depth), 0.0});
      if (dx * dx + dy * dy < best) {
        best = dx * dx + dy * dy;
        nearest = &children;
      }
    }
    if (nearest) {
      for (const SyncRecord& r : *nearest) possible.insert({data.inputs.at(r.tag), r.line});
    }
    return "outside every line box (margins, between lines)";
  }
  std::vector<double> xs;
  double last_word = -INFINITY;
  if (data.inputs.count(data.records[box].tag))
    possible.insert({data.inputs.at(data.records[box].tag), data.records[box].line});
  for (size_t i = box + 1; i < data.records.size(); ++i) {
    const SyncRecord& r = data.records[i];
    if (r.parent != static_cast<uint32_t>(box) || r.kind == '(' || r.kind == '[' ||
        !data.inputs.count(r.tag))
      continue;
    possible.insert({data.inputs.at(r.tag), r.line});
    xs.push_back(r.x);
    if (r.kind != 'k' && r.kind != 'g') last_word = std::max(last_word, r.x);
  }
  std::sort(xs.begin(), xs.end());
  if (xs.empty()) return "in a box without records of its own";
  if (px < xs[0]) return "in a line box, left of its first record";
  if (xs.size() > 1 && px < xs[1]) return "in a line box, before its second record";
  if (px > last_word) return "in a line box, right of its last word";
  return kAmongWords;
}

TEST(SyncTexOracle, LookupsAgainstTheSynctexTool) {
  TempDir home{"quor-synctex-home-"};
  TempDir project{"quor-synctex-book-"};
  TempDir out{"quor-synctex-out-"};
  quor_test::ScopedEnv home_variable{"HOME", home.path.string()};
  set_tool_env(ToolEnv{});
  synctex_book::write(project.path, 170);
  CompileResult result =
      compile_run("pdflatex", project.path, "main.tex", out.path, std::chrono::minutes(15),
                  RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}, {});
  ASSERT_TRUE(result.ok) << result.log;
  const std::string pdf = result.pdf->filename().string();
  const SyncTexData data = parse_synctex(read_text(synctex_path_for(*result.pdf)), project.path);
  uint32_t pages = 0;
  for (const SyncRecord& r : data.records) pages = std::max(pages, r.page);
  ASSERT_GT(pages, 900u);

  // Edit: three points in the text block and one in the outer margin of every 100th page.
  struct Point {
    uint32_t page;
    double x, y;
  };
  std::vector<Point> points;
  uint32_t seed = 7;
  auto between = [&seed](double lo, double hi) {
    seed = seed * 1103515245u + 12345u;
    return lo + (hi - lo) * ((seed >> 8) & 0xffff) / 65535.0;
  };
  for (uint32_t page = 3; page <= pages; page += 100) {
    for (int k = 0; k < 3; ++k) points.push_back({page, between(110, 500), between(100, 660)});
    points.push_back({page, between(5, 100), between(100, 660)});
  }
  // View: two lines of every tenth chapter file.
  struct Target {
    std::string file;
    uint32_t line;
    bool blank;
  };
  std::vector<Target> targets;
  for (const auto& [tag, file] : data.inputs) {
    size_t at = file.rfind("/ch");
    if (at == std::string::npos || std::stoi(file.substr(at + 3)) % 10 != 0) continue;
    std::string text = read_text(project.path / file);
    uint32_t lines = static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n'));
    for (int k = 0; k < 2; ++k) {
      uint32_t line = 1 + static_cast<uint32_t>(between(0, lines - 1));
      size_t begin = 0;
      for (uint32_t n = 1; n < line; ++n) begin = text.find('\n', begin) + 1;
      targets.push_back({file, line, text[begin] == '\n'});
    }
  }

  // The tool answers from copies of the file reduced to the sheets its queries look at: the
  // pages of the edit points, and the pages holding records of the files of the view targets.
  std::set<uint32_t> edit_pages;
  for (const Point& p : points) edit_pages.insert(p.page);
  std::set<uint32_t> view_tags;
  for (const auto& [tag, file] : data.inputs) {
    for (const Target& t : targets) {
      if (t.file == file) view_tags.insert(tag);
    }
  }
  std::set<uint32_t> view_pages;
  for (size_t i = 0; i < data.records.size(); ++i) {
    if (data.records.page(i) != 0 && view_tags.count(data.records.tag(i)))
      view_pages.insert(data.records.page(i));
  }
  ASSERT_LT(view_pages.size(), pages / 2);
  const fs::path synctex_file = synctex_path_for(*result.pdf);
  const std::string whole = read_text(synctex_file);
  TempDir edit_tool{"quor-synctex-edit-"};
  TempDir view_tool{"quor-synctex-view-"};
  for (const auto& [folder, kept] : {std::pair{&edit_tool.path, &edit_pages},
                                     std::pair{&view_tool.path, &view_pages}}) {
    fs::copy_file(out.path / pdf, *folder / pdf);
    quor_test::write_text(*folder / synctex_file.filename(), synctex_book::sheets_of(whole, *kept));
  }

  Tally edits;
  Tally views;
  parallel(points.size() + targets.size(), [&](size_t i) {
    if (i < points.size()) {
      const Point& p = points[i];
      char position[96];
      std::snprintf(position, sizeof position, "%u:%.3f:%.3f:", p.page, p.x, p.y);
      std::string file;
      std::string line;
      for (const auto& [key, value] : run_tool(edit_tool.path, {"edit", "-o", position + pdf})) {
        if (key == "Input" && file.empty())
          file = match_synctex_input(project.path, value).value_or("");
        if (key == "Line" && line.empty()) line = value;
      }
      std::optional<SyncSource> ours = synctex_edit(data, p.page, p.x, p.y);
      ASSERT_TRUE(ours) << position;
      ASSERT_FALSE(file.empty()) << position;
      bool agree = ours->file == file && std::to_string(ours->line) == line;
      std::set<std::pair<std::string, uint32_t>> possible;
      std::string kind = edit_kind(data, p.page, p.x, p.y, possible);
      edits.add(kind, agree);
      auto plain = synctex_plain::edit(data, p.page, p.x, p.y);
      if (plain && plain->first == file && std::to_string(plain->second) == line)
        edits.add("where the plain rule gives the tool's answer", agree);
      if (kind == kAmongWords) {
        EXPECT_TRUE(agree) << position << " tool " << file << ":" << line << " ours " << ours->file
                           << ":" << ours->line;
      } else if (!agree) {
        EXPECT_TRUE(possible.count({ours->file, ours->line}))
            << position << " " << kind << ": " << ours->file << ":" << ours->line;
      }
      return;
    }
    const Target& t = targets[i - points.size()];
    std::string where = t.file + ":" + std::to_string(t.line);
    // The tool's boxes: Page, then h (left), v (bottom), W and H.
    struct Box {
      uint32_t page = 0;
      double left = 0, bottom = 0, w = 0, h = 0;
    };
    std::vector<Box> boxes;
    for (const auto& [key, value] : run_tool(view_tool.path, {"view", "-i", std::to_string(t.line) +
                                                                      ":0:" + t.file,
                                                        "-o", pdf})) {
      if (key == "Page") boxes.push_back({static_cast<uint32_t>(std::stoul(value))});
      if (boxes.empty()) continue;
      if (key == "h") boxes.back().left = std::stod(value);
      if (key == "v") boxes.back().bottom = std::stod(value);
      if (key == "W") boxes.back().w = std::stod(value);
      if (key == "H") boxes.back().h = std::stod(value);
    }
    std::optional<SyncSpot> ours = synctex_view(data, t.file, t.line);
    ASSERT_TRUE(ours) << where;
    bool own_records = std::any_of(data.records.begin(), data.records.end(), [&](const SyncRecord& r) {
      return r.line == t.line && r.page != 0 && data.inputs.count(r.tag) &&
             data.inputs.at(r.tag) == t.file;
    });
    // A blank line that ends a paragraph holds the paragraph's line boxes: the lookup rules
    // answer all of them, the tool the material that follows.
    std::string kind = !own_records ? "a line without records of its own"
                       : t.blank    ? "a blank line ending a paragraph"
                                    : "a line of text";
    if (boxes.empty()) {
      views.add(kind + ", tool finds nothing", false);
      return;
    }
    bool overlap = false;
    for (const Box& b : boxes) {
      overlap |= b.page == ours->page && ours->x <= b.left + b.w && b.left <= ours->x + ours->w &&
                 ours->y <= b.bottom && b.bottom - b.h <= ours->y + ours->h;
    }
    bool agree = boxes[0].page == ours->page && overlap;
    views.add(kind, agree);
    if (own_records && !t.blank) {
      EXPECT_TRUE(agree) << where << ": tool page " << boxes[0].page << ", ours page "
                         << ours->page << " at " << ours->x << "," << ours->y;
    } else if (!own_records) {
      // The answer is that of the next line with records of its own.
      uint32_t next = UINT32_MAX;
      for (const SyncRecord& r : data.records) {
        if (r.line > t.line && r.line < next && r.page != 0 && data.inputs.count(r.tag) &&
            data.inputs.at(r.tag) == t.file)
          next = r.line;
      }
      ASSERT_NE(next, UINT32_MAX) << where;
      std::optional<SyncSpot> there = synctex_view(data, t.file, next);
      ASSERT_TRUE(there);
      EXPECT_EQ(std::tie(ours->page, ours->x, ours->y, ours->w, ours->h),
                std::tie(there->page, there->x, there->y, there->w, there->h))
          << where;
    }
  });
  edits.print("edit: positions by kind");
  views.print("view: lines by kind");
}

}  // namespace
}  // namespace quor
