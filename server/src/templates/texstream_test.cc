#include "templates/texstream.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "core/beneath.h"
#include "library/tex_comments.h"
#include "templates/clean.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

// Texts whose pieces may be cut anywhere: line ends with and without "\r", escapes and comments
// across a cut, arguments, options and skipped control sequences split between pieces.
const std::string kTexts[] = {
    "",
    "a\r\nb\rc\r",
    "100\\% \\usepackage{hyperref} % \\usepackage{x}\r\n\\\\%c\n\\\r\nend",
    "\\documentclass[12pt]{ctexart}\n\\usepackage \n {geometry}\\usepackage% c\n{amsmath, amssymb}",
    "\\newfontfamily\\zhfont[Scale=0.9]{Source Han Serif SC}\\setCJKfamilyfont{zhsong}{SimSun}",
    "\\usepackage{foo{bar}} \\usepackage[unclosed{x} \\setmainfont{F",
    "\\UsePackage{x}\\usepackagex{y}\\usepackage",
};

std::string stripped_in_pieces(std::string_view text, size_t cut) {
  CommentStripper stripper;
  std::string out;
  stripper.feed(text.substr(0, cut), out);
  stripper.feed(text.substr(cut), out);
  stripper.finish(out);
  return out;
}

std::vector<std::string> commands_in_pieces(std::string_view text, size_t cut) {
  std::vector<std::string> out;
  TexCommandStream stream([&](TexCommand&& c) {
    std::string line = c.name;
    for (const std::string& arg : c.args) line += "|" + arg;
    out.push_back(line);
  });
  stream.feed(text.substr(0, cut));
  stream.feed(text.substr(cut));
  stream.finish();
  return out;
}

TEST(TexStream, PiecesGiveWhatTheWholeTextGives) {
  for (const std::string& text : kTexts) {
    std::string whole = strip_comments(text);
    std::vector<std::string> expected;
    for (const TexCommand& c : parse_tex_commands(whole)) {
      std::string line = c.name;
      for (const std::string& arg : c.args) line += "|" + arg;
      expected.push_back(line);
    }
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(text + " @" + std::to_string(cut));
      EXPECT_EQ(stripped_in_pieces(text, cut), whole);
    }
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
      SCOPED_TRACE(whole + " @" + std::to_string(cut));
      EXPECT_EQ(commands_in_pieces(whole, cut), expected);
    }
  }
}

// Large sources are read in pieces and still give the full answer: a package named after
// megabytes of text, the main file's \begin{document} far down, a comment across many pieces.
TEST(TexStream, LargeSourcesAreScannedToTheirEnd) {
  TempDir dir;
  std::string filler;
  while (filler.size() < (size_t{5} << 20)) filler += "Some text with a % comment\nand more text.\n";
  write_text(dir.path / "main.tex", "\\documentclass{memoir}\n" + filler +
                                        "\\usepackage{late}\n\\begin{document}\n" + filler +
                                        "\\end{document}\n");
  write_text(dir.path / "notes.tex", "\\usepackage{" + std::string(3 << 20, 'a') +
                                         "}\\usepackage{after}\n");
  Requirements req = scan_template_folder(dir.path);
  // The argument longer than the window counts as never closed, the rest is still read.
  EXPECT_EQ(req.packages, (std::vector<std::string>{"memoir.cls", "late", "after"}));
  EXPECT_EQ(guess_template_category(dir.path, "main.tex", "x"), "thesis");
  fs::remove(dir.path / "notes.tex");
  Result<CleanReport> cleaned = clean_template_folder(dir.path);
  ASSERT_TRUE(cleaned) << cleaned.fail().code;
  EXPECT_EQ(cleaned->entry, "main.tex");

  // Not UTF-8 after many pieces: left out of the scan, no category from its class.
  write_text(dir.path / "main.tex", "\\documentclass{memoir}\\usepackage{x}\n" + filler + "\xff\n");
  EXPECT_TRUE(scan_template_folder(dir.path).packages.empty());
  EXPECT_EQ(guess_template_category(dir.path, "main.tex", "x"), "other");
}

}  // namespace
}  // namespace quor
