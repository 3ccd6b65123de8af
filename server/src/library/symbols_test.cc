#include "library/symbols.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

// The thesis fixture copied into a fresh folder, with a link inside it to a file elsewhere.
struct Thesis {
  TempDir dir;
  TempDir outside;
  fs::path root = dir.path / "thesis";
  Thesis() {
    fs::copy(QUOR_SOURCE_DIR "/tests/fixtures/thesis", root, fs::copy_options::recursive);
    write_text(outside.path / "secret.tex", "\\section{Secret}\\label{secret}\n");
    fs::create_symlink(outside.path / "secret.tex", root / "chapters/leak.tex");
  }
};

std::vector<std::tuple<int, std::string, std::string, uint64_t>> outline_of(
    const std::vector<OutlineItem>& items) {
  std::vector<std::tuple<int, std::string, std::string, uint64_t>> out;
  for (const OutlineItem& i : items) out.emplace_back(i.level, i.title, i.file, i.line);
  return out;
}

TEST(SymbolOutline, FollowsIncludesInReadingOrder) {
  Thesis t;
  SymbolIndex index = symbols_task(t.root, "main.tex");
  // chapters/notes is looked up below chapters/ from chapters/intro.tex, so it is not found;
  // chapters/intro is included twice and counted once; the link to a file outside adds nothing.
  EXPECT_EQ(outline_of(index.outline),
            (std::vector<std::tuple<int, std::string, std::string, uint64_t>>{
                {1, "Introduction", "main.tex", 6},
                {2, "Motivation", "chapters/intro.tex", 1},
                {3, "The TeX way", "chapters/intro.tex", 5},
                {1, "Method", "chapters/method.tex", 1},
                {2, "Data collection", "chapters/method.tex", 3},
                {1, "Results", "chapters/results.tex", 3},
                {4, "Numbers", "chapters/results.tex", 4},
                {1, "Appendix", "main.tex", 11},
                {2, "Extra material", "appendix/extra.tex", 1},
            }));
  EXPECT_TRUE(symbols_task(t.root, std::nullopt).outline.empty());
}

TEST(SymbolOutline, ResolveIncludeStaysInsideTheProject) {
  Thesis t;
  write_text(t.root / "x", "plain");
  write_text(t.root / "x.tex", "tex");
  write_text(t.outside.path / "far.tex", "");
  fs::create_directory_symlink(t.outside.path, t.root / "linkdir");
  struct Case {
    std::string base;
    std::string name;
    std::optional<std::string> found;
  } cases[] = {
      {"", "x", "x"},
      {"", " chapters/intro ", "chapters/intro.tex"},
      {"chapters", "intro", "chapters/intro.tex"},
      {"chapters", "chapters/intro", std::nullopt},
      {"chapters", "../main", std::nullopt},
      {"", "a..b", std::nullopt},
      {"", "", std::nullopt},
      {"", "chapters", std::nullopt},  // a folder
      {"", "chapters/leak", std::nullopt},
      {"", "linkdir/far", std::nullopt},
      {"", (t.root / "main.tex").string(), "main.tex"},
      {"", (t.outside.path / "secret.tex").string(), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_include(t.root, c.base.empty() ? t.root : t.root / c.base, c.name), c.found)
        << c.base << " " << c.name;
  }
}

TEST(SymbolOutline, HeadingForms) {
  TempDir dir;
  write_text(dir.path / "main.tex",
             "\\section*[Short]{Long \\emph{Title}}\n"
             "\\section{}\\section{$ $}\n"
             "\\begin{frame}[t]{Frame \\LaTeX~one}\n"
             "\\begin{frame}\\frametitle{Two}\n"
             "\\% \\section{Kept}\n"
             "% \\section{Gone}\n"
             "\\subsection{a $x$ \\& $y$}\n"
             "\\input{main}\n"
             "\\input main\n");
  SymbolIndex index = symbols_task(dir.path, "main.tex");
  EXPECT_EQ(outline_of(index.outline),
            (std::vector<std::tuple<int, std::string, std::string, uint64_t>>{
                {2, "Long Title", "main.tex", 1},
                {6, "Frame LaTeX one", "main.tex", 3},
                {6, "Two", "main.tex", 4},
                {2, "Kept", "main.tex", 5},
                {3, "a x & y", "main.tex", 7},
            }));
}

TEST(SymbolLabels, AllTexFilesInTreeOrder) {
  Thesis t;
  write_text(t.root / "UPPER.TEX", "\\label{upper}");
  write_text(t.root / "odd.tex",
             "\\label{ a b }\\label{a#1}\\label{\\x}\\labelformat{x}{y}\n% \\label{gone}\n"
             "\\label\n{next-line}\\label{open");
  SymbolIndex index = symbols_task(t.root, "main.tex");
  std::vector<std::tuple<std::string, std::string, uint64_t>> labels;
  for (const LabelItem& l : index.labels) labels.emplace_back(l.key, l.file, l.line);
  EXPECT_EQ(labels, (std::vector<std::tuple<std::string, std::string, uint64_t>>{
                        {"sec:extra", "appendix/extra.tex", 2},
                        {"sec:motivation", "chapters/intro.tex", 2},
                        {"sec:tex-way", "chapters/intro.tex", 5},
                        {"ch:method", "chapters/method.tex", 2},
                        {"ch:results", "chapters/results.tex", 3},
                        {"ch:intro", "main.tex", 6},
                        {"a b", "odd.tex", 1},
                        {"next-line", "odd.tex", 3},
                    }));
}

TEST(SymbolLabels, ListsStopAtFiveThousand) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 6000; ++i) many += "\\label{l" + std::to_string(i) + "}\n";
  write_text(dir.path / "a.tex", many);
  write_text(dir.path / "b.tex", "\\label{later}");
  SymbolIndex index = symbols_task(dir.path, std::nullopt);
  ASSERT_EQ(index.labels.size(), kMaxSymbols);
  EXPECT_EQ(index.labels.back().key, "l4999");
  EXPECT_EQ(index.labels.back().line, 5000u);
}

TEST(SymbolBib, EntriesAndFields) {
  struct Case {
    std::string text;
    nlohmann::ordered_json bib;
  } cases[] = {
      {"@Article{k, title = {The {\\TeX} Logo}, date = {2019-05-01}}",
       {{{"key", "k"},
         {"type", "article"},
         {"title", "The TeX Logo"},
         {"year", "2019"},
         {"file", "r.bib"},
         {"line", 1}}}},
      {"@article{k, date = {2019-05-01}, year = 2020}",
       {{{"key", "k"}, {"type", "article"}, {"year", "2020"}, {"file", "r.bib"}, {"line", 1}}}},
      {"@book{k}", {{{"key", "k"}, {"type", "book"}, {"file", "r.bib"}, {"line", 1}}}},
      {"@misc(k,\n title = \"The \" # {Art})",
       {{{"key", "k"}, {"type", "misc"}, {"title", "The Art"}, {"file", "r.bib"}, {"line", 1}}}},
      {"@misc{k, title = \"a\" # \"b\" # \"c\", editor = {E}, author = {A}}",
       {{{"key", "k"},
         {"type", "misc"},
         {"title", "abc"},
         {"author", "E"},
         {"file", "r.bib"},
         {"line", 1}}}},
      {"@Comment{@book{x}}\n@STRING{x = {y}}\n@preamble{\"p\"}\n@book{real}",
       {{{"key", "real"}, {"type", "book"}, {"file", "r.bib"}, {"line", 4}}}},
      {"@book{a, title = {open\n@book{b, year = 1999}",
       {{{"key", "a"}, {"type", "book"}, {"file", "r.bib"}, {"line", 1}},
        {{"key", "b"}, {"type", "book"}, {"year", "1999"}, {"file", "r.bib"}, {"line", 2}}}},
      {"user@example.org @ {x} @book{ , title={t}}", nlohmann::ordered_json::array()},
  };
  for (const Case& c : cases) {
    SymbolIndex index;
    scan_bib(c.text, "r.bib", index.bib);
    EXPECT_EQ(symbol_index_json(index)["bib"], c.bib) << c.text;
  }
}

TEST(SymbolClean, Titles) {
  struct Case {
    std::string raw;
    std::string clean;
  } cases[] = {
      {"{The \\LaTeX{} Companion}", "The LaTeX Companion"},
      {"\\textbf{Fast} $O(n)$ sorting", "Fast O(n) sorting"},
      {"a\\\\b", "a b"},
      {"50\\%~off", "50% off"},
      {"  \t spaced\u3000 out  ", "spaced out"},
      {"trailing\\", "trailing"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_title(c.raw), c.clean) << c.raw;
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// Large files are read in one pass: line numbers are counted as the scan goes and a group that
// never closes is not searched for again at every entry. A scan that counted each entry's line
// from the start of the file, or searched to the end for each unclosed brace, looks at each
// byte tens of thousands of times on these texts; the bound is on the bytes the scanners count
// as looked at, a small multiple of the texts' size.
// Bytes looked at for each byte of text: a scan in one pass looks at each a few times.
constexpr uint64_t kBytesPerTextByte = 8;

TEST(SymbolScan, LargeFilesInOnePass) {
  std::string bib;
  std::string tex;
  size_t entries = 0;
  while (bib.size() < (size_t{1} << 20)) {
    std::string n = std::to_string(entries++);
    bib += "@book{k" + n + ",\n  title = {T " + n + "},\n  year = 2001\n}\n";
    tex += "\\section{S " + n + "}\n\\label{l" + n + "}\n";
  }
  std::string unclosed;
  size_t pieces = 0;
  for (; unclosed.size() < (size_t{1} << 20); ++pieces) unclosed += "@misc{u, title = {x\n\\label{\n";
  std::vector<BibItem> items;
  std::vector<BibItem> broken;
  std::vector<LabelItem> labels;
  std::vector<LabelItem> broken_labels;
  uint64_t before = symbol_scan_work().bytes;
  scan_bib(bib, "refs.bib", items);
  scan_bib(unclosed, "bad.bib", broken);
  scan_labels(tex, "main.tex", labels);
  scan_labels(unclosed, "bad.tex", broken_labels);
  uint64_t looked = symbol_scan_work().bytes - before;
  EXPECT_LE(looked, kBytesPerTextByte * (bib.size() + tex.size() + 2 * unclosed.size()));
  ASSERT_EQ(items.size(), entries);
  EXPECT_EQ(items.back().line, 1 + 4 * (entries - 1));
  EXPECT_EQ(items.back().title, "T " + std::to_string(entries - 1));
  ASSERT_EQ(labels.size(), entries);
  EXPECT_EQ(labels.back().line, 2 * entries);
  // Each unclosed entry still counts, without its fields; an unclosed label gives nothing.
  EXPECT_EQ(broken.size(), pieces);
  EXPECT_EQ(broken.back().line, 1 + 2 * (broken.size() - 1));
  EXPECT_FALSE(broken.back().title);
  EXPECT_TRUE(broken_labels.empty());

  // The outline reads the file itself: 4 MiB, the largest file it reads; its second half holds
  // optional arguments that never close.
  TempDir dir;
  std::string big;
  size_t headings = 0;
  while (big.size() < (size_t{2} << 20)) big += "\\section{S " + std::to_string(headings++) + "}\n";
  while (big.size() < (size_t{4} << 20) - 16) big += "\\section*[x{y}\n";
  write_text(dir.path / "main.tex", big);
  std::set<std::string> visited;
  std::vector<OutlineItem> outline;
  before = symbol_scan_work().bytes;
  scan_outline(dir.path, "main.tex", visited, outline, 0);
  EXPECT_LE(symbol_scan_work().bytes - before, kBytesPerTextByte * big.size());
  ASSERT_EQ(outline.size(), headings);
  EXPECT_EQ(outline.back().line, headings);
}

}  // namespace
}  // namespace quor
