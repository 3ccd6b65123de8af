/*
 * Checks the naming rules with tables of inputs and expected results, and the project list with
 * real folders in a temporary directory. Modification times are set explicitly once the files are
 * written, since creating an entry also changes its folder's time; order and the modified field
 * then do not depend on when the test runs. One test compiles the generated document with a real
 * xelatex, so it needs a TeX installation that has ctexart.
 */
#include "library/library.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/runner.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::set_mtime;
using quor_test::write_text;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(CheckName, Table) {
  struct Case {
    std::string name;
    std::string result;  // trimmed name when accepted
    std::string code;    // failure code otherwise
    uint64_t count = 0;
  } cases[] = {
      {repeat("论", 40), repeat("论", 40), "", 0},
      {repeat("论", 41), "", "name.tooLong", 41},
      {repeat("a", 41), "", "name.tooLong", 41},
      {"\xE3\x80\x80 " + repeat("a", 40) + "\t", repeat("a", 40), "", 0},  // blanks do not count
      {"  x  ", "x", "", 0},
      {"", "", "", 0},
      {std::string("a\0b", 3), "", "name.invalid", 0},
  };
  for (const auto& c : cases) {
    auto result = check_name(c.name);
    // The code tells the cases apart, because the empty name is accepted and its expected result
    // is empty too.
    if (c.code.empty()) {
      ASSERT_TRUE(result.ok()) << c.name;
      EXPECT_EQ(*result, c.result);
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.fail().code, c.code);
    if (c.code == "name.tooLong") {
      // The number can be fixed because both rows that are too long have 41 characters.
      EXPECT_EQ(result.fail().message, "名称太长（41 字），最多 40 字");
      EXPECT_EQ(result.fail().params, json({{"count", c.count}, {"max", 40}}));
    }
  }
}

TEST(SlugName, Table) {
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"My Thesis", "My-Thesis"},
      {"  我的 论文  ", "我的-论文"},
      {"two  words", "two-words"},
      {"a - b", "a--b"},
      {"Report (final).tex", "Report-final.tex"},
      {"我的\xE3\x80\x80论文", "我的-论文"},  // ideographic space
      {"...", "untitled"},
      {"？！", "untitled"},
      {"", "untitled"},
      {"-.a.-", "a"},
      {"हिंदी", "हिंदी"},  // vowel signs are kept with their letters
      {repeat("b", 50), repeat("b", 40)},
      {repeat("c", 38) + "-.xyz", repeat("c", 38)},  // cut at 40, trailing "-." removed
      {std::string("a\0b", 3), "ab"},
      // Composed first: a letter with a combining accent and the precomposed letter are one id.
      {"e\u0301cole", "\u00e9cole"},
      {"\u00e9cole", "\u00e9cole"},
      // Nothing visible: a lone accent, a variation selector, a zero-width space.
      {"\u0301", "untitled"},
      {" \uFE0F ", "untitled"},
      {"\u200B", "untitled"},
      {"\u0301\uFE0F-", "untitled"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_name(c.name), c.slug) << c.name;
}

TEST(UniqueChildName, FirstFreeSuffix) {
  TempDir lib;
  EXPECT_EQ(unique_child_name(lib.path, slug_name("My Thesis")), "My-Thesis");
  fs::create_directory(lib.path / "My-Thesis");
  EXPECT_EQ(unique_child_name(lib.path, slug_name("My Thesis")), "My-Thesis-2");
  // A plain file takes the name as much as a folder does, so the next number is 3.
  write_text(lib.path / "My-Thesis-2", "");
  EXPECT_EQ(unique_child_name(lib.path, "My-Thesis"), "My-Thesis-3");
  // A dangling link is taken: a folder moved to its name would fail to replace it.
  fs::create_symlink(lib.path / "nowhere", lib.path / "thesis");
  EXPECT_EQ(unique_child_name(lib.path, "thesis"), "thesis-2");
}

TEST(BlankDocument, RemovesTexSpecialsFromTheTitle) {
  std::string doc = blank_document("Q&A_{1}");
  EXPECT_EQ(doc,
            "\\documentclass[UTF8]{ctexart}\n\\usepackage{amsmath}\n\n\\title{QA1}\n\\author{}\n"
            "\\date{\\today}\n\n\\begin{document}\n\\maketitle\n\n从这里开始写。\n\n"
            "\\end{document}\n");
  // The blanks on both sides of the removed ~ stay, so the title has two in a row.
  EXPECT_NE(blank_document("50% ~ 100%").find("\\title{50  100}\n"), std::string::npos);
  EXPECT_NE(blank_document("#$%&\\^_{}~").find("\\title{}\n"), std::string::npos);
}

TEST(BlankDocument, CompilesWithXelatex) {
  TempDir dir;
  // A % left in the title would comment out the rest of its line with the closing brace, and a
  // bare # is an error too.
  write_text(dir.path / "main.tex", blank_document("我的论文 #1 {draft} 100%"));
  Command command;
  command.program = "xelatex";
  // With these options xelatex does not stop to ask for input and ends at the first error, so a
  // faulty document fails the test instead of hanging it.
  command.args = {"-interaction=nonstopmode", "-halt-on-error", "main.tex"};
  command.cwd = dir.path;
  // Points TeX's home and its tree for generated files into the temporary folder, so they do not
  // land in the home of whoever runs the test.
  command.env = {{"HOME", dir.path.string()},
                 {"TEXMFVAR", (dir.path / "texmf-var").string()},
                 {"PATH", "/usr/bin:/bin"}};
  auto run = run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(10));
  ASSERT_TRUE(run.ok()) << run.fail().message;
  EXPECT_TRUE(run->success) << run->output;
  EXPECT_GT(fs::file_size(dir.path / "main.pdf"), 1000u);
}

TEST(ProjectList, OnlyRealProjectFoldersNewestFirst) {
  TempDir lib;
  // This file and the next two folders must not be listed: one is no folder, one begins with a
  // dot, one with @.
  write_text(lib.path / "notes.txt", "");
  fs::create_directories(lib.path / ".hidden");
  fs::create_directories(lib.path / "@outside");
  write_text(lib.path / "old" / "main.tex", "\\documentclass{article}");
  write_text(lib.path / "paper" / "b.tex", "\\documentclass{article}");
  fs::create_directory_symlink(lib.path / "paper", lib.path / "linked");
  set_mtime(lib.path / "old" / "main.tex", 1000);
  set_mtime(lib.path / "old", 1000);
  set_mtime(lib.path / "paper" / "b.tex", 5000);
  set_mtime(lib.path / "paper", 2000);

  auto rows = list_library_projects(lib.path);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, "paper");
  // The file's 5000 wins over the folder's 2000. With the folder's time alone the row would still
  // come first, so the value is checked as well as the order.
  EXPECT_EQ(rows[0].modified, 5000u);
  EXPECT_EQ(rows[0].entry, "b.tex");
  EXPECT_EQ(rows[1].id, "old");
  EXPECT_EQ(project_row_json(rows[1]).dump(),
            R"({"id":"old","name":"old","path":")" + (lib.path / "old").string() +
                R"(","entry":"main.tex","modified":1000,"folder":false,"missing":false,)"
                R"("archived":false})");
  EXPECT_TRUE(list_library_projects(lib.path / "missing").empty());
}

TEST(ProjectList, RowModifiedArchivedAndMissing) {
  TempDir lib;
  fs::path p = lib.path / "p";
  write_text(p / "a.tex", "");
  write_text(p / "fig.png", "");
  write_text(p / "MAIN.TEX", "");
  write_text(p / "sub" / "chap.tex", "");
  fs::create_directories(p / ".quor-archived");
  set_mtime(p / "a.tex", 3000);
  // None of these may count although they are newer: a file that is not .tex, an upper-case
  // extension, a file below the top level and a folder.
  for (const char* newer : {"fig.png", "MAIN.TEX", "sub/chap.tex", "sub"}) {
    set_mtime(p / newer, 9000);
  }
  set_mtime(p, 2000);
  ProjectRow row = project_row("p", "p", p, false);
  EXPECT_EQ(row.modified, 3000u);
  EXPECT_FALSE(row.archived) << "a folder named .quor-archived is no marker";
  EXPECT_FALSE(row.missing);

  // The folder is empty, so remove can delete it; the regular file that takes its name next does
  // count as the marker.
  fs::remove(p / ".quor-archived");
  write_text(p / ".quor-archived", "");
  set_mtime(p, 2000);
  EXPECT_TRUE(project_row("p", "p", p, false).archived);
  EXPECT_FALSE(project_row("@p", "p", p, true).archived) << "outside folders: the caller decides";

  // This path was not created, so stat fails and project_row returns before it looks for an entry
  // or a time.
  ProjectRow gone = project_row("@gone", "gone", lib.path / "gone", true);
  EXPECT_TRUE(gone.missing);
  EXPECT_FALSE(gone.entry);
  EXPECT_EQ(gone.modified, 0u);
  EXPECT_TRUE(project_row_json(gone)["entry"].is_null());
}

}  // namespace
}  // namespace quor
