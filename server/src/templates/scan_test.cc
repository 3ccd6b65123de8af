/*
 * Checks the template scanner from single strings up to whole folders, then the table of built-in
 * templates, whose records carry the same kind of requirement lists. The string tests hand text
 * straight to the scanner through a small helper, while the category and folder tests first write
 * files into a temporary folder and scan that. Several inputs that must be ignored are built so
 * that reading them would change the result, which makes a plain comparison enough to prove they
 * were left out.
 */
#include "templates/scan.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "templates/builtin.h"
#include "templates/texstream.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

using Names = std::vector<std::string>;

// With the default empty `own` nothing counts as shipped by the template, so no recognised
// requirement is filtered out.
Requirements scan_one(std::string_view text, const std::set<std::string>& own = {}) {
  return scan_template_requirements({text}, own);
}

TEST(ScanRequirements, Table) {
  struct Case {
    std::string text;
    Names packages;
    Names fonts;
    std::set<std::string> own = {};
  };
  // Own names are given lower-cased while the text keeps its case: `fonts/MyFont.otf` is cut to
  // its last component and matches `myfont.otf`, but without that own name the font is listed with
  // its full path. A package name with a space is dropped, yet a font name may hold spaces.
  // `\setCJKfamilyfont` takes the font from its second argument, so `{zhsong}` alone yields
  // nothing.
  const Case cases[] = {
      {"\\usepackage[utf8]{inputenc}", {"inputenc"}, {}},
      {"\\usepackage{amsmath, amssymb,}", {"amsmath", "amssymb"}, {}},
      {"\\usepackage{a b}", {}, {}},
      {"\\documentclass[12pt]{ctexart}", {"ctexart.cls"}, {}},
      {"\\documentclass{article}[2020/01/01]", {"article.cls"}, {}},
      {"\\usepackage \n {geometry}", {"geometry"}, {}},
      {"\\usepackage% a comment\n{geometry}", {"geometry"}, {}},
      {"\\usepackage{foo{bar}}", {}, {}},
      {"% \\usepackage{hyperref}", {}, {}},
      {"100\\% \\usepackage{hyperref}", {"hyperref"}, {}},
      {"\\UsePackage{a}\\usepackagex{b}", {}, {}},
      {"\\newfontfamily\\zhfont[Scale=0.9]{Source Han Serif SC}", {}, {"Source Han Serif SC"}},
      {"\\newfontfamily{\\zhfont}{SimSun}", {}, {}},
      {"\\setCJKfamilyfont{zhsong}{SimSun}", {}, {"SimSun"}},
      {"\\setCJKfamilyfont{zhsong}", {}, {}},
      {"\\setmainfont{fonts/MyFont.otf}", {}, {}, {"myfont.otf"}},
      {"\\setmainfont{fonts/MyFont.otf}", {}, {"fonts/MyFont.otf"}},
      {"\\documentclass{MyThesis}", {}, {}, {"mythesis.cls"}},
      {"\\usepackage{local}", {}, {}, {"local.sty"}},
      {"\\RequirePackage{x}\\LoadClass{book}\\usepackage{x}", {"x", "book.cls"}, {}},
      {"\\setmainfont{}\\setsansfont{\\foo}", {}, {}},
  };
  for (const Case& c : cases) {
    Requirements req = scan_one(c.text, c.own);
    EXPECT_EQ(req.packages, c.packages) << c.text;
    EXPECT_EQ(req.fonts, c.fonts) << c.text;
  }
}

TEST(ScanRequirements, SixtyDistinctItemsAcrossTexts) {
  std::string a, b;
  // The 61 distinct names p0 to p60 overfill the list of 60 by one, so p60 is dropped. The second
  // text repeats p0 and offers `late` to a list that is already full; neither may change it.
  for (int i = 0; i < 61; ++i) a += "\\usepackage{p" + std::to_string(i) + "}\n";
  b = "\\usepackage{p0}\\usepackage{late}";
  Requirements req = scan_template_requirements({a, b}, {});
  ASSERT_EQ(req.packages.size(), 60u);
  EXPECT_EQ(req.packages.front(), "p0");
  EXPECT_EQ(req.packages.back(), "p59");
}

// Many unclosed arguments once took time quadratic in the text; now each search is remembered.
// The bound is on the bytes the command scan counts as looked at: a few for each byte of text,
// where a scan that searched again for each unclosed argument looks at each byte thousands of
// times.
TEST(ScanRequirements, UnclosedArgumentsStayLinear) {
  std::string text;
  // Each round adds 26 bytes with one `{` and one `[` that are never closed, 5.2 million bytes in
  // all.
  for (int i = 0; i < 200000; ++i) text += "\\usepackage{x\\setmainfont[";
  // The counter runs on from earlier scans, so only the difference around this one call is
  // compared.
  uint64_t before = tex_stream_work().bytes;
  Requirements req = scan_one(text);
  EXPECT_TRUE(req.packages.empty());
  EXPECT_LE(tex_stream_work().bytes - before, 8 * text.size());
}

TEST(GuessCategory, FromNameEntryAndClass) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string entry;
    std::string source;  // written to the entry unless empty
    std::string want;
  };
  const Case cases[] = {
      {"我的简历", "main.tex", "", "resume"},
      {"MyCV", "main.tex", "", "resume"},
      {"CVPR paper", "main.tex", "\\documentclass{article}\\begin{document}", "paper"},
      {"Lab Report", "main.tex", "\\documentclass{beamer}", "report"},
      {"x", "slides.tex", "\\documentclass{article}", "slides"},
      {"x", "main.tex", "\\documentclass{ctexbeamer}", "slides"},
      {"x", "main.tex", "\\documentclass{ctexrep}", "report"},
      {"x", "main.tex", "\\documentclass{scrartcl}", "paper"},
      {"x", "main.tex", "\\documentclass{book}", "thesis"},
      {"x", "main.tex", "\\documentclass{standalone}", "other"},
      {"x", "main.tex", "\\documentclass{tikzposter}", "poster"},
      {"x", "main.tex", "\\documentclass{article}\\usepackage{a, tikzposter}", "poster"},
      {"x", "main.tex", "\\documentclass{article}\\RequirePackage{tikzposter}", "paper"},
      {"x", "main.tex", "% \\documentclass{book}\n\\documentclass{ArtCl}", "paper"},
      {"x", "missing.tex", "", "other"},
      {"x", "../../etc/passwd", "", "other"},
      {"x", "/etc/hostname", "", "other"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder for each case keeps the `main.tex` of an earlier row from giving a class to a row
    // without a source.
    fs::path files = dir.path / std::to_string(n++);
    fs::create_directories(files);
    // The rows whose entry leads out of the folder must keep an empty source: joining an absolute
    // entry replaces `files` entirely, so a write would land outside the temporary folder.
    if (!c.source.empty()) write_text(files / c.entry, c.source);
    EXPECT_EQ(guess_template_category(files, c.entry, c.name), c.want) << c.name << " " << c.entry;
  }
}

TEST(GuessCategory, EntryOutsideOrNotRegularIsNotRead) {
  TempDir dir;
  fs::path files = dir.path / "files";
  fs::create_directories(files);
  // The class book would give "thesis", so "other" below shows that the link was not followed.
  write_text(dir.path / "outside.tex", "\\documentclass{book}");
  fs::create_symlink(dir.path / "outside.tex", files / "link.tex");
  ASSERT_EQ(::mkfifo((files / "fifo.tex").c_str(), 0600), 0);
  // The two last bytes are not valid UTF-8, so the class before them is not used either.
  write_text(files / "legacy.tex", "\\documentclass{book}\xb0\xa1");
  EXPECT_EQ(guess_template_category(files, "link.tex", "x"), "other");
  EXPECT_EQ(guess_template_category(files, "fifo.tex", "x"), "other");  // never waits
  EXPECT_EQ(guess_template_category(files, "legacy.tex", "x"), "other");
}

TEST(ScanFolder, SourcesInPathOrderAndOwnNames) {
  TempDir dir;
  // `mythesis` and `local` are shipped below as `MyThesis.CLS` and `style/Local.STY`; they match
  // because own names are lower-cased and keep only the last path component.
  write_text(dir.path / "main.tex", "\\documentclass{mythesis}\\usepackage{b,local}");
  write_text(dir.path / "a" / "z.tex", "\\usepackage{a}");
  write_text(dir.path / "MyThesis.CLS", "\\LoadClass{book}\\RequirePackage{c}");
  write_text(dir.path / "style" / "Local.STY", "\\usepackage{d}");
  write_text(dir.path / "fonts" / "Face.otf", "OTTO");
  // The final byte 0xff makes the whole file unusable, so `e` must be missing from the packages.
  write_text(dir.path / "x.tex", "\\setmainfont{fonts/face.otf}\\usepackage{e}\xff");
  Requirements req = scan_template_folder(dir.path);
  // a/z.tex, main.tex in path order; x.tex is not UTF-8; .CLS and .STY are not sources.
  EXPECT_EQ(req.packages, (Names{"a", "b"}));
  EXPECT_TRUE(req.fonts.empty());
}

TEST(BuiltinTable, LookupAndListingRecords) {
  ASSERT_EQ(builtin_templates().size(), 11u);
  for (const BuiltinTemplate& t : builtin_templates()) {
    // Compares addresses: the lookup must return the table's own entry, not a copy of it.
    EXPECT_EQ(find_builtin_template("builtin:" + std::string(t.id)), &t);
    EXPECT_EQ(find_builtin_template(t.id), nullptr);
    // The prefix is required and taken off just once, so neither a bare id nor a doubled prefix
    // finds anything.
    EXPECT_EQ(find_builtin_template("builtin:builtin:" + std::string(t.id)), nullptr);
    for (const TemplateFile& f : t.files) {
      EXPECT_TRUE(f.content.ends_with("\n")) << f.path;
      EXPECT_EQ(f.content.find('\r'), std::string_view::npos) << f.path;
    }
  }
  EXPECT_EQ(find_builtin_template("builtin:Paper-en"), nullptr);
  EXPECT_EQ(find_builtin_template("builtin:"), nullptr);
  EXPECT_EQ(find_builtin_template("builtin:paper-ja")->engine, "lualatex");

  TemplateInfo thesis = builtin_template_info(*find_builtin_template("builtin:thesis-zh"));
  EXPECT_EQ(thesis.files, 10u);
  EXPECT_EQ(thesis.created, 0u);
  EXPECT_EQ(thesis.source, "builtin");
  EXPECT_EQ(thesis.category, "thesis");
  EXPECT_EQ(thesis.packages.front(), "ctexbook.cls");
  EXPECT_NE(std::find(thesis.packages.begin(), thesis.packages.end(), "biblatex"),
            thesis.packages.end());
  // Lists are compared in full here, so a font change in the built-in sources must be repeated in
  // this test.
  EXPECT_EQ(thesis.fonts, (Names{"texgyretermes", "texgyretermes-math.otf"}));

  TemplateInfo zh = builtin_template_info(*find_builtin_template("builtin:article-zh"));
  uint64_t bytes = 0;
  for (const TemplateFile& f : find_builtin_template("builtin:article-zh")->files) {
    bytes += f.content.size();
  }
  EXPECT_EQ(zh.bytes, bytes);
  EXPECT_GT(zh.bytes, 5000u);
  EXPECT_NE(std::find(zh.packages.begin(), zh.packages.end(), "gbt7714"), zh.packages.end());
  TemplateInfo en = builtin_template_info(*find_builtin_template("builtin:paper-en"));
  EXPECT_EQ(en.fonts, (Names{"LibertinusSerif", "LibertinusSans", "LibertinusMath-Regular.otf",
                             "SourceCodePro"}));
}

}  // namespace
}  // namespace quor
