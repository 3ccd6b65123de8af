// SyncTeX files written by real engines through the compile run: what the reader keeps of them,
// lookups there and back, and when the cache reads a file again.
#include "compile/synctex.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "../tests/fixtures/synctex_book.h"

#include "compile/compile.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

const RunLimits kLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30};

// Source lines of main.tex and chapters/one.tex that each make one paragraph of their own,
// with the page they land on.
struct Placed {
  const char* file;
  uint32_t line;
  uint32_t page;
};
const Placed kPlaced[] = {
    {"main.tex", 4, 1}, {"main.tex", 6, 1},          {"chapters/one.tex", 1, 1},
    {"main.tex", 10, 2}, {"chapters/one.tex", 3, 1}, {"main.tex", 12, 2},
};

void write_project(const fs::path& root) {
  write_text(root / "main.tex",
             "\\documentclass{article}\n"                                          // 1
             "\\begin{document}\n"                                                 // 2
             "\\section{Start}\n"                                                  // 3
             "First paragraph of the first page, a single source line.\n"          // 4
             "\n"                                                                  // 5
             "Second paragraph with inline math $a^2+b^2=c^2$ in its middle.\n"    // 6
             "\n"                                                                  // 7
             "\\input{chapters/one}\n"                                             // 8
             "\\newpage\n"                                                         // 9
             "Text of the second page, written on line ten of the main file.\n"   // 10
             "\n"                                                                  // 11
             "The last paragraph of the document closes the second page.\n"       // 12
             "\\end{document}\n");                                                 // 13
  write_text(root / "chapters/one.tex",
             "A paragraph that comes from the chapter file in its sub-folder.\n"  // 1
             "\n"                                                                 // 2
             "Its second paragraph, also on the first page of the document.\n");  // 3
}

class SyncTexEngines : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir home{"quor-synctex-home-"};
  TempDir project;
  TempDir out;  // the build folder lies outside the project, as the service's does
  quor_test::ScopedEnv home_variable{"HOME", home.path.string()};
  void SetUp() override { set_tool_env(ToolEnv{}); }
};

TEST_P(SyncTexEngines, LookupsThereAndBack) {
  write_project(project.path);
  CompileResult result = compile_run(GetParam(), project.path, "main.tex", out.path,
                                     std::chrono::minutes(15), kLimits, {});
  ASSERT_TRUE(result.ok) << result.log;
  ASSERT_TRUE(result.pdf);

  SyncTexCache cache;
  auto loaded = cache.load("p", project.path, synctex_path_for(*result.pdf), GetParam());
  ASSERT_EQ(loaded.index(), 0u) << std::get<1>(loaded).body;
  const SyncTexData& data = *std::get<0>(loaded);
  // Only the two project files are inputs: the class and its files lie in the TeX tree, the
  // .aux file in the build folder.
  std::vector<std::string> inputs;
  for (const auto& [tag, path] : data.inputs) inputs.push_back(path);
  std::sort(inputs.begin(), inputs.end());
  EXPECT_EQ(inputs, (std::vector<std::string>{"chapters/one.tex", "main.tex"}));

  for (const Placed& placed : kPlaced) {
    std::optional<SyncSpot> spot = synctex_view(data, placed.file, placed.line);
    ASSERT_TRUE(spot) << placed.file << ":" << placed.line;
    EXPECT_EQ(spot->page, placed.page) << placed.file << ":" << placed.line;
    // One line of text on an A4 or letter page: a wide, low rectangle inside the page.
    EXPECT_GT(spot->w, 200) << placed.file << ":" << placed.line;
    EXPECT_GT(spot->h, 5) << placed.file << ":" << placed.line;
    EXPECT_LT(spot->h, 30) << placed.file << ":" << placed.line;
    EXPECT_GT(spot->x, 50);
    EXPECT_LT(spot->y + spot->h, 800);
    // A click in the middle of that rectangle leads back to the same line.
    std::optional<SyncSource> back =
        synctex_edit(data, spot->page, spot->x + spot->w / 2, spot->y + spot->h / 2);
    ASSERT_TRUE(back) << placed.file << ":" << placed.line;
    EXPECT_EQ(back->file, placed.file);
    EXPECT_EQ(back->line, placed.line);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncTexEngines, ::testing::Values("pdflatex", "xelatex"));

TEST(SyncTexMock, NoSyncTexFile) {
  TempDir project;
  write_project(project.path);
  CompileResult result = compile_run("mock", project.path, "main.tex", project.path / "out",
                                     std::chrono::seconds(60), kLimits, {});
  ASSERT_TRUE(result.ok && result.pdf);
  SyncTexCache cache;
  auto loaded = cache.load("p", project.path, synctex_path_for(*result.pdf), "mock");
  ASSERT_EQ(loaded.index(), 1u);
  EXPECT_EQ(std::get<1>(loaded).status, 501);
}

// The cache on a SyncTeX file of pdflatex: a new parse exactly when the file's identity, size or
// modification time changed, and never more data kept than the budget allows.
class SyncTexCacheFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TempDir("quor-synctex-cache-");
    quor_test::ScopedEnv home{"HOME", folder->path.string()};
    set_tool_env(ToolEnv{});
    write_project(folder->path);
    CompileResult result = compile_run("pdflatex", folder->path, "main.tex", folder->path / "out",
                                       std::chrono::minutes(15), kLimits, {});
    ASSERT_TRUE(result.ok) << result.log;
    text = new std::string(read_text(synctex_path_for(*result.pdf)));
  }
  static void TearDownTestSuite() {
    delete folder;
    delete text;
  }
  static TempDir* folder;
  static std::string* text;

  TempDir work;
  fs::path path = work.path / "main.synctex";
  void SetUp() override { write_text(path, *text); }

  static std::shared_ptr<const SyncTexData> load(SyncTexCache& cache, const std::string& id,
                                                 const fs::path& file) {
    auto loaded = cache.load(id, folder->path, file, "pdflatex");
    EXPECT_EQ(loaded.index(), 0u);
    return loaded.index() == 0 ? std::get<0>(loaded) : nullptr;
  }
};
TempDir* SyncTexCacheFiles::folder = nullptr;
std::string* SyncTexCacheFiles::text = nullptr;

TEST_F(SyncTexCacheFiles, ReadsAgainOnlyWhenTheFileChanged) {
  SyncTexCache cache;
  auto first = load(cache, "p", path);
  ASSERT_TRUE(first && !first->records.empty());
  EXPECT_EQ(load(cache, "p", path), first);

  // The same bytes under a new modification time.
  quor_test::set_mtime(path, 1000000);
  auto touched = load(cache, "p", path);
  EXPECT_NE(touched, first);
  EXPECT_EQ(touched->records.size(), first->records.size());
  EXPECT_EQ(load(cache, "p", path), touched);

  // Another file renamed into place with the same size and modification time.
  std::string changed = *text;
  size_t at = changed.find("\n(");
  ASSERT_NE(at, std::string::npos);
  changed[at + 1] = 'q';  // one record less, same size
  write_text(work.path / "next", changed);
  quor_test::set_mtime(work.path / "next", 1000000);
  fs::rename(work.path / "next", path);
  auto replaced = load(cache, "p", path);
  EXPECT_EQ(replaced->records.size(), first->records.size() - 1);

  // A grown file in place.
  quor_test::write_text(path, changed + "x1,1:0,0\n");
  quor_test::set_mtime(path, 1000000);
  auto grown = load(cache, "p", path);
  EXPECT_NE(grown, replaced);

  // Another project, or the same project reading another job's file, reads on its own.
  write_text(work.path / "other.synctex", *text);
  auto other = load(cache, "q", path);
  EXPECT_NE(other, grown);
  EXPECT_EQ(load(cache, "p", path), grown);
  auto other_job = load(cache, "p", work.path / "other.synctex");
  EXPECT_NE(other_job, grown);
  EXPECT_NE(load(cache, "p", path), grown);  // one entry per project: the latest read
}

TEST_F(SyncTexCacheFiles, StaysWithinItsBudget) {
  SyncTexCache probe;
  auto data = load(probe, "p", path);
  ASSERT_TRUE(data);
  const size_t one = sizeof(SyncTexData) + data->records.memory_bytes();

  SyncTexCache tiny(one / 2);  // no file fits: every lookup reads
  auto a = load(tiny, "p", path);
  EXPECT_NE(load(tiny, "p", path), a);

  SyncTexCache room_for_one(one + one / 2);
  auto p1 = load(room_for_one, "p", path);
  EXPECT_EQ(load(room_for_one, "p", path), p1);
  auto q1 = load(room_for_one, "q", path);  // pushes p out
  EXPECT_EQ(load(room_for_one, "q", path), q1);
  EXPECT_NE(load(room_for_one, "p", path), p1);

  SyncTexCache room_for_two(3 * one);
  auto p2 = load(room_for_two, "p", path);
  auto q2 = load(room_for_two, "q", path);
  EXPECT_EQ(load(room_for_two, "p", path), p2);  // p used last: r pushes out q
  auto r2 = load(room_for_two, "r", path);
  EXPECT_EQ(load(room_for_two, "p", path), p2);
  EXPECT_EQ(load(room_for_two, "r", path), r2);
  EXPECT_NE(load(room_for_two, "q", path), q2);
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

using quor_test::peak_memory;
using quor_test::reset_peak_memory;

// A book of about 380 pages compiled once for the memory tests: its .synctex file.
class SyncTexLargeFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new TempDir("quor-synctex-large-");
    quor_test::ScopedEnv home{"HOME", folder->path.string()};
    set_tool_env(ToolEnv{});
    synctex_book::write(folder->path, 30);
    CompileResult result = compile_run("pdflatex", folder->path, "main.tex", folder->path / "out",
                                       std::chrono::minutes(15), kLimits, {});
    ASSERT_TRUE(result.ok) << result.log;
    path = new fs::path(synctex_path_for(*result.pdf));
  }
  static void TearDownTestSuite() {
    delete folder;
    delete path;
  }
  static TempDir* folder;
  static fs::path* path;
};
TempDir* SyncTexLargeFile::folder = nullptr;
fs::path* SyncTexLargeFile::path = nullptr;

// Reading a file costs at most twice its size in memory, measured as the growth of the peak
// resident memory of a child process that does nothing else; and the records it keeps are
// counted so by the cache's budget.
TEST_F(SyncTexLargeFile, ParsedRecordsStayWithinTwiceTheFileSize) {
  const uint64_t size = fs::file_size(*path);
  ASSERT_GT(size, uint64_t{3} << 20);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    reset_peak_memory(::getpid());  // the peak starts again from what is resident now
    uint64_t before = peak_memory(::getpid());
    SyncTexCache cache;
    auto loaded = cache.load("p", folder->path, *path, "pdflatex");
    uint64_t grown = loaded.index() == 0 ? peak_memory(::getpid()) - before : ~uint64_t{0};
    ssize_t ignored = ::write(pipe_fds[1], &grown, sizeof grown);
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  uint64_t grown = 0;
  ASSERT_EQ(::read(pipe_fds[0], &grown, sizeof grown), static_cast<ssize_t>(sizeof grown));
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  std::printf("a %.1f MB .synctex read: peak memory grew by %.1f MB (%.2f x)\n", size / 1e6,
              grown / 1e6, static_cast<double>(grown) / size);
  EXPECT_LE(grown, 2 * size) << "file " << size << " bytes, memory grew by " << grown;

  const SyncTexData data = parse_synctex(read_text(*path), folder->path);
  EXPECT_LE(data.records.memory_bytes(), 2 * size);
  EXPECT_GT(data.records.size(), size / 60);
}

// Lookups of one file at the same moment share one read: four concurrent loads, with a budget
// too small to keep anything, give the same parsed data; a later load reads the file again.
TEST_F(SyncTexLargeFile, ConcurrentLookupsShareOneParse) {
  SyncTexCache cache(1);
  std::latch start(4);
  std::vector<std::shared_ptr<const SyncTexData>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto loaded = cache.load("p", folder->path, *path, "pdflatex");
      if (loaded.index() == 0) got[i] = std::get<0>(loaded);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(got[i].get(), got[0].get()) << i;
  auto again = cache.load("p", folder->path, *path, "pdflatex");
  ASSERT_EQ(again.index(), 0u);
  EXPECT_NE(std::get<0>(again).get(), got[0].get());
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// A SyncTeX file made to cost the reader far more memory than it takes on disk: `lines` lines
// of the form `make(i)` after a preamble.
std::string hostile_synctex(size_t lines, const std::function<std::string(size_t)>& make) {
  std::string text = "SyncTeX Version:1\nInput:1:main.tex\nOutput:pdf\nMagnification:1000\n"
                     "Unit:1\nX Offset:0\nY Offset:0\nContent:\n{1\n";
  for (size_t i = 0; i < lines; ++i) text += make(i);
  return text;
}

// Whatever a file holds, the data parsed through one cache and alive at one time stays within
// the cache's live budget: a file that would need more answers 501 "synctex.unavailable", as a
// file without SyncTeX data does, and gives back what its read held.
TEST(SyncTexHostileFiles, ReadsStopAtTheLiveBudget) {
  constexpr size_t kBudget = size_t{4} << 20;
  struct Case {
    const char* name;
    size_t lines;
    std::function<std::string(size_t)> make;
  };
  const Case cases[] = {
      {"minimal records", 400'000, [](size_t) { return std::string("x1,3:1,1\n"); }},
      {"records kept whole", 200'000, [](size_t) { return std::string("x1,3:1.5,1\n"); }},
      {"a sheet per record", 200'000,
       [](size_t i) { return "{" + std::to_string(i + 2) + "\nx1,3:1,1\n"; }},
      {"boxes never closed", 300'000, [](size_t) { return std::string("(1,3:1,1:1,1,1\n"); }},
      {"inputs of the project", 100'000,
       [](size_t i) { return "Input:" + std::to_string(i + 2) + ":chapter-" + std::to_string(i) +
                             "-with-a-long-enough-name.tex\n"; }},
      {"one line without end", 1, [](size_t) { return std::string(size_t{12} << 20, 'x'); }},
  };
  TempDir work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = work.path / "hostile.synctex";
    write_text(path, hostile_synctex(c.lines, c.make));
    // Without a bound the same file is read whole, into more than the budget.
    SyncTexCache unbounded(kBudget, ~size_t{0});
    auto whole = unbounded.load("p", work.path, path, "pdflatex");
    ASSERT_EQ(whole.index(), 0u);
    EXPECT_GT(unbounded.peak_live_bytes(), kBudget);

    SyncTexCache cache(kBudget, kBudget);
    auto loaded = cache.load("p", work.path, path, "pdflatex");
    ASSERT_EQ(loaded.index(), 1u);
    const Reply& reply = std::get<1>(loaded);
    EXPECT_EQ(reply.status, 501);
    EXPECT_NE(reply.body.find("\"synctex.unavailable\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"engine\":\"pdflatex\""), std::string::npos) << reply.body;
    EXPECT_LE(cache.peak_live_bytes(), kBudget);
    EXPECT_GT(cache.peak_live_bytes(), kBudget / 2);
    EXPECT_EQ(cache.live_bytes(), 0u);
  }
}

// Four lookups of four files at once, each of which fits alone: together they never hold more
// than the budget; those that find no room answer 501, and once every lookup let go of its
// data only the kept entry holds memory.
TEST(SyncTexHostileFiles, ConcurrentReadsShareTheLiveBudget) {
  constexpr size_t kBudget = size_t{4} << 20;
  TempDir work;
  const std::string text =
      hostile_synctex(40'000, [](size_t) { return std::string("x1,3:1,1\n"); });
  for (int i = 0; i < 4; ++i) write_text(work.path / (std::to_string(i) + ".synctex"), text);
  SyncTexCache cache(kBudget, kBudget);
  std::latch start(4);
  std::vector<std::variant<std::shared_ptr<const SyncTexData>, Reply>> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = cache.load(std::to_string(i), work.path, work.path / (std::to_string(i) + ".synctex"),
                          "pdflatex");
    });
  }
  for (auto& t : threads) t.join();
  int read = 0;
  for (const auto& loaded : got) {
    if (loaded.index() == 0) {
      ++read;
      EXPECT_EQ(std::get<0>(loaded)->records.size(), 40'000u);
    } else {
      EXPECT_EQ(std::get<1>(loaded).status, 501) << std::get<1>(loaded).body;
    }
  }
  EXPECT_LE(read, 2);  // each read holds more than a third of the budget
  EXPECT_LE(cache.peak_live_bytes(), kBudget);
  got.clear();
  EXPECT_LE(cache.live_bytes(), kBudget);  // the entries kept
  // Alone, each file reads.
  for (int i = 0; i < 4; ++i) {
    auto loaded = cache.load(std::to_string(i), work.path,
                             work.path / (std::to_string(i) + ".synctex"), "pdflatex");
    ASSERT_EQ(loaded.index(), 0u) << i << " " << std::get<1>(loaded).body;
  }
  EXPECT_LE(cache.peak_live_bytes(), kBudget);
}

// A file that fits is read as before under a small budget, again and again.
TEST_F(SyncTexCacheFiles, RealFileReadsWithinTheLiveBudget) {
  SyncTexCache cache(1, size_t{4} << 20);
  for (int i = 0; i < 3; ++i) {
    auto data = load(cache, "p", path);
    ASSERT_TRUE(data);
    EXPECT_FALSE(data->records.empty());
    EXPECT_FALSE(data->inputs.empty());
  }
  EXPECT_EQ(cache.live_bytes(), 0u);
  EXPECT_LE(cache.peak_live_bytes(), size_t{4} << 20);
}

}  // namespace
}  // namespace quor
