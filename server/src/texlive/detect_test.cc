/*
 * Feeds the detector build output, TeX logs and small projects written to temporary folders, and
 * compares the files, hints, entries and compatibility fixes it returns. Most tests hand it
 * made-up output; one runs the real engines and passes on what they print. The later tests follow
 * the TeX log in its two steps: it is first reduced to a few kept lines within a read budget and
 * deadline, and those lines are then given to the detector. Tool lookup goes through a shared
 * setting, so a test that depends on which tools or fonts are found calls set_tool_env before the
 * detector.
 */
#include "texlive/detect.h"

#include <gtest/gtest.h>

#include "compile/missing_inputs.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::write_text;

// The tests that use this helper write nothing to "out", so the TeX log adds nothing and every
// finding comes from `log` and the project's files. With pdflatex as the engine, the CJK fix
// cannot appear either.
MissingInputs detect_in(const fs::path& project, std::string_view log, bool ok) {
  return detect_missing_inputs(project, "main.tex", project / "out", log, ok, "pdflatex");
}

TEST(DetectMissingInputs, FileMessagesOfAFailedBuild) {
  TempDir dir;
  ToolEnv env;
  env.path = "/usr/bin:/bin";
  set_tool_env(env);
  // "File `" broken after exactly 79 characters joins; after 78 it does not.
  std::string head79 = std::string(79 - 10, 'x') + " File `bus";
  // Both tails are 10 characters long, so the padding gives 69 + 10 = 79 above and 68 + 10 = 78
  // here, one on each side of the wrapping rule.
  std::string head78 = std::string(78 - 10, 'x') + " File `abc";
  struct Case {
    const char* what;
    std::string log;
    std::vector<std::string> files;
  };
  // Some results differ from the name in the message. Of two "No file" lines for font definitions,
  // the one right before the NFSS error counts, in lower case. A font such as ecrm1000 stands for
  // a cm-super map, while ec-rm1000 and ecrm do not fit that pattern and become .pfb names. A bare
  // stem such as `bar' is dropped when a full name with that stem is found, even on a later line,
  // but bar.cls and bar.sty both stay. A quoted TFM value gives no file, and a bracketed path
  // gives its last part.
  const Case cases[] = {
      {"wrapped file message", head79 + "\nsproofs.sty' not found.\n",
       {"bussproofs.sty"}},
      {"78 characters", head78 + "\ndef.sty' not found.\n", {}},
      {"font definition then NFSS", "No file T1xyz.fd.\nNo file T1abc.fd.\n"
                                    "! This NFSS system isn't set up properly.\n",
       {"t1abc.fd"}},
      {"NFSS alone", "! This NFSS system isn't set up properly.\n", {}},
      {"converted graphic", "File `fig-eps-converted-to.pdf' not found\n", {}},
      {"pdfTeX fonts",
       "!pdfTeX error: pdflatex (file ecrm1000): Font ecrm1000 at 600 not found\n"
       "!pdfTeX error: x (file tcrm1000): Font tcrm1000 at 600 not found\n"
       "!pdfTeX error: x (file y): Font ec-rm1000 at 600 not found\n"
       "!pdfTeX error: x (file y): Font ecrm at 600 not found\n",
       {"cm-super-t1.map", "cm-super-ts1.map", "ec-rm1000.pfb", "ecrm.pfb"}},
      {"TFM values", "! Font \\x=cmr10 at 1pt not loadable: Metric (TFM) file not found.\n"
                     "! Font \\y=\"Foo\" not loadable: Metric (TFM) file not found.\n"
                     "! Font \\z=[/a/b/Bar.otf] not loadable: Metric (TFM) file not found.\n",
       {"cmr10.tfm", "Bar.otf"}},
      {"stems", "File `foo.sty' not found\nI can't find file `foo'.\n"
                "I can't find file `bar'.\nFile `bar.cls' not found\nFile `bar.sty' not found\n",
       {"foo.sty", "bar.cls", "bar.sty"}},
      {"bad names", "File `a b.sty' not found\nFile `.x.sty' not found\nFile `" +
                        std::string(129, 'a') + "' not found\nFile `é.sty' not found\n",
       {}},
      {"styles", "I couldn't open style file plainnat\nI couldn't open style file plainnat.bst\n",
       {"plainnat.bst"}},
  };
  // The project folder is empty, so no name can be matched to a file in it and leave `files` for
  // an entry.
  for (const Case& c : cases) EXPECT_EQ(detect_in(dir.path, c.log, false).files, c.files) << c.what;
}

TEST(DetectMissingInputs, SuccessfulBuildKeepsOnlyStylesHintsAndProjectFiles) {
  TempDir dir;
  write_text(dir.path / "data" / "refs.bib", "");
  write_text(dir.path / "a" / "b" / "plainnat.bst", "");
  // "No file foo.sty." must leave no trace, because the build succeeded. The two font lines become
  // hints: the trailing dots after ptmr8r are cut, and /x/y/foo loses its folders and gains .tfm.
  std::string log = "No file foo.sty.\nI couldn't open style file plainnat\n"
                    "kpathsea: Running mktextfm; kpathsea library can find this font: ptmr8r..\n"
                    "Could not open TFM/OFM file \"/x/y/foo\"\n";
  MissingInputs found = detect_in(dir.path, log, true);
  EXPECT_TRUE(found.files.empty());
  EXPECT_EQ(found.hints, (std::vector<std::string>{"ptmr8r", "foo.tfm"}));
  // The message says plainnat without an extension. It is completed to plainnat.bst, which the
  // project holds two folders down, so it becomes an entry with that path and not a missing file.
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(found.items[0].projectPath, "a/b/plainnat.bst");
  EXPECT_EQ(found.items[0].lookup, LookupState::Project);
  EXPECT_TRUE(found.compat.empty());

  // In a failed build a "No file" line for a .sty is a weak sign and gives a hint. The two
  // spellings differ only in case, so they count as one and the first is kept.
  MissingInputs failed = detect_in(dir.path, "File `refs.bib' not found\nNo file Foo.sty.\n"
                                             "No file foo.STY.\n", false);
  EXPECT_EQ(failed.hints, (std::vector<std::string>{"Foo.sty"}));
  ASSERT_EQ(failed.items.size(), 1u);
  EXPECT_EQ(failed.items[0].projectPath, "data/refs.bib");
}

TEST(DetectMissingInputs, GhostscriptEntryForConvertedGraphics) {
  TempDir dir;
  ToolEnv env;
  // This folder is never created, so a search of PATH finds no gs. The skip below covers machines
  // where Ghostscript is found at a fixed path all the same.
  env.path = (dir.path / "nogs").string();
  set_tool_env(env);
  if (find_ghostscript()) GTEST_SKIP() << "a fixed Ghostscript path exists";
  // A missing converted copy means that the conversion did not happen. The name is turned back
  // into its source, fig.eps, which is listed under the Ghostscript entry, and the .pdf stays out
  // of `files`.
  MissingInputs found = detect_in(dir.path, "File `fig-eps-converted-to.pdf' not found\n", false);
  EXPECT_TRUE(found.files.empty());
  ASSERT_EQ(found.items.size(), 1u);
  EXPECT_EQ(found.items[0].file, "ghostscript");
  EXPECT_EQ(found.items[0].neededBy, std::vector<std::string>{"fig.eps"});
  // The second way to the same entry is a marker line in the output. Its path loses the leading
  // "./" but keeps the folder img.
  MissingInputs marked =
      detect_in(dir.path, "quor-rungs: ghostscript not found: './img/a.eps'\n", false);
  ASSERT_EQ(marked.items.size(), 1u);
  EXPECT_EQ(marked.items[0].neededBy, std::vector<std::string>{"img/a.eps"});
}

// A TeX Live root whose tlmgr and kpsewhich are Debian's, with a local file index, and a user
// tree holding one font file.
ToolEnv layout_with_index(const fs::path& base, std::string_view index) {
  fs::path bin = base / "tl" / "bin" / "x86_64-linux";
  fs::create_directories(bin);
  fs::create_directories(base / "tl" / "texmf-dist");
  for (const char* tool : {"tlmgr", "kpsewhich"}) {
    fs::create_symlink(fs::path("/usr/bin") / tool, bin / tool);
  }
  // Each index line is a package name, a tab, and then the package's files separated by blanks.
  write_text(base / "tl" / "tlpkg" / "quor-file-index.txt", index);
  write_text(base / "home" / "fonts" / "truetype" / "test" / "knitfont-regular.ttf", "");
  ToolEnv env;
  // PATH holds this folder alone, so a gs in /usr/bin is not found through it. The failed-build
  // test needs that for its Ghostscript entry.
  env.path = bin.string();
  // TEXMFHOME makes the user tree searchable, which is how "Knit Font" can be resolved to
  // knitfont-regular.ttf.
  env.vars = {{"TEXMFHOME", (base / "home").string()}};
  return env;
}

TEST(DetectMissingInputs, FontsGhostscriptRequirementsAndFixesOfAFailedBuild) {
  quor_test::ToolEnvReset reset;
  // A Ghostscript at one of these paths would be found without PATH, and the third entry expected
  // below would then be absent.
  for (const char* fixed : {"/opt/homebrew/bin/gs", "/usr/local/bin/gs", "/opt/local/bin/gs"}) {
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists";
  }
  TempDir dir;
  set_tool_env(layout_with_index(dir.path, "quuxfonts\tREADME QuuxSerif-Regular.otf\n"));
  fs::path p = dir.path / "project";
  // The log names bussproofs-extra as missing, so it goes to `files`. It does not mention ytableau
  // and CJK, which are read from this source and come back as hints.
  write_text(p / "main.tex",
             "\\documentclass{paper}\n\\usepackage{bussproofs-extra,ytableau}\n"
             "\\usepackage{CJK}\n\\includegraphics{plot}\n");
  // The patch of \@combinedblfloats is in the project's own class, so the fix found for it must
  // name paper.cls and not main.tex.
  write_text(p / "paper.cls",
             "\\patchcmd{\\@combinedblfloats}{a}{b}{}{\\errmessage{\\noexpand patch failed}}\n");
  // An empty file is enough: \includegraphics{plot} has no extension, and it is this file's name
  // that shows the graphic to be an EPS.
  write_text(p / "plot.eps", "");
  // The three fonts take three ways: Knit Font is installed in the user tree, NoSuch is nowhere,
  // and Quux Serif is known to the index alone. The NoSuch message is broken over two lines with
  // fontspec's "(fontspec)" margin, which has to be joined before the name can be read.
  std::string log =
      "! LaTeX Error: File `bussproofs-extra.sty' not found.\n"
      "File `fig-eps-converted-to.pdf' not found\n"
      "! Package fontspec Error: The font \"Knit Font\" cannot be found.\n"
      "! Package fontspec Error: The font \"NoSuch\" cannot be\n"
      "(fontspec)                found.\n"
      "! Package fontspec Error: The font \"Quux Serif\" cannot be found.\n"
      "! Font \\x=NoSuch at 10pt not loadable: Metric (TFM) file not found.\n"
      "! Package CJK Error: patch failed.\n";
  MissingInputs found = detect_missing_inputs(p, "main.tex", p / "out", log, false, "xelatex");
  // The font's own TFM name leaves the files; the index's file of an absent font joins them.
  EXPECT_EQ(found.files,
            (std::vector<std::string>{"bussproofs-extra.sty", "QuuxSerif-Regular.otf"}));
  EXPECT_EQ(found.hints, (std::vector<std::string>{"ytableau.sty", "CJK.sty"}));
  // Quux Serif has no entry, since its file from the index already stands in `files`. The fonts
  // come in the order of the log, with Ghostscript after them.
  ASSERT_EQ(found.items.size(), 3u);
  EXPECT_EQ(found.items[0].file, "Knit Font");
  EXPECT_EQ(found.items[0].kind, MissingKind::Font);
  EXPECT_EQ(found.items[0].lookup, LookupState::Found);
  EXPECT_EQ(found.items[0].fontFile, "knitfont-regular.ttf");
  EXPECT_EQ(found.items[1].file, "NoSuch");
  EXPECT_EQ(found.items[1].lookup, LookupState::Absent);
  EXPECT_EQ(found.items[1].fontFile, std::nullopt);
  EXPECT_EQ(found.items[2].file, "ghostscript");
  // The two names have different origins: fig.eps comes from the log's converted copy, and
  // plot.eps from the graphic that main.tex includes.
  EXPECT_EQ(found.items[2].neededBy, (std::vector<std::string>{"fig.eps", "plot.eps"}));
  ASSERT_EQ(found.compat.size(), 2u);
  EXPECT_EQ(found.compat[0].id, "combinedblfloats");
  EXPECT_EQ(found.compat[0].file, "paper.cls");
  EXPECT_EQ(found.compat[1].id, "cjkutf8");
  EXPECT_EQ(found.compat[1].line, 3u);

  // The CJK fix is for the XeTeX-like engines only; a successful build looks for no fix.
  struct Case {
    const char* engine;
    bool ok;
    size_t fixes;
  };
  // With pdflatex the one fix left is combinedblfloats, which does not hang on the engine. The
  // other two failed builds keep both.
  for (const Case& c : {Case{"pdflatex", false, 1}, Case{"lualatex", false, 2},
                        Case{"tectonic", false, 2}, Case{"xelatex", true, 0}}) {
    EXPECT_EQ(detect_missing_inputs(p, "main.tex", p / "out", log, c.ok, c.engine).compat.size(),
              c.fixes)
        << c.engine << " " << c.ok;
  }
}

// The detector on what Debian's TeX really prints for a few failures.
TEST(DetectMissingInputs, RealOutputOfFailedBuilds) {
  quor_test::ToolEnvReset reset;
  ToolEnv env;
  env.path = "/usr/bin:/bin";
  set_tool_env(env);
  struct Case {
    const char* engine;
    const char* preamble;
    std::vector<std::string> files;
    std::vector<std::string> items;  // file of each entry, in order
  };
  const Case cases[] = {
      {"pdflatex", "\\usepackage{nosuchpkg}", {"nosuchpkg.sty"}, {}},
      {"xelatex", "\\usepackage{fontspec}\\setmainfont{Nosuch Serif Pro}", {}, {"Nosuch Serif Pro"}},
      // The project holds the file elsewhere: an entry with its path, nothing to look up.
      {"pdflatex", "\\input{intro}", {}, {"intro.tex"}},
      // kpathsea runs mktextfm and METAFONT for the probed font; their "I can't find file
      // `SimSun'" is no missing input.
      {"xelatex", "\\usepackage{fontspec}\\IfFontExistsTF{SimSun}{}{}\\usepackage{nosuchpkg}",
       {"nosuchpkg.sty"}, {}},
      // babel: "... or the language definition file klingon.ldf was not found."
      {"pdflatex", "\\usepackage[klingon]{babel}", {"klingon.ldf"}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_text(dir.path / "main.tex", std::string("\\documentclass{article}\n") + c.preamble +
                                          "\n\\begin{document}\nx\n\\end{document}\n");
    // Written for every case but used by \input{intro} alone. TeX does not search subfolders of
    // its working folder, so the build fails although the project has the file.
    write_text(dir.path / "chapters" / "intro.tex", "intro\n");
    // The engine does not create the folder given to -output-directory, so it must exist before
    // the run.
    fs::create_directories(dir.path / "out");
    Command command = tool_command(c.engine);
    // nonstopmode keeps TeX from waiting for an answer at an error, and -halt-on-error ends the
    // run at the first one with a failure status.
    command.args = {"-interaction=nonstopmode", "-halt-on-error", "-output-directory=out",
                    "main.tex"};
    command.cwd = dir.path;
    Result<RunOutput> run =
        run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(15));
    ASSERT_TRUE(run) << c.engine;
    // A build that succeeds would make the comparisons below meaningless, so the test stops here
    // and prints the output.
    ASSERT_FALSE(run->success) << run->output;
    // Here the output folder is real, so the detector also reads the main.log that the engine left
    // there.
    MissingInputs found =
        detect_missing_inputs(dir.path, "main.tex", dir.path / "out", run->output, false, c.engine);
    EXPECT_EQ(found.files, c.files) << c.preamble;
    std::vector<std::string> items;
    for (const MissingItem& item : found.items) items.push_back(item.file);
    EXPECT_EQ(items, c.items) << c.preamble;
    if (!found.items.empty() && c.items[0] == "intro.tex") {
      EXPECT_EQ(found.items[0].projectPath, "chapters/intro.tex");
    }
  }
}

TEST(MatchProjectFile, ShallowestThenShortestThenFirst) {
  struct Case {
    std::vector<std::string> files;
    const char* name;
    std::optional<std::string> match;
  };
  // Depth decides first: c/x.sty beats a/b/x.sty. At equal depth the shorter path wins, so c/x.sty
  // with 7 characters beats ab/x.sty with 8. A name without an extension may match with .tex
  // added, but "main.cls" already has one, so main.cls.tex is no match.
  const Case cases[] = {
      {{"img/logo.png", "logo.png"}, "logo.png", "logo.png"},
      {{"a/b/x.sty", "c/x.sty"}, "x.sty", "c/x.sty"},
      {{"ab/x.sty", "c/x.sty"}, "x.sty", "c/x.sty"},
      {{"main.tex"}, "main", "main.tex"},
      {{"main.cls.tex"}, "main.cls", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_project_file(c.files, c.name), c.match) << c.name;
}

TEST(EpsSourceName, ConvertedCopiesOnly) {
  EXPECT_EQ(eps_source_name("fig-eps-converted-to.pdf"), "fig.eps");
  EXPECT_EQ(eps_source_name("a-ps-converted-to.pdf"), "a.ps");
  // With nothing before the suffix there is no source name to give back, so the result is none and
  // not ".eps".
  EXPECT_EQ(eps_source_name("-eps-converted-to.pdf"), std::nullopt);
  EXPECT_EQ(eps_source_name("fig.pdf"), std::nullopt);
}

// What the detector keeps of a TeX log read in pieces is what it would find in the whole text:
// the logical lines (79-character lines joined, also over U+FFFD for bytes that are not UTF-8,
// and across the pieces of the read) that begin with biblatex's "file not found" note, and the
// raw lines that tell of EPS and PS graphics; nothing else, and no line longer than a line
// reader keeps.
TEST(DetectMissingInputs, TheTexLogIsKeptLineByLineAsTheWholeTextWouldBe) {
  const std::string note = "Package biblatex Info: Trying to load bibliography style ... file '";
  // Breaks the text as TeX does, after every 79 characters. It counts bytes, which is the same
  // thing for the ASCII text used here.
  auto wrapped = [](std::string text) {
    std::string out;
    while (text.size() > 79) {
      out += text.substr(0, 79) + "\n";
      text.erase(0, 79);
    }
    return out + text + "\n";
  };
  // Long enough to need two breaks: the note has 67 characters, this name 64 and the closing text
  // 30, together 161, which is 79 + 79 + 3.
  const std::string long_style = std::string(60, 's') + ".bbx";
  struct Case {
    const char* what;
    std::string log;
    std::vector<std::string> biblatex;
    std::vector<std::string> graphics;
  };
  const std::string filler(3u << 20, 'f');  // a line over three pieces of a read
  // In the UTF-8 case the line has 23 + 1 + 55 = 79 characters only if the bad byte counts as one,
  // and U+FFFD takes three bytes once it replaces it. Counting those bytes would prevent the join.
  // The last line of 79 characters has no line after it to join and never closes its file name, so
  // nothing is kept.
  const Case cases[] = {
      {"a note on one line", note + "x.bbx' not found\nother\n", {note + "x.bbx' not found"}, {}},
      {"a note over three lines", wrapped(note + long_style + "' not found, using the default"),
       {note + long_style + "' not found, using the default"}, {}},
      {"CR LF", note + "y.cbx' not found\r\n", {note + "y.cbx' not found"}, {}},
      {"a byte that is not UTF-8 counts as one character",
       "Package biblatex Info: \xff" + std::string(79 - 24, 'z') + "\n... file 'q.bbx' not found\n",
       {"Package biblatex Info: \xEF\xBF\xBD" + std::string(79 - 24, 'z') +
        "... file 'q.bbx' not found"},
       {}},
      {"a last line of 79 characters", note + std::string(79 - note.size(), 'w'), {}, {}},
      {"graphics", "File: fig.eps Graphic file (type eps)\nFile: a.png Graphic file (type png)\n"
                   "File: b.ps Graphic file (type ps)\r\n",
       {},
       {"File: fig.eps Graphic file (type eps)", "File: b.ps Graphic file (type ps)"}},
      {"a line longer than a line reader keeps", filler + "\n" + note + "l.bbx' not found\n",
       {note + "l.bbx' not found"}, {}},
      {"no log", "", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir.path / "out");
    // The case with an empty log writes no file at all, which is why Missing is expected for it
    // and not Done.
    if (!c.log.empty()) write_text(dir.path / "out" / "main.log", c.log);
    BuildReads reads;
    // Only the stem of the entry counts: sub/main.tex is looked up as main.log directly in the
    // output folder, not in a folder "sub" under it.
    TexLogLines kept = read_tex_log_lines(dir.path / "out", "sub/main.tex", reads);
    EXPECT_EQ(kept.read, c.log.empty() ? BuildReads::Read::Missing : BuildReads::Read::Done);
    EXPECT_EQ(kept.biblatex, c.biblatex);
    EXPECT_EQ(kept.graphics, c.graphics);
    if (!c.biblatex.empty()) {
      TempDir project;
      // The output is empty and the build counts as successful, so the kept note is the sole
      // source of the file name. This also shows that biblatex notes are reported for successful
      // builds.
      EXPECT_EQ(detect_missing_inputs(project.path, "main.tex", kept, "", true, "pdflatex").files,
                std::vector<std::string>{
                    *text_between(c.biblatex.front(), "... file '", "' not found")});
    }
  }
}

// One note is kept per name: a name noted again is not kept again, and the bound counts names,
// so that 10,000 notes of one file before the note of a missing style leave room for the style;
// past kMostTexLogLines distinct names no more are kept. A name no file could have (one with a
// blank) is not kept at all.
TEST(DetectMissingInputs, TheBiblatexNotesKeptAreOnePerName) {
  auto note = [](const std::string& name) {
    return "Package biblatex Info: ... file '" + name + "' not found.\n";
  };
  auto names_kept = [](const TexLogLines& kept) {
    std::vector<std::string> names;
    for (const std::string& line : kept.biblatex) {
      // The dereference relies on the rule that a line is kept only if it names a file, so the
      // text between the two marks is there for each kept line.
      names.push_back(*text_between(line, "... file '", "' not found"));
    }
    return names;
  };
  std::string repeated;
  // The second name has a blank in it, so these 20,000 lines leave a single kept note.
  for (int i = 0; i < 10000; ++i) repeated += note("repeated.lbx") + note("no file.bbx");
  std::string distinct;
  std::vector<std::string> distinct_names;
  // Fills the list exactly to its bound. d0.lbx comes again after each name and must take no
  // further place, or the last names would be pushed out.
  for (size_t i = 0; i < kMostTexLogLines; ++i) {
    distinct_names.push_back("d" + std::to_string(i) + ".lbx");
    distinct += note(distinct_names.back()) + note("d0.lbx");
  }
  // What is kept and what is reported differ: an .lbx name takes a place in the list but is not
  // reported as missing, while the .bbx style is. In the second case the style would be name
  // 1,001, so it is dropped and `files` is empty.
  struct Case {
    const char* what;
    std::string log;
    std::vector<std::string> kept;
    std::vector<std::string> files;
  } cases[] = {
      {"one name noted 10,000 times", repeated + note("nosuchstyle.bbx"),
       {"repeated.lbx", "nosuchstyle.bbx"}, {"nosuchstyle.bbx"}},
      {"as many names as the bound", distinct + note("nosuchstyle.bbx"), distinct_names, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir.path / "main.log", c.log);
    BuildReads reads;
    TexLogLines kept = read_tex_log_lines(dir.path, "main.tex", reads);
    EXPECT_EQ(kept.read, BuildReads::Read::Done);
    EXPECT_EQ(names_kept(kept), c.kept);
    TempDir project;
    EXPECT_EQ(detect_missing_inputs(project.path, "main.tex", kept, "", true, "pdflatex").files,
              c.files);
  }
}

// A TeX log is read within the build's budget and deadline: one longer than what is left of the
// budget is not read at all, and the build's log and issues say so; one the deadline cuts short
// ends the build as its time limit does.
TEST(DetectMissingInputs, ATexLogPastTheBudgetOrTheDeadlineIsNotRead) {
  TempDir dir;
  const std::string log(4u << 20, 'x');
  write_text(dir.path / "main.log", log);
  {
    // No deadline, but a budget of 1 MiB against a log of 4 MiB, so the size alone rules the read
    // out.
    BuildReads reads(std::chrono::steady_clock::time_point::max(), 1u << 20);
    // The counter runs on across reads, so the test compares it with this earlier value to show
    // that not one byte was read.
    const BuildReadWork before = build_read_work();
    CompileResult result{.log = "== pdflatex 第 1 遍\n", .ok = true};
    TexLogLines kept = read_build_tex_log(result, dir.path, "main.tex", reads);
    EXPECT_EQ(kept.read, BuildReads::Read::Spent);
    EXPECT_EQ(build_read_work().bytes, before.bytes);
    // A log too long to read costs the build its missing-input findings from that log, not its
    // success.
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.log.ends_with("\n" + tex_log_too_long_message(log.size())));
    EXPECT_NE(tex_log_too_long_message(log.size()).find("4 MB"), std::string::npos);
    IssueReport report = parse_job_log(result.log);
    // The message is already in the log text that was parsed. After this call the report must
    // still hold one issue and one warning, not two.
    note_tex_log_too_long(report, kept);
    ASSERT_EQ(report.issues.size(), 1u);
    EXPECT_EQ(report.issues[0].level, IssueLevel::Warning);
    EXPECT_EQ(report.issues[0].message, tex_log_too_long_message(log.size()));
    EXPECT_FALSE(report.issues[0].id.empty());
    EXPECT_EQ(report.warnings, 1u);
  }
  {
    // The deadline passed a second ago, so the read ends as Late before its first byte.
    BuildReads reads(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    const BuildReadWork before = build_read_work();
    CompileResult result{.log = "== pdflatex 第 1 遍\n", .ok = true};
    TexLogLines kept = read_build_tex_log(result, dir.path, "main.tex", reads);
    EXPECT_EQ(kept.read, BuildReads::Read::Late);
    EXPECT_EQ(build_read_work().bytes, before.bytes);
    // Unlike a spent budget, a passed deadline changes the outcome: read_build_tex_log turns a
    // successful result into a timed-out failure and ends its log with the time limit text.
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.timed_out);
    EXPECT_TRUE(result.log.ends_with(kTimeoutText));
  }
}

}  // namespace
}  // namespace quor
