/*
 * Checks the choice of a project's main file from the bottom up: path names, then the class read
 * from TeX source, then the ranking of files in a folder. The first tests work on plain strings,
 * while the folder tests write real files into a TempDir, so links and directories are the file
 * system's own. Tables hold most cases, and each loop streams the input or the case's name into
 * the failure message.
 */
#include "library/entry.h"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

using quor_test::TempDir;
using quor_test::write_text;

TEST(IsTexPath, Table) {
  // A trailing slash still leaves `1.tex` as the last component. In "..tex" the last dot is not
  // the first character, so the extension is "tex", unlike ".tex" below.
  for (const char* yes : {"thesis.TeX", "a.tex", "ch/1.tex", "ch/1.tex/", "..tex", "a..tex"}) {
    EXPECT_TRUE(is_tex_path(yes)) << yes;
  }
  for (const char* no : {".tex", "tex", "a.tex.bak", "", "..", "a/..", "a.texx", "a.te"}) {
    EXPECT_FALSE(is_tex_path(no)) << no;
  }
}

TEST(DocumentclassName, Table) {
  // A null `cls` means that no command yields a class. An empty `{}` does not end the search, so
  // the next command supplies "book". `\%` is a literal percent sign and the command after it
  // counts, whereas in `\\%` the backslashes pair up and the percent sign starts a comment that
  // hides it.
  struct Case {
    std::string source;
    std::optional<std::string> cls;
  } cases[] = {
      {"\\documentclass[12pt,a4paper]{ ctexart }", "ctexart"},
      {"\\documentclass [x] {article}", "article"},
      {"\\documentclass[a=[b]]{book}", "book"},
      {"\\documentclass[\\]]{report}", "report"},
      {"% \\documentclass{beamer}\n", std::nullopt},
      {"\\documentclassx{a}\\documentclass{article}", "article"},
      {"\\documentclass{}\n\\documentclass{book}", "book"},
      {"\\documentclass article", std::nullopt},
      {"\\documentclass{article", std::nullopt},
      {"\\documentclass[unclosed{article}", std::nullopt},
      {"\\% \\documentclass{memoir}", "memoir"},
      {"\\\\% \\documentclass{memoir}", std::nullopt},
      {"\\documentclass\r\n{article}", "article"},
      {"\\documentclass\xE3\x80\x80{ctexbook}", "ctexbook"},  // ideographic space
      {"no class here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(documentclass_name(c.source), c.cls) << c.source;
}

TEST(DocumentclassName, OnlyTheFirst32KiBOfStrippedTextCount) {
  std::string line(1023, 'x');
  std::string padding;
  for (int i = 0; i < 32; ++i) padding += line + "\n";  // exactly 32768 bytes
  // The command starts at offset 32768, the first byte past the examined text.
  EXPECT_EQ(documentclass_name(padding + "\\documentclass{article}"), std::nullopt);
  // Comments do not count towards the limit.
  std::string commented;
  // Each line is 1025 bytes, 32800 in all, so a limit counted before comments are removed would
  // hide the command.
  for (int i = 0; i < 32; ++i) commented += "%" + line + "\n";
  EXPECT_EQ(documentclass_name(commented + "\\documentclass{article}"), "article");
}

TEST(DetectEntry, Table) {
  // The files of a case compete under several rules at once, so the expected entry shows which
  // rule wins. With invalid UTF-8, for instance, a.tex sorts first and names article, yet b.tex
  // wins with the weaker subfiles class because a.tex counts as having none.
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::optional<std::string> entry;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"main wins", {{"a.tex", "\\documentclass{article}"}, {"main.tex", ""}}, "main.tex"},
      {"readme toplevel",
       {{"a.tex", "\\documentclass{article}"},
        {"paper.tex", ""},
        {"00README.json",
         R"({"sources":[{"filename":"x.tex","usage":"include"},)"
         R"({"filename":"paper.tex","usage":"toplevel"}]})"}},
       "paper.tex"},
      {"readme names a sub folder",
       {{"b.tex", ""},
        {"sub/paper.tex", ""},
        {"00README.json", R"({"sources":[{"filename":"sub/paper.tex","usage":"toplevel"}]})"}},
       "b.tex"},
      {"readme extension case",
       {{"Paper.TEX", ""},
        {"c.tex", ""},
        {"00README.json", R"({"sources":[{"filename":"Paper.TEX","usage":"toplevel"}]})"}},
       "Paper.TEX"},  // the README rule ignores it; Paper.TEX then sorts before c.tex
      {"malformed readme",
       {{"z.tex", ""}, {"00README.json", R"({"sources":[)"}},
       "z.tex"},
      {"real class before standalone",
       {{"a.tex", "\\documentclass{standalone}"},
        {"b.tex", "\\documentclass{article}"},
        {"c.tex", ""}},
       "b.tex"},
      {"any class before none",
       {{"a.tex", "\\documentclass{standalone}"}, {"c.tex", ""}},
       "a.tex"},
      {"first by bytes", {{"d.tex", ""}, {"c.tex", ""}}, "c.tex"},
      {"invalid utf8 has no class",
       {{"a.tex", "\\documentclass{article}\xFF"}, {"b.tex", "\\documentclass{subfiles}"}},
       "b.tex"},
      {"not tex", {{"notes.md", ""}, {".tex", ""}, {"a.tex.bak", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps earlier files from joining the ranking.
    TempDir root;
    for (const auto& [name, content] : c.files) write_text(root.path / name, content);
    EXPECT_EQ(detect_entry(root.path), c.entry) << c.name;
  }
}

TEST(DetectEntry, LinksAreFollowedAndFoldersDoNotCount) {
  TempDir root;
  // The target sits in a sub folder, so only the link can put a candidate at the top level.
  write_text(root.path / "real" / "doc.tex", "");
  fs::create_symlink(root.path / "real" / "doc.tex", root.path / "main.tex");
  EXPECT_EQ(detect_entry(root.path), "main.tex");

  TempDir other;
  // The folder has the winning name but is not a regular file, so the search must go on to z.tex.
  fs::create_directory(other.path / "main.tex");
  write_text(other.path / "z.tex", "");
  EXPECT_EQ(detect_entry(other.path), "z.tex");
}

TEST(PickEntry, PreferenceOnlyWhenUsable) {
  TempDir root;
  write_text(root.path / "main.tex", "\\documentclass{article}");
  // Without a class this file would rank last in detection, so getting it back shows that a
  // preference is taken without looking at its class.
  write_text(root.path / "chapters" / "ch1.tex", "no class");
  write_text(root.path / "notes.md", "");
  // `out` leads to the parent of the project folder, so "out/x.tex" stays inside only as text.
  fs::create_symlink(root.path.parent_path(), root.path / "out");
  // Refused preferences fall back to main.tex, the detected entry. The last case passes its
  // length, 16 characters plus a NUL and "x", because a plain literal would be cut at the NUL and
  // become the usable "chapters/ch1.tex".
  struct Case {
    std::optional<std::string> preferred;
    std::optional<std::string> entry;
  } cases[] = {
      {std::nullopt, "main.tex"},
      {"/chapters\\ch1.tex", "chapters/ch1.tex"},
      {"./chapters/ch1.tex", "chapters/ch1.tex"},
      {"chapters/missing.tex", "main.tex"},
      {"notes.md", "main.tex"},
      {"chapters/../main.tex", "main.tex"},
      {"out/x.tex", "main.tex"},
      {std::string("chapters/ch1.tex\0x", 18), "main.tex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pick_entry(root.path, c.preferred), c.entry) << c.preferred.value_or("(none)");
  }
}

TEST(IsMainDocument, NeedsARealClass) {
  TempDir root;
  write_text(root.path / "a.tex", "\\documentclass{article}");
  write_text(root.path / "fig.tex", "\\documentclass{standalone}");
  write_text(root.path / "part.tex", "\\documentclass[main.tex]{subfiles}");
  write_text(root.path / "body.tex", "text");
  // The class is a real one, so only the extension can rule this file out.
  write_text(root.path / "a.txt", "\\documentclass{article}");
  // A leading slash means the project folder, not the root of the file system.
  EXPECT_TRUE(is_main_document(root.path, "/a.tex"));
  for (const char* rel : {"fig.tex", "part.tex", "body.tex", "a.txt", "missing.tex", "../a.tex"}) {
    EXPECT_FALSE(is_main_document(root.path, rel)) << rel;
  }
}

}  // namespace
}  // namespace quor
