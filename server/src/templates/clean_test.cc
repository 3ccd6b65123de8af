/*
 * Runs the cleaning on real throwaway folders and compares the answer with what was put in them. A
 * Folder writes pairs of path and content under a temporary directory, clean_template_folder works
 * on that directory in place, and the tests read the report or the failure code and, where
 * deletion matters, look at the disk again. Because the call changes the directory, a folder is
 * cleaned once and a new one is built for the next case. The last test takes its samples from the
 * machine, so it needs kpsewhich, TeX Live's example files and two system fonts.
 */
#include "templates/clean.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

const std::string kMain = "\\documentclass{article}\n\\begin{document}\nx\n\\end{document}\n";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// The hex escape ends at "r" only because that is no hex digit; text beginning with a to f would
// be swallowed into the last byte.
const std::string kJpeg = "\xFF\xD8\xFF\xE0rest";

using Files = std::vector<std::pair<std::string, std::string>>;

struct Folder {
  TempDir dir;
  explicit Folder(const Files& files) {
    for (const auto& [path, content] : files) write_text(dir.path / path, content);
  }
};

TEST(CleanTemplateFolder, DropsByProductsAndKeepsTheMainFile) {
  // main.pdf shares its stem with main.tex and must go, while a.pdf in PassesWhatItShould has no
  // such source and must stay. The .tfm content needs its explicit length, since the literal would
  // otherwise end at the leading NUL.
  Folder f({{"main.tex", kMain}, {"main.pdf", "%PDF-1.5"}, {"main.aux", ""}, {"main.log", ""},
            {"main.synctex.gz", ""}, {".git/config", "x"}, {"node_modules/a/b.js", "x"},
            {".hidden", "x"}, {"Makefile.bak", ""}, {"thesis.tex~", ""}, {"Thumbs.db", ""},
            {"figs/Figure.PNG", kPng}, {"README", "read me"}, {"Makefile", "all:"},
            {".latexmkrc", "$pdf_mode = 5;"}, {"fonts/a.tfm", std::string("\0\1", 2)}});
  // Despite its name this file lies inside the folder, so it is a kept file and counts towards the
  // seven.
  write_text(f.dir.path / "outside.txt", "x");
  fs::create_symlink(f.dir.path / "outside.txt", f.dir.path / "link.tex");
  Result<CleanReport> report = clean_template_folder(f.dir.path);
  ASSERT_TRUE(report) << report.fail().code;
  EXPECT_EQ(report->entry, "main.tex");
  // Byte order puts "." before capitals and capitals before small letters, so Thumbs.db precedes
  // main.aux. The deleted link.tex is absent because links are not reported here.
  EXPECT_EQ(report->dropped,
            (std::vector<std::string>{".git/", ".hidden", "Makefile.bak", "Thumbs.db", "main.aux",
                                      "main.log", "main.pdf", "main.synctex.gz", "node_modules/",
                                      "thesis.tex~"}));
  EXPECT_EQ(report->files, 7u);  // main.tex, Figure.PNG, README, Makefile, .latexmkrc, a.tfm, outside.txt
  EXPECT_FALSE(fs::exists(f.dir.path / ".git"));
  // symlink_status looks at the link itself; a plain exists would follow it and also answer false
  // for a link left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir.path / "link.tex")));
  EXPECT_TRUE(fs::exists(f.dir.path / "outside.txt"));
  EXPECT_FALSE(fs::exists(f.dir.path / "main.pdf"));
}

TEST(CleanTemplateFolder, Refusals) {
  struct Case {
    Files files;
    std::string code;
    std::string listed;  // the `files` param
    // Zero marks a failure without file parameters, and the loop then checks the code alone.
    uint64_t count;
  };
  // The marker at offset 2000 is too late to pass, whereas offset 500 passes below; "<svg" at 5000
  // lies beyond the 4096 bytes that are searched.
  std::string pdf_late = std::string(2000, ' ') + "%PDF";
  std::string svg_late = std::string(5000, ' ') + "<svg>";
  // The names are matched with their case: Readme and thumbs.db are refused although README is
  // kept and Thumbs.db dropped. The row with bad.png and three .docx files fixes the precedence: a
  // mismatch is answered before bad types, and its count covers the mismatch only. The last row
  // shows that a commented \documentclass does not make a main file.
  const Case cases[] = {
      {{{"main.tex", kMain}, {"photo.png", kJpeg}}, "template.mismatch", "photo.png", 1},
      {{{"main.tex", kMain}, {"notes.docx", "x"}}, "template.badFiles", "notes.docx", 1},
      {{{"main.tex", "\\documentclass{article}\xd6\xd0\xce\xc4\\begin{document}"}},
       "template.encoding", "main.tex", 1},
      {{{"main.tex", kMain}, {"a.txt", std::string("a\0b", 3)}}, "template.mismatch", "a.txt", 1},
      {{{"main.tex", kMain}, {"late.pdf", pdf_late}}, "template.mismatch", "late.pdf", 1},
      {{{"main.tex", kMain}, {"late.svg", svg_late}}, "template.mismatch", "late.svg", 1},
      {{{"main.tex", kMain}, {"Readme", "x"}}, "template.badFiles", "Readme", 1},
      {{{"main.tex", kMain}, {"thumbs.db", "x"}}, "template.badFiles", "thumbs.db", 1},
      {{{"main.tex", kMain}, {"bad.png", "x"}, {"a.docx", ""}, {"b.docx", ""}, {"c.docx", ""}},
       "template.mismatch", "bad.png", 1},
      {{{"sub/main.tex", kMain}}, "template.noEntry", "", 0},
      {{{"main.tex", "% \\documentclass{article}\n\\begin{document}\n"}}, "template.noEntry", "", 0},
  };
  for (const Case& c : cases) {
    Folder f(c.files);
    Result<CleanReport> report = clean_template_folder(f.dir.path);
    // A failed ASSERT ends the whole test, so the rows after it are not run; the printed code
    // tells which row it was.
    ASSERT_FALSE(report) << c.code;
    EXPECT_EQ(report.fail().code, c.code);
    if (c.count > 0) {
      EXPECT_EQ(report.fail().params["files"], c.listed);
      EXPECT_EQ(report.fail().params["count"], c.count);
    }
  }
}

TEST(CleanTemplateFolder, PassesWhatItShould) {
  std::string pdf_at_500 = std::string(500, ' ') + "%PDF";
  // latin1.txt holds a byte that is not UTF-8 and still passes, because the encoding rule covers
  // TeX sources and not plain text.
  Folder f({{"main.tex", kMain}, {"a.pdf", pdf_at_500}, {"latin1.txt", "caf\xe9"},
            {"INSTALL", "x"}, {"f.vf", "anything"}, {"img.svg", "<?xml?><svg/>"},
            {"font.otf", "OTTO...."}, {"font.ttf", std::string("\0\1\0\0", 4)}});
  Result<CleanReport> report = clean_template_folder(f.dir.path);
  ASSERT_TRUE(report) << report.fail().code << report.fail().message;
  EXPECT_EQ(report->files, 8u);
}

TEST(CleanTemplateFolder, FirstFiveOfSeven) {
  Files files = {{"main.tex", kMain}};
  for (int i = 0; i < 7; ++i) files.push_back({std::to_string(i) + ".exe", "MZ"});
  Folder f(files);
  Result<CleanReport> report = clean_template_folder(f.dir.path);
  ASSERT_FALSE(report);
  // The count covers all seven files while the list stops at five, hence four commas.
  EXPECT_EQ(report.fail().params["count"], 7);
  std::string listed = report.fail().params["files"];
  EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 4);
  EXPECT_EQ(report.fail().message, "含有模板里不该有的文件：" + listed);
}

TEST(CleanTemplateFolder, DepthAndLimits) {
  {
    Folder f({{"main.tex", kMain}, {"x.aux", ""}});
    fs::path deep = f.dir.path;
    // The root is depth 0, so d8 is the deepest folder allowed and d9, at depth 9, fails the walk
    // before x.aux is deleted.
    for (int i = 1; i <= 9; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    Result<CleanReport> report = clean_template_folder(f.dir.path);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.fail().code, "template.tooDeep");
    EXPECT_EQ(report.fail().params["max"], 8);
    EXPECT_TRUE(fs::exists(f.dir.path / "x.aux"));  // nothing deleted but links
  }
  {
    Files files = {{"main.tex", kMain}, {"bad.docx", ""}};
    // Together with main.tex these make 1001 files, one above the limit even without bad.docx. The
    // limit's failure must win over the bad type.
    for (int i = 0; i < 1000; ++i) files.push_back({"d/" + std::to_string(i) + ".txt", ""});
    Folder f(files);
    Result<CleanReport> report = clean_template_folder(f.dir.path);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.fail().code, "template.tooMany");
  }
}

// A text file is tested in pieces: a character cut by a piece border is still one character,
// and invalid UTF-8 right after a border is still found.
TEST(CleanTemplateFolder, Utf8AcrossPieceBorders) {
  // The first Chinese character takes bytes 65535 to 65537, so a border at 65536 cuts it after its
  // first byte.
  std::string valid = std::string(65535, 'a') + "中文\n" + std::string(70000, 'b');
  // The two bytes start exactly at 65536 and begin a three-byte character that the end of the file
  // leaves unfinished.
  std::string invalid = std::string(65536, 'a') + "\xe4\xb8";
  // The NUL at offset 200000 falls in the fourth piece of 65536 bytes, so a check of the first
  // piece alone would miss it.
  std::string nul_late = std::string(200000, 'a') + std::string(1, '\0');
  {
    Folder f({{"main.tex", kMain}, {"big.tex", valid}});
    EXPECT_TRUE(clean_template_folder(f.dir.path));
  }
  {
    Folder f({{"main.tex", kMain}, {"big.tex", invalid}});
    Result<CleanReport> report = clean_template_folder(f.dir.path);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.fail().code, "template.encoding");
  }
  {
    Folder f({{"main.tex", kMain}, {"big.txt", nul_late}});
    Result<CleanReport> report = clean_template_folder(f.dir.path);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.fail().code, "template.mismatch");
  }
}

TEST(MatchSignature, ShortBytesNeverMatch) {
  EXPECT_TRUE(match_signature({"OTTO", "true"}, "truetype"));
  EXPECT_FALSE(match_signature({"OTTO"}, "OTT"));
  EXPECT_TRUE(find_pdf_marker("xx%PDF"));
  EXPECT_FALSE(find_pdf_marker("%PD"));
}

}  // namespace
}  // namespace quor

namespace quor {
namespace {

// The file found by kpsewhich, or empty.
fs::path kpse(const std::string& name) {
  // The name stands in single quotes for the shell and so must not contain one; the callers pass
  // fixed names.
  std::string command = "kpsewhich '" + name + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  char line[4096] = {};
  // Only the first line is read, and no output gives an empty string, which the caller asserts
  // against.
  std::string out = std::fgets(line, sizeof line, pipe) ? line : "";
  ::pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Real images, documents and fonts from TeX Live pass their content checks under their own
// extensions and fail under another kind's.
TEST(CleanTemplateFolder, RealFilesOfEachKind) {
  // The .tfm entry must stay last: the modulus is size minus one, 6 here, so index 6 is never
  // chosen as the other extension. The .pfb at 5 wraps to png, and the .tfm itself gets jpg.
  const std::vector<std::pair<std::string, std::string>> real = {
      {"example-image-a.png", "png"}, {"example-image-a.jpg", "jpg"},
      {"example-image-a.pdf", "pdf"}, {"example-image-a.eps", "eps"},
      {"texgyreheros-regular.otf", "otf"}, {"cmr10.pfb", "pfb"}, {"cmr10.tfm", "tfm"}};
  Folder good({{"main.tex", kMain}});
  Folder swapped({{"main.tex", kMain}});
  int n = 0;
  for (const auto& [name, ext] : real) {
    fs::path source = kpse(name);
    ASSERT_FALSE(source.empty()) << name;
    fs::copy_file(source, good.dir.path / ("f" + std::to_string(n) + "." + ext));
    // The same content under another kind's extension (never .tfm, which accepts anything).
    const std::string& other = real[(n + 1) % (real.size() - 1)].second;
    fs::copy_file(source, swapped.dir.path / ("g" + std::to_string(n) + "." + other));
    ++n;
  }
  // Without an error_code argument copy_file throws when the font is not installed, which fails
  // the test rather than skipping it.
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", good.dir.path / "d.ttf");
  fs::copy_file("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", good.dir.path / "w.ttc");
  Result<CleanReport> report = clean_template_folder(good.dir.path);
  ASSERT_TRUE(report) << report.fail().message;
  // The three extra files are main.tex, d.ttf and w.ttc.
  EXPECT_EQ(report->files, real.size() + 3);
  Result<CleanReport> refused = clean_template_folder(swapped.dir.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.fail().code, "template.mismatch");
  EXPECT_EQ(refused.fail().params["count"], real.size());
}

}  // namespace
}  // namespace quor
