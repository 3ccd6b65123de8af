// Tool plans of the compile driver: which tools run with which commands and keys.
#include "compile/bibtools.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/beneath.h"
#include "core/build_reads.h"
#include "core/hash.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;

// The lines of a BibTeX transcript that name a file the tool read.
uint64_t count_lines_naming(std::string_view blg) {
  // Walks the transcript line by line without copying it. This count is the independent measure
  // that the seen counter of tool_reads is checked against, so repeated lines count again here.
  uint64_t n = 0;
  for (size_t at = 0; at < blg.size();) {
    // For a last line without a newline, end is npos. The length npos - at is then larger than
    // what remains, and substr cuts it to the rest of the text.
    size_t end = blg.find('\n', at);
    std::string_view line = blg.substr(at, end - at);
    // The bool adds 1 or 0. "The top-level auxiliary file: " matches neither prefix, so a
    // transcript naming one aux file, one style and two databases counts 3.
    n += line.starts_with("The style file: ") || line.starts_with("Database file #");
    // The npos test has to come first: npos + 1 wraps to 0 and would start the walk again from the
    // beginning.
    at = end == std::string_view::npos ? blg.size() : end + 1;
  }
  return n;
}
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::write_text;

// A project folder and an output folder, with the TeX tool search path pointing at `search`.
struct Plan : ::testing::Test {
  TempDir project;
  TempDir out;
  // Holds no programs, so a test that keeps this search path shows that a plan does not depend on
  // the tools being installed.
  TempDir empty_bin;
  // Replaces the whole tool environment, not just its path. It is state outside the fixture, so
  // SetUp sets it again before each test and one test's "/usr/bin" does not carry over to the
  // next.
  void search_in(const std::string& path) { set_tool_env(ToolEnv{.path = path}); }
  void SetUp() override { search_in(empty_bin.path.native()); }
  // Plans from whatever files lie in the two folders at the moment of the call and starts no tool.
  // Tests therefore write files, plan, change a file and plan again to compare keys.
  std::vector<ToolRun> plan(const std::string& stem = "main", std::string_view engine = {}) {
    return run_aux_tools(project.path, out.path, stem, engine);
  }
};

// Keeps plan order and repeats, so comparing the result with a vector checks the order and the
// number of runs as well as the names.
std::vector<std::string> tools_of(const std::vector<ToolRun>& runs) {
  std::vector<std::string> names;
  for (const ToolRun& run : runs) names.push_back(run.tool);
  return names;
}

TEST(SipHasher13, MatchesTheFolderNameHashAndIgnoresWriteBoundaries) {
  SipHasher13 whole;
  // The byte 0xff ends the string in the hash input. The same byte has to be added by hand in the
  // split writes below to match hash_str_hex, which takes the bare text.
  whole.write("abc\xff");
  EXPECT_EQ(whole.finish(), 0xef09e0f4895a251dULL);
  EXPECT_EQ(hash_str_hex("a longer text of more than eight bytes"), [] {
    SipHasher13 split;
    // The three writes are 11, 18 and 10 bytes, 39 with the end byte. The cuts fall at 11 and 29,
    // both inside one of the 8-byte words SipHash works on, so bytes left over from one write must
    // be carried into the next.
    split.write("a longer te");
    split.write("xt of more than ei");
    split.write("ght bytes\xff");
    // Sixteen hex digits and the closing null. The format pads with zeros, so a small hash still
    // has its full width.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(split.finish()));
    return std::string(hex);
  }());
}

// Zero is the value for "nothing to read", which is why the hash of a real file is checked to
// differ from it.
TEST(AuxContentHash, IsZeroForMissingFilesAndFollowsContent) {
  TempDir dir;
  EXPECT_EQ(aux_content_hash(dir.path / "none.aux"), 0u);
  EXPECT_EQ(aux_content_hash(dir.path), 0u);  // a folder cannot be read as a file
  write_text(dir.path / "a.aux", "\\relax\n");
  uint64_t first = aux_content_hash(dir.path / "a.aux");
  EXPECT_NE(first, 0u);
  write_text(dir.path / "a.aux", "\\relax\n\\newlabel{x}{{1}{1}}\n");
  EXPECT_NE(aux_content_hash(dir.path / "a.aux"), first);
  // The first content comes back through a new write, so an equal hash shows that the key depends
  // on the bytes and not on when the file was written.
  write_text(dir.path / "a.aux", "\\relax\n");
  EXPECT_EQ(aux_content_hash(dir.path / "a.aux"), first);
}

TEST(JoinSearchPath, Cases) {
  EXPECT_EQ(join_search_path({"/a", "/b"}), "/a:/b");
  // An empty element stays as an empty element. In TeX's search paths that stands for the default
  // path, so the trailing colon in "/proj:" keeps the standard folders reachable after the
  // project.
  EXPECT_EQ(join_search_path({"/proj", ""}), "/proj:");
  EXPECT_EQ(join_search_path({"/proj", "", "/x"}), "/proj::/x");
  // A folder name with a colon would be read as two folders. There is no joined form for it, so
  // the result is no value, which differs from the empty string an empty list gives.
  EXPECT_EQ(join_search_path({"/pro:j", ""}), std::nullopt);
  EXPECT_EQ(join_search_path({}), "");
}

// The groups after the glossary's name are the extensions of the log, the output and the input, in
// that order. A fifth group is ignored, and letters, digits, "-" and "_" are accepted in an
// extension, as "b-1" and "c_2" show.
TEST(NewglossaryEntries, Cases) {
  struct Case {
    std::string aux;
    std::vector<std::string> in_exts;
  } cases[] = {
      {"\\@newglossary{main}{glg}{gls}{glo}\n", {"glo"}},
      {"  \\@newglossary {main} {glg} {gls}{glo}  \r\n", {"glo"}},
      {"\\@newglossary{main}{ glg }{gls}{glo}\n", {}},        // the blank stays in the group
      {"\\@newglossary{main}{glg}{gls}\n", {}},                 // three groups
      {"\\@newglossary{main}{glg}{g s}{glo}\n", {}},            // blank inside an extension
      {"\\@newglossary{main}{glg}{}{glo}\n", {}},               // empty extension
      {"\\@newglossary{main}{nlg}{not}{ntn}{x}\n\\@newglossary{a}{b-1}{c_2}{D3}\n",
       {"ntn", "D3"}},
      {"\\@newglossaryx{main}{glg}{gls}{glo}\n", {}},           // x is a piece before the first {
      {"\\relax\n\\@istfilename{main.ist}\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Entries that do not parse leave nothing behind, so an empty list here means the line was
    // skipped rather than returned with blank fields.
    for (const GlossaryFiles& g : newglossary_entries(c.aux)) got.push_back(g.in_ext);
    EXPECT_EQ(got, c.in_exts) << c.aux;
  }
  // The same entry without a final newline: the last line of an aux file counts even when it is
  // not ended.
  auto one = newglossary_entries("\\@newglossary{main}{glg}{gls}{glo}");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].log_ext, "glg");
  EXPECT_EQ(one[0].out_ext, "gls");
}

TEST(HashBibLines, OnlyCitationDatabaseAndStyleLinesCount) {
  // Starts a new hasher for each text, so two keys differ only through the lines that were fed in.
  auto key = [](const std::string& aux) {
    SipHasher13 h;
    hash_bib_lines(aux, h);
    return h.finish();
  };
  std::string base = "\\relax\n\\citation{knuth}\n\\bibdata{refs}\n\\bibstyle{plain}\n";
  uint64_t k = key(base);
  // These are lines LaTeX writes again on later passes. If they counted, the key would move after
  // BibTeX had already done its work.
  EXPECT_EQ(key(base + "\\newlabel{a}{{1}{1}}\n\\bibcite{knuth}{1}\n\\@writefile{toc}{x}\n"), k);
  // The same lines with "\r\n" endings give the same key, so the carriage return is dropped before
  // a line is hashed.
  EXPECT_EQ(key("\\relax\r\n\\citation{knuth}\r\n\\bibdata{refs}\r\n\\bibstyle{plain}\r\n"), k);
  EXPECT_NE(key(base + "\\citation{lamport}\n"), k);
  EXPECT_NE(key("\\relax\n\\citation{knuth}\n\\bibdata{refs}\n\\bibstyle{alpha}\n"), k);
}

// A transcript of 20 MB: repeated lines give one name, looked at in one sweep; more names than a
// record keeps, or longer ones in all than it keeps, give at most the bound and a record marked
// cut; a real transcript is kept whole.
TEST(ToolReads, KeepABoundedNumberOfNamesFromAnyTranscript) {
  constexpr size_t kBytes = 20u << 20;
  // Builds a text of at least kBytes from numbered lines. The size is tested before a line is
  // added, so the result goes over by less than one line.
  auto repeated = [&](const std::function<std::string(size_t)>& line) {
    std::string text;
    for (size_t i = 0; text.size() < kBytes; ++i) text += line(i);
    return text;
  };
  const std::string long_name(1000, 'x');
  struct Case {
    std::string what;
    std::string blg;
    size_t names;
    bool complete;
    bool cut;
  } cases[] = {
      {"one style named over and over",
       repeated([](size_t) { return std::string("The style file: loud.bst\n"); }), 1, true, false},
      {"a new name on every line",
       repeated([](size_t i) { return "The style file: f" + std::to_string(i) + "\n"; }),
       kMostToolReadNames, false, true},
      {"long names",
       repeated([&](size_t i) {
         // The running number makes each name new. Here the sum of the name lengths reaches its
         // bound, not the number of names.
         return "Database file #1: " + long_name + std::to_string(i) + "\n";
       }),
       kMostToolReadNameBytes / (long_name.size() + 3), false, true},
      {"a real transcript",
       "The top-level auxiliary file: main.aux\nThe style file: plain.bst\n"
       "Database file #1: refs.bib\nDatabase file #2: more.bib\n",
       3, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters run on across calls, so the checks below use the difference from this point and
    // not the totals.
    const ToolReadNames before = tool_read_names();
    ToolReads reads = tool_reads(kBibtex, c.blg);
    EXPECT_LE(reads.names.size(), kMostToolReadNames);
    // The number in each name has a varying count of digits, and the expected figure assumes
    // three: 1000 + 3 bytes a name. That is an estimate, hence the tolerance of 2; the other cases
    // are exact.
    if (c.what == "long names") {
      EXPECT_NEAR(static_cast<double>(reads.names.size()), static_cast<double>(c.names), 2.0);
    } else {
      EXPECT_EQ(reads.names.size(), c.names);
    }
    EXPECT_EQ(reads.complete, c.complete);
    EXPECT_EQ(reads.cut, c.cut);
    // Only names that end up in the record count as kept: the style named over and over adds 1,
    // however many lines repeat it.
    EXPECT_EQ(tool_read_names().kept - before.kept, reads.names.size());
    // Seen grows by one for each naming line, including repeats and lines after the bound is
    // reached. A second sweep over the text would double the difference and fail here.
    EXPECT_EQ(tool_read_names().seen - before.seen, count_lines_naming(c.blg));
  }
}

// Without the prefix a leading dash would be taken for an option. Only the first character
// matters, so the "&" inside "a&b.tex" is left alone.
TEST(GuardOperand, DashAndAmpersandNamesGetADotSlash) {
  EXPECT_EQ(guard_operand("-x.idx"), "./-x.idx");
  EXPECT_EQ(guard_operand("&x.tex"), "./&x.tex");  // "&x" would name a format
  EXPECT_EQ(guard_operand("x.idx"), "x.idx");
  EXPECT_EQ(guard_operand("a&b.tex"), "a&b.tex");
}

TEST(HasBibFile, SearchesTwoLevelsBelowWithoutFollowingLinks) {
  TempDir dir;
  EXPECT_FALSE(has_bib_file(dir.path, 0));
  write_text(dir.path / "a/b/c/deep.bib", "");  // three levels below: not searched
  write_text(dir.path / "notes.bibx", "");
  write_text(dir.path / ".bib", "");             // the dot is the first character
  EXPECT_FALSE(has_bib_file(dir.path, 0));
  TempDir elsewhere;
  write_text(elsewhere.path / "linked.bib", "");
  // The linked folder has a .bib file directly inside it, well within the searched depth, so a
  // search that followed the link would find it.
  fs::create_directory_symlink(elsewhere.path, dir.path / "link");
  EXPECT_FALSE(has_bib_file(dir.path, 0));
  // Two levels below is the deepest place that is searched, and the extension matches in capitals
  // too.
  write_text(dir.path / "a/b/Refs.BIB", "");
  EXPECT_TRUE(has_bib_file(dir.path, 0));
}

TEST_F(Plan, NothingToDoForAPlainDocument) {
  write_text(out.path / "main.aux", "\\relax\n\\newlabel{a}{{1}{1}}\n");
  EXPECT_TRUE(plan().empty());
  // A missing aux file, as before a first pass, gives an empty plan and not an error.
  fs::remove(out.path / "main.aux");
  EXPECT_TRUE(plan().empty());
}

// pLaTeX and upLaTeX documents use Japanese styles that only their own bibtex reads.
TEST_F(Plan, BibtexProgramFollowsTheEngineFamily) {
  write_text(out.path / "main.aux", "\\citation{k}\n\\bibdata{refs}\n\\bibstyle{jplain}\n");
  // The programs are expected with their full paths, so this test needs a real folder with the
  // three bibtex programs in it.
  search_in("/usr/bin");
  struct Case {
    std::string_view engine;
    std::string program;
  } cases[] = {{"platex", "/usr/bin/pbibtex"}, {"uplatex", "/usr/bin/upbibtex"},
               {"pdflatex", "/usr/bin/bibtex"}, {"xelatex", "/usr/bin/bibtex"},
               {"lualatex", "/usr/bin/bibtex"}};
  for (const Case& c : cases) {
    auto runs = plan("main", c.engine);
    // The run is called "bibtex" for each engine; only the program of its command changes. ASSERT
    // leaves the test on a mismatch, so runs[0] is not reached on an empty plan.
    ASSERT_EQ(tools_of(runs), std::vector<std::string>{"bibtex"}) << c.engine;
    EXPECT_EQ(runs[0].commands.at(0).program, c.program) << c.engine;
  }
}

// The aux file alone would call for bibtex; the .bcf beside it decides for biber. Biber starts in
// the project folder and gets the output folder as an option, and its key is the content hash of
// the .bcf.
TEST_F(Plan, BiberWinsOverBibtexAndRunsInTheProjectFolder) {
  write_text(out.path / "main.aux", "\\bibdata{refs}\n\\citation{k}\n");
  write_text(out.path / "main.bcf", "<bcf/>");
  auto runs = plan();
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"biber"});
  ASSERT_EQ(runs[0].commands.size(), 1u);
  EXPECT_EQ(runs[0].commands[0].cwd, project.path);
  EXPECT_EQ(runs[0].commands[0].args,
            (std::vector<std::string>{"--output-directory=" + out.path.native(), "main"}));
  EXPECT_EQ(runs[0].key, aux_content_hash(out.path / "main.bcf"));
}

TEST_F(Plan, BibtexCommandSearchesTheProjectFirst) {
  write_text(out.path / "main.aux", "\\citation{k}\n\\bibdata{refs}\n\\bibstyle{plain}\n");
  // One variable is unset and the other has a value, to cover both ways the search path is built.
  ScopedEnv bst("BSTINPUTS", std::nullopt);
  ScopedEnv bib("BIBINPUTS", "/x::/y");
  auto runs = plan();
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"bibtex"});
  const Command& command = runs[0].commands.at(0);
  // BibTeX runs in the output folder, where main.aux lies, so the project can be reached only
  // through the search variables checked below.
  EXPECT_EQ(command.cwd, out.path);
  EXPECT_EQ(command.args, std::vector<std::string>{"main"});
  std::map<std::string, std::string> env(command.env.begin(), command.env.end());
  // The project goes in front and the user's value follows unchanged. Its empty element in the
  // middle must survive, since it stands for the default path.
  EXPECT_EQ(env["BIBINPUTS"], project.path.native() + ":/x::/y");
  // With no value set, the colon after the project leaves an empty element, so standard styles
  // such as plain.bst are still found.
  EXPECT_EQ(env["BSTINPUTS"], project.path.native() + ":");
}

TEST_F(Plan, BibtexKeyFollowsCitationsOfIncludedAuxFiles) {
  // The main file has no citation of its own. The key can follow the citation in ch1.aux only by
  // reading the file named by "\@input".
  std::string main_aux = "\\relax\n\\@input{ch1.aux}\n\\bibdata{refs}\n";
  write_text(out.path / "main.aux", main_aux);
  write_text(out.path / "ch1.aux", "\\citation{a}\n");
  uint64_t key = plan().at(0).key;

  write_text(out.path / "main.aux", main_aux + "\\newlabel{x}{{1}{1}}\n\\bibcite{a}{1}\n");
  EXPECT_EQ(plan().at(0).key, key) << "labels and bibcite lines must not re-run bibtex";
  // Puts the main file back, so that the next difference in the key can come from ch1.aux alone.
  write_text(out.path / "main.aux", main_aux);

  write_text(out.path / "ch1.aux", "\\citation{a}\n\\citation{b}\n");
  EXPECT_NE(plan().at(0).key, key);
  write_text(out.path / "ch1.aux", "\\citation{a}\n");
  write_text(out.path / "main.aux", main_aux + "\\citation{c}\n");
  EXPECT_NE(plan().at(0).key, key);
}

// An "\@input" name is read only as a regular file beneath the output folder, reached through no
// link, and each file once however it is spelled. A name that is not read (absolute, climbing
// out with "..", through a link: BibTeX may still read it) makes the key one of that build alone:
// the same for every pass of the build, another in the next build, so BibTeX runs once per build.
// The large file such names point at is never read. (Names with ".." used to be skipped for
// the key, so a change there never ran BibTeX again.)
TEST_F(Plan, InputNamesAreReadOnlyBeneathTheOutputFolderEachFileOnce) {
  TempDir outside;
  const std::string large(4u << 20, '%');
  // The citation stands behind 4 MB of filler, so finding it would mean reading the whole file,
  // which the byte count below would show.
  write_text(outside.path / "large.aux", large + "\n\\citation{z}\n");
  fs::create_directory_symlink(outside.path, out.path / "away");
  write_text(out.path / "ch.aux", "\\citation{a}\n");
  // A second name for the same file. Comparing paths would take the two for different files, so
  // "once" has to be decided by the file itself.
  fs::create_hard_link(out.path / "ch.aux", out.path / "same.aux");
  // This link leads back into the output folder. "here/ch.aux" is therefore refused for going
  // through a link, although its target lies beneath the folder.
  fs::create_directory_symlink(".", out.path / "here");
  const std::string absolute = (outside.path / "large.aux").native();
  const std::string climbing =
      "../" + outside.path.filename().native() + "/large.aux";  // both TempDirs share a parent
  struct Case {
    std::string names;  // "\@input" lines
    bool changed;       // a key of the build alone
  } cases[] = {
      {"\\@input{" + absolute + "}\n", true},
      {"\\@input{/." + absolute + "}\n\\@input{/././" + absolute.substr(1) + "}\n", true},
      {"\\@input{" + climbing + "}\n", true},
      {"\\@input{away/large.aux}\n", true},
      {"\\@input{here/ch.aux}\n", true},
      {"\\@input{ch.aux}\n\\@input{./ch.aux}\n\\@input{.//ch.aux}\n\\@input{same.aux}\n", false},
      {"\\@input{missing.aux}\n\\@input{ch.aux}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    const std::string aux = "\\citation{a}\n\\bibdata{refs}\n" + c.names;
    write_text(out.path / "main.aux", aux);
    const BuildReadWork before = build_read_work();
    // One BuildReads stands for one build. Two plans that share it must agree on the key, while
    // the plan with next_build may differ.
    BuildReads build;
    const uint64_t key = run_aux_tools(project.path, out.path, "main", {}, -1, &build).at(0).key;
    EXPECT_EQ(run_aux_tools(project.path, out.path, "main", {}, -1, &build).at(0).key, key);
    BuildReads next_build;
    const uint64_t next = run_aux_tools(project.path, out.path, "main", {}, -1, &next_build).at(0).key;
    // A missing file does not make the key one of the build alone: the case with missing.aux
    // expects equal keys in both builds.
    EXPECT_EQ(next != key, c.changed);
    // The main aux file and ch.aux, once per plan: never the large file.
    const BuildReadWork after = build_read_work();
    // Three plans were made, each reading main.aux and at most ch.aux, whose 13 bytes fit in the
    // 16 allowed. That also gives the bound of 3 * 2 = 6 files below.
    EXPECT_LE(after.bytes - before.bytes, 3 * (aux.size() + 16));
    EXPECT_LE(after.files - before.files, 6u);
  }
  // Without the names, the key is the same in every build: the citations of ch.aux count once.
  write_text(out.path / "main.aux", "\\citation{a}\n\\bibdata{refs}\n\\@input{ch.aux}\n");
  BuildReads one;
  BuildReads other;
  EXPECT_EQ(run_aux_tools(project.path, out.path, "main", {}, -1, &one).at(0).key,
            run_aux_tools(project.path, out.path, "main", {}, -1, &other).at(0).key);
}

// One budget per build: a file longer than what is left is not read and counts as changed (the
// tool runs); a read past the deadline stops; a FIFO or folder in a file's place is nothing.
TEST_F(Plan, ReadsDrawOnOneBudgetAndStopAtTheDeadline) {
  write_text(out.path / "main.aux", "\\citation{a}\n\\bibdata{refs}\n\\@input{ch.aux}\n");
  // 8192 filler bytes and 14 more make 8206, which is over the budget of 4096 given to the second
  // build but fits the default one.
  const std::string chapter = std::string(8192, '%') + "\n\\citation{b}\n";
  write_text(out.path / "ch.aux", chapter);
  BuildReads whole;
  const uint64_t key = run_aux_tools(project.path, out.path, "main", {}, -1, &whole).at(0).key;
  // The latest possible time point means no deadline, so only the byte budget can stop this
  // build's reads.
  BuildReads small(std::chrono::steady_clock::time_point::max(), 4096);
  const uint64_t first = run_aux_tools(project.path, out.path, "main", {}, -1, &small).at(0).key;
  EXPECT_TRUE(small.spent());
  EXPECT_NE(first, key);
  // The build keeps its replacement key on the next pass too; otherwise the tool would look
  // changed, and run, on each pass.
  EXPECT_EQ(run_aux_tools(project.path, out.path, "main", {}, -1, &small).at(0).key, first);

  UniqueFd folder;
  // open_folder returns an error value, so false means that the folder is open.
  ASSERT_FALSE(open_folder(out.path, folder));
  std::string text;
  // The deadline passed a second ago, so even a small file that exists must come back as Late.
  BuildReads past(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(past.read_beneath(folder.get(), "ch.aux", text), BuildReads::Read::Late);
  EXPECT_TRUE(past.late());
  // Opening a FIFO for reading normally waits for a writer. None exists here, so the test would
  // hang if the reader opened it in the ordinary way.
  ASSERT_EQ(::mkfifo((out.path / "fifo.aux").c_str(), 0600), 0);
  fs::create_directory(out.path / "dir.aux");
  BuildReads reads;
  for (const char* name : {"fifo.aux", "dir.aux", "none.aux"}) {
    EXPECT_EQ(reads.read_beneath(folder.get(), name, text), BuildReads::Read::Missing) << name;
  }
  EXPECT_EQ(reads.read_beneath(folder.get(), "ch.aux", text), BuildReads::Read::Done);
  EXPECT_EQ(text, chapter);
}

TEST_F(Plan, ShippedBblWithoutBibFilesNeedsNoBibliographyTool) {
  write_text(out.path / "main.aux", "\\citation{k}\n\\bibdata{refs}\n");
  write_text(project.path / "main.bbl", "\\begin{thebibliography}{1}\\end{thebibliography}\n");
  EXPECT_TRUE(plan().empty());
  write_text(out.path / "main.bcf", "<bcf/>");
  EXPECT_TRUE(plan().empty());
  // The .bbl is still there. One database two levels down in the project is enough to bring the
  // tool back.
  write_text(project.path / "one/two/refs.bib", "");
  EXPECT_EQ(tools_of(plan()), std::vector<std::string>{"biber"});
}

// A shipped .bbl stands alone only while no database the document names is found where the
// tools look: in the project, or at any depth below a texmf tree's bibtex/bib folder.
TEST_F(Plan, ShippedBblRunsTheToolWhenANamedDatabaseIsFound) {
  write_text(project.path / "main.bbl", "\\begin{thebibliography}{1}\\end{thebibliography}\n");
  // Each case is planned twice, before and after its file is written. The names are looked up as
  // paths: "sub/refs" does not match a/b/c/sub/refs.bib, while "a/b/c/sub/refs" does. A list such
  // as "other, refs" is split at the comma with the blank dropped, and "&amp;" in a .bcf stands
  // for "&".
  struct Case {
    const char* aux;
    const char* bcf;  // none: a BibTeX document
    const char* file;
    std::vector<std::string> tools;
  } cases[] = {
      {"\\bibdata{refs}\n", nullptr, "texmf/bibtex/bib/refs.bib", {"bibtex"}},
      {"\\bibdata{other, refs}\n", nullptr, "texmf/bibtex/bib/a/b/c/d/e/refs.bib", {"bibtex"}},
      {"\\bibdata{refs}\n", nullptr, "my-texmf/bibtex/bib/refs.bib", {"bibtex"}},
      {"\\bibdata{sub/refs}\n", nullptr, "a/b/c/sub/refs.bib", {}},
      {"\\bibdata{a/b/c/sub/refs}\n", nullptr, "a/b/c/sub/refs.bib", {"bibtex"}},
      {"\\bibdata{other}\n\\@input{ch.aux}\n", nullptr, "texmf/bibtex/bib/x/refs.bib",
       {"bibtex"}},
      {"", "<bcf:datasource type=\"file\" datatype=\"bibtex\">refs.bib</bcf:datasource>",
       "texmf/bibtex/bib/x/refs.bib", {"biber"}},
      {"", "<bcf:datasource type=\"file\">a&amp;b.bib</bcf:datasource>",
       "texmf/bibtex/bib/a&b.bib", {"biber"}},
      // Named databases elsewhere, or other files, leave the shipped .bbl alone.
      {"\\bibdata{refs}\n", nullptr, "texmf/bibtex/bib/other.bib", {}},
      {"\\bibdata{refs}\n", nullptr, "texmf/tex/latex/refs.bib", {}},
      {"\\bibdata{refs}\n", nullptr, "texmf/bibtex/bib/refs", {}},
      {"\\bibdata{../refs}\n", nullptr, "texmf/bibtex/bib/refs.bib", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.aux) + " " + c.file);
    // These are the top folders the cases write to. A database left from the case before would
    // make the first check fail.
    for (const char* name : {"texmf", "my-texmf", "a"}) fs::remove_all(project.path / name);
    // A .bcf left over would turn a BibTeX case into a biber one.
    fs::remove(out.path / "main.bcf");
    write_text(out.path / "main.aux", "\\citation{k}\n" + std::string(c.aux));
    // Written for each case, but it counts only where main.aux names it with "\@input". The case
    // that names only "other" itself finds refs this way.
    write_text(out.path / "ch.aux", "\\bibdata{refs}\n");
    if (c.bcf) write_text(out.path / "main.bcf", c.bcf);
    // With the database absent nothing runs, so a tool in the second plan is due to the file
    // written in between.
    EXPECT_TRUE(plan().empty());
    write_text(project.path / c.file, "@book{k, title={T}}\n");
    EXPECT_EQ(tools_of(plan()), c.tools);
  }
}

// Links in a texmf tree are not followed, and a search that would list too much counts as
// finding the database.
TEST(DatabaseFound, LinksAndTheSearchBound) {
  TempDir project;
  TempDir elsewhere;
  write_text(elsewhere.path / "refs.bib", "");
  write_text(project.path / "texmf/bibtex/bib/x.txt", "");
  fs::create_directory_symlink(elsewhere.path, project.path / "texmf/bibtex/bib/link");
  EXPECT_FALSE(database_found(project.path, {"refs"}));
  // With no names to look for, nothing can be found, whatever the tree holds.
  EXPECT_FALSE(database_found(project.path, {}));
  fs::create_directories(project.path / "texmf/bibtex/bib/many");
  // None of these files is called refs.bib. They only bring the number of entries up to the bound,
  // on top of the ones already in the tree.
  for (size_t i = 0; i < kMostDatabaseSearchEntries; ++i) {
    std::ofstream(project.path / "texmf/bibtex/bib/many" / std::to_string(i));
  }
  // Giving up answers true, so the tool runs once too often rather than being left out while a
  // database is there.
  EXPECT_TRUE(database_found(project.path, {"refs"}));
}

// Names come in the order of first mention, without repeats and without a trailing carriage
// return; aux files are left out. A quoted name runs to the last quote, as "it's.bib" shows. A
// file that could not be opened or found, or a source given as a URL, makes the record incomplete
// but keeps the names already gathered.
TEST(ToolReads, NamesTheFilesTheTranscriptSaysWereRead) {
  struct Case {
    const char* tool;
    const char* blg;
    std::vector<std::string> names;
    bool complete;
  } cases[] = {
      {"bibtex",
       "This is BibTeX, Version 0.99d (TeX Live 2022/Debian)\n"
       "Capacity: max_strings=200000, hash_size=200000, hash_prime=170003\n"
       "The top-level auxiliary file: main.aux\nA level-1 auxiliary file: ch/one.aux\n"
       "The style file: plain.bst\nDatabase file #1: refs.bib\r\n"
       "Database file #2: sub/my refs.bib\nDatabase file #3: refs.bib\nYou've used 1 entry,\n",
       {"plain.bst", "refs.bib", "sub/my refs.bib"},
       true},
      {"bibtex",
       "The top-level auxiliary file: main.aux\nThe style file: plain.bst\n"
       "I couldn't open database file missing.bib\n---line 4 of file main.aux\n",
       {"plain.bst"},
       false},
      {"bibtex", "I couldn't open file name `main.aux'\n", {}, false},
      {"biber",
       "[0] Config.pm:307> INFO - This is Biber 2.17\n"
       "[51] Biber.pm:419> INFO - Reading 'main.bcf'\n"
       "[104] Biber.pm:979> INFO - Found 1 citekeys in bib section 0\n"
       "[121] Biber.pm:4598> INFO - Looking for bibtex file 'refs.bib' for section 0\n"
       "[130] bibtex.pm:1519> INFO - Found BibTeX data source 'refs.bib'\n"
       "[131] bibtex.pm:1519> INFO - Found BibTeX data source '/tmp/p/texmf/bibtex/bib/it's.bib'\n"
       "[140] biblatexml.pm:99> INFO - Found biblatexml data source 'more.bltxml'\n",
       {"refs.bib", "/tmp/p/texmf/bibtex/bib/it's.bib", "more.bltxml"},
       true},
      {"biber",
       "[130] bibtex.pm:1519> INFO - Found BibTeX data source 'refs.bib'\n"
       "[637] Utils.pm:399> ERROR - Cannot find 'missing.bib'!\n",
       {"refs.bib"},
       false},
      {"biber", "[9] bibtex.pm:1519> INFO - Found BibTeX data source 'https://x/y.bib'\n", {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blg);
    ToolReads reads = tool_reads(c.tool, c.blg);
    EXPECT_EQ(reads.names, c.names);
    EXPECT_EQ(reads.complete, c.complete);
  }
}

TEST_F(Plan, GlossaryUsesMakeindexPerGlossary) {
  write_text(out.path / "main.aux",
             "\\@newglossary{main}{glg}{gls}{glo}\n\\@istfilename{main.ist}\n");
  // The key of a glossary run follows this input file: the aux file stays the same below, and a
  // second entry here is enough to change the key.
  write_text(out.path / "main.glo", "\\glossaryentry{x}{1}\n");
  auto runs = plan();
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"makeindex (glossaries)"});
  ASSERT_EQ(runs[0].commands.size(), 1u);
  EXPECT_EQ(runs[0].commands[0].cwd, out.path);
  EXPECT_EQ(runs[0].commands[0].args,
            (std::vector<std::string>{"-s", "main.ist", "-t", "main.glg", "-o", "main.gls",
                                      "main.glo"}));
  uint64_t key = runs[0].key;
  write_text(out.path / "main.glo", "\\glossaryentry{x}{1}\n\\glossaryentry{y}{2}\n");
  EXPECT_NE(plan().at(0).key, key);
}

TEST_F(Plan, GlossaryEdgeCases) {
  write_text(out.path / "main.aux", "\\@newglossary{main}{glg}{gls}{glo}\n\\@istfilename{m.xdy}\n");
  EXPECT_TRUE(plan().empty()) << "a xindy style runs nothing";

  // The style is named but no glossary line can be read. The run is still listed, with no command
  // in it, so callers must not count on a first command.
  write_text(out.path / "main.aux", "\\@istfilename{main.ist}\n");
  auto runs = plan();
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"makeindex (glossaries)"});
  EXPECT_TRUE(runs[0].commands.empty());

  // TeX quotes a job name with a blank; makeindex needs the name of the file itself.
  write_text(out.path / "my thesis.aux",
             "\\@newglossary{main}{glg}{gls}{glo}\n\\@istfilename{\"my thesis\".ist}\n");
  // The quotes around the stem in the aux file are gone from the style name, and each file name
  // stays one argument in spite of its blank.
  runs = plan("my thesis");
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"makeindex (glossaries)"});
  EXPECT_EQ(runs[0].commands.at(0).args,
            (std::vector<std::string>{"-s", "my thesis.ist", "-t", "my thesis.glg", "-o",
                                      "my thesis.gls", "my thesis.glo"}));

  // The style name has to be a plain file name. An empty one, one with a folder in it and one with
  // a backslash each drop the glossary run, although the glossary line itself is valid.
  for (const char* bad : {"\\@istfilename{}\n", "\\@istfilename{../x.ist}\n",
                          "\\@istfilename{a\\b}\n"}) {
    write_text(out.path / "main.aux", std::string("\\@newglossary{m}{a}{b}{c}\n") + bad);
    EXPECT_TRUE(plan().empty()) << bad;
  }
}

TEST_F(Plan, GlossaryNeverGoesThroughTheShellScript) {
  // makeglossaries builds a shell line from the aux file, which the document writes: even with
  // the script on the search path, glossaries run through makeindex from an argv.
  search_in("/usr/bin");
  std::string aux = "\\@newglossary{main}{glg}{gls}{glo}\n\\@istfilename{STEM.ist}\n";
  auto aux_for = [&](const std::string& stem) {
    std::string text = aux;
    // Works on a copy, so the marker is still in aux for the next stem.
    text.replace(text.find("STEM"), 4, stem);
    write_text(out.path / (stem + ".aux"), text);
  };
  aux_for("main");
  auto runs = plan("main");
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"makeindex (glossaries)"});
  EXPECT_EQ(runs[0].commands.at(0).args,
            (std::vector<std::string>{"-s", "main.ist", "-t", "main.glg", "-o", "main.gls",
                                      "main.glo"}));

  // The parentheses, the dollar sign and the blank mean something to a shell. Here they reach
  // makeindex as plain characters of one argument.
  aux_for("a$(touch X)");
  runs = plan("a$(touch X)");
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"makeindex (glossaries)"});
  EXPECT_EQ(runs[0].commands.at(0).args.back(), "a$(touch X).glo");

  aux_for("-x");
  runs = plan("-x");
  ASSERT_EQ(tools_of(runs), std::vector<std::string>{"makeindex (glossaries)"});
  // The guard applies to the values after -s, -t and -o as well as to the input file, since each
  // is built from the same stem.
  EXPECT_EQ(runs[0].commands.at(0).args,
            (std::vector<std::string>{"-s", "./-x.ist", "-t", "./-x.glg", "-o", "./-x.gls",
                                      "./-x.glo"}));
}

TEST_F(Plan, FullPlanOrderAndIndexCommands) {
  // There is no "\citation" line and no main.glo here; "\bibdata" and the glossary lines are
  // enough to plan both runs.
  write_text(out.path / "main.aux",
             "\\bibdata{refs}\n\\@newglossary{main}{glg}{gls}{glo}\n\\@istfilename{main.ist}\n");
  write_text(out.path / "main.idx", "\\indexentry{a}{1}\n");
  write_text(out.path / "main.nlo", "\\nomenclatureentry{a}{1}\n");
  auto runs = plan();
  // The bibliography comes first, then glossaries, the index and the nomenclature. The checks
  // below pick runs by position and rely on this order.
  EXPECT_EQ(tools_of(runs), (std::vector<std::string>{"bibtex", "makeindex (glossaries)",
                                                      "makeindex", "makeindex (nomencl)"}));
  EXPECT_EQ(runs.at(2).commands.at(0).args, std::vector<std::string>{"main.idx"});
  EXPECT_EQ(runs.at(2).key, aux_content_hash(out.path / "main.idx"));
  EXPECT_EQ(runs.at(3).commands.at(0).args,
            (std::vector<std::string>{"main.nlo", "-s", "nomencl.ist", "-o", "main.nls"}));

  write_text(out.path / "-x.idx", "\\indexentry{a}{1}\n");
  write_text(out.path / "-x.aux", "\\bibdata{refs}\n");
  runs = plan("-x");
  ASSERT_EQ(tools_of(runs), (std::vector<std::string>{"bibtex", "makeindex"}));
  // BibTeX takes the stem without an extension, and it needs the same guard as a file name.
  EXPECT_EQ(runs[0].commands.at(0).args, std::vector<std::string>{"./-x"});
  EXPECT_EQ(runs[1].commands.at(0).args, std::vector<std::string>{"./-x.idx"});
}

}  // namespace
}  // namespace quor
