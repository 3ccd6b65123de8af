// Line changes since the last good compile, error summaries and the diagnosis block.
#include "compile/diagnose.h"

#include <gtest/gtest.h>

#include "compile/confine.h"
#include "compile/lastgood.h"
#include "core/hash.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

// Each line, the last included, ends with a line feed, so a test can insert, cut or append whole
// lines without mending the text around them.
std::string numbered(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST(DiffLines, FindsEachKindOfChange) {
  std::string ten = numbered(10);
  std::string inserted = ten;
  inserted.insert(inserted.find("line 5"), "new\n");
  std::string deleted = ten;
  deleted.erase(deleted.find("line 5"), 7);
  std::string replaced = ten;
  replaced.replace(replaced.find("line 3"), 6, "LINE 3");
  struct Case {
    std::string name, next;
    std::vector<std::string> removed;
    uint32_t first, last;
  };
  for (const Case& c : std::vector<Case>{{"insert after 4", inserted, {}, 5, 5},
                                         {"delete 5", deleted, {"line 5"}, 5, 4},
                                         {"replace 3", replaced, {"line 3"}, 3, 3}}) {
    LineDiff diff = diff_lines(ten, c.next);
    ASSERT_EQ(diff.kind, LineDiff::Kind::Changed) << c.name;
    ASSERT_EQ(diff.changes.size(), 1u) << c.name;
    EXPECT_EQ(diff.changes[0].removed, c.removed) << c.name;
    EXPECT_EQ(diff.changes[0].first, c.first) << c.name;
    EXPECT_EQ(diff.changes[0].last, c.last) << c.name;
    EXPECT_FALSE(diff.changes[0].structural) << c.name;
  }
}

TEST(DiffLines, LineEndsAndFinalFeedDoNotCount) {
  // The old text has plain feeds and a final one, the new text has "\r\n" and no final feed; both
  // split into the lines "a" and "b".
  EXPECT_EQ(diff_lines("a\nb\n", "a\r\nb").kind, LineDiff::Kind::Unchanged);
  EXPECT_EQ(diff_lines("", "").kind, LineDiff::Kind::Unchanged);
  // Just one final feed is ignored. The second one here ends an empty line of its own, so the new
  // text has one line more than the old.
  EXPECT_EQ(diff_lines("a\n", "a\n\n").kind, LineDiff::Kind::Changed);
}

// The two sizes pin the bound from both sides. The table has one row and one column more than the
// lines compared: 1999 lines a side need 2000 * 2000 = 4,000,000 cells, which still fits, while
// 2000 lines a side need 2001 * 2001 = 4,004,001.
TEST(DiffLines, TableBoundIsFourMillionCells) {
  // The shared "top" and "bottom" lines are trimmed before the table is sized, so they cost no
  // cells. The tag makes every middle line differ between the two texts, which leaves nothing in
  // common to split the change.
  auto middle = [](char tag, int count) {
    std::string text = "top\n";
    for (int i = 0; i < count; ++i) text += tag + std::to_string(i) + "\n";
    return text + "bottom\n";
  };
  LineDiff fits = diff_lines(middle('a', 1999), middle('b', 1999));
  ASSERT_EQ(fits.kind, LineDiff::Kind::Changed);
  EXPECT_EQ(fits.changes.size(), 1u);
  EXPECT_EQ(fits.changes[0].removed.size(), 1999u);
  EXPECT_EQ(fits.changes[0].first, 2u);
  EXPECT_EQ(fits.changes[0].last, 2000u);
  EXPECT_EQ(diff_lines(middle('a', 2000), middle('b', 2000)).kind, LineDiff::Kind::TooLarge);
}

TEST(DiffLines, SeparateChangesInNewTextOrder) {
  LineDiff diff = diff_lines("a\nb\nc\nd\ne\n", "a\nB\nc\nd\nE\nf\n");
  ASSERT_EQ(diff.changes.size(), 2u);
  EXPECT_EQ(diff.changes[0].first, 2u);
  EXPECT_EQ(diff.changes[1].first, 5u);
  EXPECT_EQ(diff.changes[1].last, 6u);
  EXPECT_EQ(diff.changes[1].removed, std::vector<std::string>{"e"});
}

TEST(StructureBalance, EscapesAndComments) {
  struct Case {
    std::string line;
    int64_t braces, environments;
  };
  // A backslash takes the character after it out of the count. In "\\{" after another backslash
  // the pair is used up first, so the brace counts; an escaped percent sign starts no comment, so
  // the brace behind it counts too. "\end{a}}" opens one brace and closes two, giving -1, and ends
  // one environment.
  for (const Case& c : std::vector<Case>{{"\\begin{itemize}", 0, 1},
                                         {"\\{ text", 0, 0},
                                         {"\\\\{ text", 1, 0},
                                         {"x % {", 0, 0},
                                         {"\\% {", 1, 0},
                                         {"%{", 0, 0},
                                         {"\\end{a}}", -1, -1}}) {
    std::vector<std::string_view> lines{c.line};
    EXPECT_EQ(structure_balance(lines), std::make_pair(c.braces, c.environments)) << c.line;
  }
  LineDiff diff = diff_lines("a\nb\n", "a\n\\begin{itemize}\nb\n");
  ASSERT_EQ(diff.changes.size(), 1u);
  // The braces of the added line cancel out, so the flag comes from the environment balance alone:
  // 1 for the added line against 0 for nothing removed.
  EXPECT_TRUE(diff.changes[0].structural);
}

TEST(ReadLastGood, NeedsTheSnapshotSpelling) {
  TempDir home;
  ScopedEnv quor_home("QUOR_HOME", home.path.string());
  fs::path root = home.path / "project";
  // Neither the project folder nor a snapshot exists yet, and the answer is none, not an error.
  EXPECT_FALSE(read_last_good(root, "chapters/a.tex"));
  // A snapshot of this very folder, as a success of it leaves one.
  fs::create_directories(root);
  UniqueFd folder = open_project_folder(root);
  ASSERT_TRUE(folder);
  // The record ties the snapshot to the folder by path and identity, so it has to be written
  // before the first read that is expected to succeed.
  write_text(lastgood_dir(root) / kLastGoodRecord,
             folder_record_text(root, folder_identity(folder.get()).value()));
  write_text(lastgood_dir(root) / (hash_str_hex("chapters/a.tex") + ".txt"), "old text\n");
  EXPECT_EQ(read_last_good(root, "chapters/a.tex"), "old text\n");
  // Snapshot files are named by the hash of the relative path as spelled, so a leading "./" does
  // not lead to the stored text.
  EXPECT_FALSE(read_last_good(root, "./chapters/a.tex"));
  // The lone byte E9 is not valid UTF-8. The file is in place under the right name, and the read
  // still gives none.
  write_text(lastgood_dir(root) / (hash_str_hex("latin.bib") + ".txt"), "caf\xe9");
  EXPECT_FALSE(read_last_good(root, "latin.bib"));
}

TEST(ErrorLines, SummariesWithContext) {
  std::vector<Issue> issues;
  for (int i = 0; i < 12; ++i) {
    Issue issue;
    issue.level = IssueLevel::Error;
    issue.message = "E" + std::to_string(i);
    issues.push_back(issue);
  }
  issues[0].file = "main.tex";
  issues[0].line = 7;
  issues[0].here = "  \\foo{x} \u27E8here\u27E9  ";
  issues[1].file = "main.tex";
  issues[1].message = "File `x.sty' not found";
  issues[1].here = "\\usepackage{x}\u27E8here\u27E9";
  issues[2].here = " \u27E8here\u27E9 ";
  Issue warning;
  warning.message = "W";
  // Inserted after the fields above are set, because it shifts the later errors by one place. It
  // must neither show up in the summaries nor use up one of the ten.
  issues.insert(issues.begin() + 1, warning);
  std::vector<std::string> lines = error_lines(issues, 10);
  ASSERT_EQ(lines.size(), 10u);
  // The context loses its outer blanks and the marker before it is put in brackets behind the
  // message.
  EXPECT_EQ(lines[0], "main.tex:7: E0\uFF08\u51FA\u9519\u5904 \\foo{x}\uFF09");
  // Without a line number the file stands alone before the message. The context is left out
  // although `here` is set.
  EXPECT_EQ(lines[1], "main.tex: File `x.sty' not found");
  // Once the marker and blanks are gone nothing is left of `here`, so no empty brackets appear.
  EXPECT_EQ(lines[2], "E2");
  EXPECT_EQ(lines[9], "E9");
}

TEST(PushUnique, KeepsTwentyFirstSeen) {
  std::vector<std::string> list;
  // The values 0 to 19 fill the list, 20 to 24 find it full, and the last five rounds repeat 0 to
  // 4.
  for (int i = 0; i < 30; ++i) push_unique(list, std::to_string(i % 25));
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list.front(), "0");
  EXPECT_EQ(list.back(), "19");
}

// Leaves `here` and `chain` unset, so the block has no marker line and no macro chain unless a
// test fills them in.
DiagnosedError error_at(std::string file, uint32_t line, IssueKind kind = IssueKind::Here) {
  DiagnosedError error;
  error.message = "Undefined control sequence.";
  error.file = std::move(file);
  error.line = line;
  error.kind = kind;
  return error;
}

TEST(BuildDiagnosis, WholeBlockWithChangesAndExcerpt) {
  std::string old_text = "a\nb\nc\n";
  std::string text = "a\n\\foo{b\nc\n";
  DiagnosedError error = error_at("main.tex", 2);
  error.here = " \\foo{b\u27E8here\u27E9 ";
  error.chain = {"\\foo #1->\\bar \u27E8here\u27E9"};
  std::vector<Excerpt> excerpts{{{"where TeX stopped", "the environment around the error starts here"}, 1, 3}};
  std::string block = build_diagnosis(text, "main.tex", error, diff_lines(old_text, text), excerpts);
  // Rows under CHANGES carry a sign column before the five-place number, blank for context, and
  // removed lines have no number since they are not in the current text. Excerpt rows have no sign
  // column, so they stand one place further left. The added line opens a brace that "b" did not,
  // hence the note on balance.
  EXPECT_EQ(block,
            "<DIAGNOSIS>\n"
            "Error: Undefined control sequence.\n"
            "Reported at: main.tex line 2\n"
            "TeX stopped at \u27E8here\u27E9: \\foo{b\u27E8here\u27E9\n"
            "Macro chain at the error, innermost first:\n"
            "  \\foo #1->\\bar \u27E8here\u27E9\n"
            "What this means: TeX stopped at the marked point; the mistake is there or shortly before it.\n"
            "</DIAGNOSIS>\n"
            "\n"
            "<CHANGES since=\"the last successful compile\">\n"
            "These edits were made after the document last compiled without errors; a mistake "
            "introduced by them is the most likely cause.\n"
            "\"-\" lines were removed and are no longer in the file. \"+\" lines and unmarked context "
            "lines are in the current file, prefixed with their line number.\n"
            "--- change at line 2 (this change leaves braces or \\begin/\\end unbalanced)\n"
            "     1 | a\n"
            "-      | b\n"
            "+    2 | \\foo{b\n"
            "     3 | c\n"
            "</CHANGES>\n"
            "\n"
            "<EXCERPTS file=\"main.tex\">\n"
            "Each line is prefixed with its line number and \" | \"; the prefix is not part of the file.\n"
            "--- lines 1-3: where TeX stopped; the environment around the error starts here\n"
            "    1 | a\n"
            "    2 | \\foo{b\n"
            "    3 | c\n"
            "</EXCERPTS>\n");
}

// With no file there is no "Reported at" line, and with no diff the CHANGES block is missing
// altogether; the excerpts frame stays even when it holds nothing.
TEST(BuildDiagnosis, EmptyInputsStillGiveTheFrame) {
  DiagnosedError error;
  error.message = "M";
  error.kind = IssueKind::UndefinedRef;
  std::string block = build_diagnosis("", "", error, std::nullopt, {});
  EXPECT_EQ(block,
            "<DIAGNOSIS>\nError: M\nWhat this means: TeX stopped at the marked point; the mistake is "
            "there or shortly before it.\n</DIAGNOSIS>\n\n<EXCERPTS file=\"\">\nEach line is prefixed "
            "with its line number and \" | \"; the prefix is not part of the file.\n</EXCERPTS>\n");
}

TEST(BuildDiagnosis, ChangeSelectionAndLimits) {
  // Seven one-line edits: six are shown; the one left out is the farthest from the error line.
  std::string old_text;
  std::string text;
  for (int i = 1; i <= 40; ++i) {
    old_text += "l" + std::to_string(i) + "\n";
    text += (i % 5 == 0 && i <= 35 ? "x" : "l") + std::to_string(i) + "\n";
  }
  std::string block = build_diagnosis(text, "main.tex", error_at("main.tex", 5),
                                       diff_lines(old_text, text), {});
  EXPECT_NE(block.find("Showing 6 of 7 changes.\n"), std::string::npos);
  EXPECT_NE(block.find("--- change at line 30\n"), std::string::npos);
  EXPECT_EQ(block.find("--- change at line 35\n"), std::string::npos);
  // Another file: no distance, so equal changes keep their order and the last one goes.
  std::string other = build_diagnosis(text, "main.tex", error_at("other.tex", 35),
                                      diff_lines(old_text, text), {});
  EXPECT_EQ(other.find("--- change at line 35\n"), std::string::npos);
  EXPECT_NE(other.find("Reported at: other.tex line 35\n"), std::string::npos);

  // Nine removed lines: eight written, then the count of the rest; no context before line 1.
  std::string nine = numbered(9) + "kept\n";
  std::string removed = build_diagnosis("kept\n", "f.tex", error_at("f.tex", 1), diff_lines(nine, "kept\n"), {});
  EXPECT_NE(removed.find("--- change at line 1\n-      | line 1\n"), std::string::npos);
  EXPECT_NE(removed.find("-      | line 8\n-      | \u2026 (1 more removed lines)\n     1 | kept\n"),
            std::string::npos);

  // A change whose removed text alone passes the budget is never shown.
  std::string big(4000, 'x');
  std::string all_over = build_diagnosis("y\n", "f.tex", error_at("f.tex", 1),
                                         diff_lines(big + "\n", "y\n"), {});
  // The block is still written, so the reader learns that a change exists even though none fits.
  EXPECT_NE(all_over.find("Showing 0 of 1 changes.\n</CHANGES>"), std::string::npos);
}

TEST(BuildDiagnosis, HintsAndNumbers) {
  DiagnosedError output = error_at("main.tex", 3, IssueKind::Output);
  output.chain = {"\\@thehead ->x", "\\@thefoot ->y"};
  // An empty LineDiff means compared and unchanged, which yields the "None" sentence; std::nullopt
  // would drop the block. The chain names both header and footer macros, and the hint settles on
  // the footer.
  std::string block = build_diagnosis("a\n", "main.tex", output, LineDiff{}, {});
  EXPECT_NE(block.find("TeX failed while assembling the footer of a page. "), std::string::npos);
  EXPECT_NE(block.find("None: this file is unchanged"), std::string::npos);
  std::string lines(999999, '\n');
  std::string far = build_diagnosis(lines + "z\n", "f.tex", error_at("f.tex", 1),
                                    std::nullopt, {{{"where TeX stopped"}, 1000000, 1000000}});
  EXPECT_NE(far.find("\n1000000 | z\n"), std::string::npos);
  EXPECT_NE(build_diagnosis("a\n", "f.tex", error_at("f.tex", 1), std::nullopt, {{{"x"}, 1, 1}})
                .find("\n    1 | a\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quor
