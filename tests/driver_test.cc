// The multi-pass driver with real TeX Live programs on small fixture projects, plus a fake engine
// where the exact command line matters.
#include "compile/driver.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "bounded_builds.h"
#include "compile/bibtools.h"
#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::ScopedEnv;
using quor_test::TempDir;
using quor_test::count_occurrences;
using quor_test::read_text;
using quor_test::write_text;

const fs::path kFixtures = fs::path(QUOR_SOURCE_DIR) / "tests/fixtures/projects";
const RunLimits kLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30};

// The log from the last pass header on.
std::string last_pass(const std::string& log) {
  size_t at = log.rfind(" 遍\n");
  return at == std::string::npos ? log : log.substr(at);
}

// Every test gets a fresh HOME, the TeX programs of the process PATH, and a copy of a fixture.
struct Driver : ::testing::Test {
  TempDir home{"quor-driver-home-"};
  TempDir project;
  TempDir out;
  ScopedEnv home_variable{"HOME", home.path.string()};
  std::vector<CompileProgress> notes;

  void SetUp() override { set_tool_env(ToolEnv{}); }

  void use_fixture(const std::string& name, const std::string& entry = "main.tex") {
    for (const auto& item : fs::recursive_directory_iterator(kFixtures / name)) {
      fs::path target = project.path / fs::relative(item.path(), kFixtures / name);
      if (item.is_directory()) {
        fs::create_directories(target);
      } else {
        fs::create_directories(target.parent_path());
        fs::copy_file(item.path(), target);
      }
    }
    if (entry != "main.tex") fs::rename(project.path / "main.tex", project.path / entry);
  }

  CompileResult compile(const std::string& engine, const std::string& entry = "main.tex",
                        std::chrono::nanoseconds timeout = std::chrono::minutes(15),
                        RunLimits limits = kLimits, const fs::path& out_folder = {}) {
    notes.clear();
    return compile_passes(PassesInput{
        .engine = engine,
        .project = project.path,
        .entry = entry,
        .out = out_folder.empty() ? out.path : out_folder,
        .deadline = std::chrono::steady_clock::now() + timeout,
        .limits = limits,
        .progress = [this](const CompileProgress& note) { notes.push_back(note); }});
  }
};

TEST(EntryStem, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"main.tex", "main"},     {"chapters/thesis.tex", "thesis"}, {"a.b.tex", "a.b"},
      {".hidden", ".hidden"},   {"noext", "noext"},                {"", "main"},
      {"chapters/", "main"},    {"-x.tex", "-x"},                  {"a$(touch X).tex", "a$(touch X)"},
      {"bad\xff.tex", "bad\xef\xbf\xbd"},
  };
  for (const auto& [entry, stem] : cases) EXPECT_EQ(entry_stem(entry), stem) << entry;
  EXPECT_EQ(entry_pdf_name("chapters/thesis.tex"), "thesis.pdf");
}

TEST(ListDir, SortsByFileNameBytes) {
  TempDir dir;
  for (const char* name : {"b", "ab", "a", "B", "a.bib", "\xc3\xa9"}) write_text(dir.path / name, "");
  auto entries = list_dir(fs::directory_iterator(dir.path));
  ASSERT_EQ(entries.size(), 6u);
  sort_by_file_name(entries);
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.path().filename().native());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a.bib", "ab", "b", "\xc3\xa9"}));
}

TEST(BibTreeHash, FollowsBibAndBstFilesTwoLevelsDownAndInTheProjectsTexmfTree) {
  TempDir dir;
  EXPECT_EQ(bib_tree_hash(dir.path / "missing", 0), 0u);
  write_text(dir.path / "notes.txt", "x");
  write_text(dir.path / "a/b/c/deep.bib", "x");
  uint64_t base = bib_tree_hash(dir.path, 0);
  EXPECT_EQ(bib_tree_hash(dir.path, 0), base);

  write_text(dir.path / "notes.txt", "changed");
  write_text(dir.path / "a/b/c/deep.bib", "changed, but three levels down");
  EXPECT_EQ(bib_tree_hash(dir.path, 0), base);

  write_text(dir.path / "a/b/refs.BIB", "x");
  uint64_t with_bib = bib_tree_hash(dir.path, 0);
  EXPECT_NE(with_bib, base);
  write_text(dir.path / "a/b/refs.BIB", "xy");  // size changes
  EXPECT_NE(bib_tree_hash(dir.path, 0), with_bib);

  uint64_t before_touch = bib_tree_hash(dir.path, 0);
  fs::last_write_time(dir.path / "a/b/refs.BIB",
                      fs::last_write_time(dir.path / "a/b/refs.BIB") + std::chrono::seconds(5));
  EXPECT_NE(bib_tree_hash(dir.path, 0), before_touch);

  uint64_t before_style = bib_tree_hash(dir.path, 0);
  write_text(dir.path / "a/my.bst", "");
  EXPECT_NE(bib_tree_hash(dir.path, 0), before_style);

  // The project's own texmf tree keeps its databases and styles further down, where BibTeX and
  // biber find them: down to four levels below its "bibtex" folder.
  for (const char* file : {"texmf/bibtex/bib/refs.bib", "texmf/bibtex/bib/mine/more.bib",
                           "texmf/bibtex/bst/a/b/c/deep.bst"}) {
    SCOPED_TRACE(file);
    uint64_t before = bib_tree_hash(dir.path, 0);
    write_text(dir.path / file, "x");
    uint64_t added = bib_tree_hash(dir.path, 0);
    EXPECT_NE(added, before);
    write_text(dir.path / file, "a new title");
    EXPECT_NE(bib_tree_hash(dir.path, 0), added);
  }
  uint64_t in_tree = bib_tree_hash(dir.path, 0);
  write_text(dir.path / "texmf/bibtex/bst/a/b/c/d/deeper.bst", "x");
  EXPECT_EQ(bib_tree_hash(dir.path, 0), in_tree);
}

// Where the walk of the texmf trees stops short (deeper than four levels below "bibtex", or
// more entries than it may list) it says so; the project's own folders never count.
TEST(BibTreeHash, TellsWhenTheTexmfWalkReachesItsBound) {
  TempDir dir;
  auto cut = [&] {
    bool reached = true;  // the call sets it either way
    bib_tree_hash(dir.path, 0, &reached);
    return reached;
  };
  write_text(dir.path / "a/b/c/d/e/deep.bib", "x");
  EXPECT_FALSE(cut());
  write_text(dir.path / "texmf/bibtex/bib/a/b/c/refs.bib", "x");
  EXPECT_FALSE(cut());
  write_text(dir.path / "texmf/bibtex/bib/a/b/c/d/refs.bib", "x");
  EXPECT_TRUE(cut());
  fs::remove_all(dir.path / "texmf/bibtex/bib/a/b/c/d");
  EXPECT_FALSE(cut());
  for (int i = 0; i < 2100; ++i) {
    write_text(dir.path / "texmf/bibtex/aaa" / ("f" + std::to_string(i) + ".txt"), "");
  }
  EXPECT_TRUE(cut());
}

// A fake engine that records its arguments and TEXMFAUXTREES in the output folder (a compile
// writes nowhere else), prints `console` and writes nothing more.
struct FakeEngine : Driver {
  TempDir bin;
  void install(const std::string& name, const std::string& console = "") {
    write_text(bin.path / name,
               "#!/bin/sh\n{ printf '%s\\n' \"$@\"; echo \"aux=${TEXMFAUXTREES-unset}\"; } >> \"" +
                   (out.path / "fake.argv").native() + "\"\nprintf '" + console + "'\n");
    fs::permissions(bin.path / name, fs::perms(0755));
    set_tool_env(ToolEnv{.path = bin.path.native() + ":/usr/bin:/bin"});
  }
  std::vector<std::string> first_call() {
    std::istringstream lines(read_text(out.path / "fake.argv"));
    std::vector<std::string> args;
    for (std::string line; std::getline(lines, line) && !line.starts_with("aux=");) {
      args.push_back(line);
    }
    return args;
  }
};

TEST_F(FakeEngine, CommandLines) {
  const std::string o = "-output-directory=" + out.path.native();
  const std::vector<std::string> common = {"-interaction=nonstopmode", "-halt-on-error",
                                           "-file-line-error", "-synctex=-1", "-recorder"};
  struct Case {
    std::string engine;
    std::string entry;
    std::vector<std::string> tail;
  } cases[] = {
      {"pdflatex", "main.tex", {o, "main.tex"}},
      {"lualatex", "sub/main.tex", {o, "sub/main.tex"}},
      {"xelatex", "main.tex", {"-no-pdf", o, "main.tex"}},
      {"pdflatex", "-x.tex", {o, "./-x.tex"}},
      {"pdflatex", "&x.tex", {o, "./&x.tex"}},  // "&x" alone names a format
      // Never handed to a PDF driver started through a shell.
      {"xelatex", "a$(touch X).tex", {"-no-pdf", o, "a$(touch X).tex"}},
      {"xelatex", "say\"hi\".tex", {"-no-pdf", o, "say\"hi\".tex"}},
  };
  for (const Case& c : cases) {
    install(c.engine);
    fs::remove(out.path / "fake.argv");
    CompileResult result = compile(c.engine, c.entry);
    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.log.ends_with("编译结束但没有产出 PDF。")) << result.log;
    // No aux file ever appears, so the second pass finds it unchanged and the loop stops.
    EXPECT_EQ(count_occurrences(result.log, "== " + c.engine + " 第 "), 2u) << result.log;
    std::vector<std::string> expected = common;
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(first_call(), expected) << c.engine << " " << c.entry;
  }
}

TEST_F(FakeEngine, JobnameModeAndProgressNotes) {
  install("pdflatex", "line one\\nline two\\n");
  CompileResult result = compile_passes(PassesInput{
      .engine = "pdflatex", .project = project.path, .entry = "sub/-t.tex", .out = out.path,
      .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30),
      .limits = kLimits,
      .progress = [this](const CompileProgress& note) { notes.push_back(note); },
      .jobname_mode = true});
  std::vector<std::string> args = first_call();
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "-jobname=-t");
  EXPECT_EQ(args.back(), "\\errorcontextlines=99\\relax\\input{sub/-t.tex}");
  EXPECT_TRUE(result.log.starts_with("== pdflatex 第 1 遍\nline one\nline two\n== pdflatex 第 2 遍\n"))
      << result.log;

  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes[0].kind, CompileProgress::Kind::Output);
  EXPECT_EQ(notes[0].text, "== pdflatex 第 1 遍");
  EXPECT_EQ(notes[1].kind, CompileProgress::Kind::Pass);
  EXPECT_EQ(notes[1].number, 1u);
  std::string console;
  for (const auto& note : notes) {
    if (note.kind == CompileProgress::Kind::Output && !note.text.starts_with("==")) {
      console += note.text + "|";
    }
  }
  EXPECT_EQ(console, "line one\nline two|line one\nline two|");
}

TEST_F(FakeEngine, AuxTreesFromTexmfSubfolders) {
  install("pdflatex");
  fs::create_directories(project.path / "my-TEXMF/fonts");
  fs::create_directories(project.path / "texmf/tex");
  fs::create_directories(project.path / "texmf-empty/doc");  // holds no tex, fonts or bibtex
  fs::create_directories(project.path / "other/tex");
  fs::create_directory_symlink(project.path / "texmf", project.path / "texmf-link");
  compile("pdflatex");
  std::string record = read_text(out.path / "fake.argv");
  // The project's trees come first, named relative to the folder the engine runs in (the very
  // project folder, whatever is at its path meanwhile); the user's shared variable tree follows.
  EXPECT_NE(record.find("aux=./my-TEXMF,./texmf,"), std::string::npos) << record;

  // A project folder whose path holds "," keeps its trees, which its path no longer names; a
  // tree whose own name holds "," cannot be listed in TEXMFAUXTREES.
  TempDir comma("quor-driver-a,b-");
  fs::create_directories(comma.path / "texmf/tex");
  fs::create_directories(comma.path / "tex,mf/tex");
  fs::remove(out.path / "fake.argv");
  compile_passes(PassesInput{.engine = "pdflatex", .project = comma.path, .entry = "main.tex",
                             .out = out.path,
                             .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30),
                             .limits = kLimits});
  record = read_text(out.path / "fake.argv");
  EXPECT_NE(record.find("aux=./texmf,"), std::string::npos) << record;
  EXPECT_EQ(record.find("tex,mf"), std::string::npos) << record;
}

TEST_F(FakeEngine, PlatexDvipdfmxFailureRemovesThePdf) {
  install("platex");
  write_text(bin.path / "dvipdfmx",
             "#!/bin/sh\necho \"dvipdfmx:fatal: no fonts\"\nprintf partial > \"$2\"\nexit 1\n");
  fs::permissions(bin.path / "dvipdfmx", fs::perms(0755));
  CompileResult result = compile("platex");
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(fs::exists(out.path / "main.pdf"));
  EXPECT_TRUE(result.log.ends_with(
      "\n== dvipdfmx\ndvipdfmx:fatal: no fonts\n编译结束但没有产出 PDF。"))
      << result.log;
}

class Engines : public Driver, public ::testing::WithParamInterface<const char*> {};

TEST_P(Engines, TwoPassesFreshOnePassReused) {
  std::string engine = GetParam();
  use_fixture("plain");
  write_text(out.path / "main.pdf", "stale");
  CompileResult fresh = compile(engine);
  ASSERT_TRUE(fresh.ok) << fresh.log;
  EXPECT_EQ(fresh.pdf, out.path / "main.pdf");
  EXPECT_TRUE(read_text(out.path / "main.pdf").starts_with("%PDF"));
  EXPECT_EQ(count_occurrences(fresh.log, "== " + engine + " 第 "), 2u);
  EXPECT_TRUE(fs::exists(out.path / "main.synctex"));
  EXPECT_TRUE(fs::exists(out.path / "main.fls"));
  EXPECT_TRUE(read_text(out.path / "main.quor-tools").starts_with("bibs "));

  CompileResult again = compile(engine);
  ASSERT_TRUE(again.ok) << again.log;
  EXPECT_EQ(count_occurrences(again.log, "== " + engine + " 第 "), 1u) << again.log;
}

INSTANTIATE_TEST_SUITE_P(Latex, Engines, ::testing::Values("pdflatex", "xelatex", "lualatex"));

TEST_F(Driver, FailingFirstPassStopsAtOnceAndLeavesNoStalePdf) {
  write_text(project.path / "main.tex",
             "\\documentclass{article}\\begin{document}\\undefinedmacro\\end{document}\n");
  write_text(out.path / "main.pdf", "from an earlier compile");
  CompileResult result = compile("pdflatex");
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.pdf);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(count_occurrences(result.log, "== pdflatex 第 "), 1u);
  EXPECT_EQ(result.log.find("\n== "), std::string::npos);
  EXPECT_NE(result.log.find("Undefined control sequence"), std::string::npos);
  EXPECT_FALSE(fs::exists(out.path / "main.pdf"));
  EXPECT_FALSE(fs::exists(out.path / "main.quor-tools"));
}

// A compile beside another build that holds the TeX variable trees' lock goes on in a tree of
// its own and says so in its warnings, however it ends: a document with an error and one with no
// page, neither of which leaves a PDF, still hold that warning.
TEST_F(Driver, AFailedCompileKeepsItsWarnings) {
  const fs::path lock = data_locks_folder() / "texmf-projects";
  fs::create_directories(lock.parent_path());
  fs::permissions(lock.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
  // A lock of another open file description conflicts as another process's does.
  UniqueFd held(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  struct Case {
    const char* name;
    const char* body;
    const char* log_end;
  };
  const Case cases[] = {{"error", "\\undefinedmacro", "Undefined control sequence"},
                        {"no page", "", "编译结束但没有产出 PDF。"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(project.path / "main.tex", std::string("\\documentclass{article}\\begin{document}") +
                                              c.body + "\\end{document}\n");
    CompileResult result = compile("pdflatex");
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.pdf);
    EXPECT_NE(result.log.find(c.log_end), std::string::npos) << result.log;
    ASSERT_EQ(result.warnings.size(), 1u) << result.log;
    EXPECT_NE(result.warnings[0].find(lock.string()), std::string::npos) << result.warnings[0];
    EXPECT_TRUE(result.log.starts_with(result.warnings[0] + "\n")) << result.log;
  }
}

TEST_F(Driver, NatbibWithBibtexAndSkippingUnchangedTools) {
  use_fixture("natbib");
  CompileResult first = compile("pdflatex");
  ASSERT_TRUE(first.ok) << first.log;
  EXPECT_EQ(count_occurrences(first.log, "\n== bibtex\n"), 1u);
  EXPECT_NE(read_text(out.path / "main.aux").find("\\bibcite{knuth}"), std::string::npos);
  EXPECT_EQ(last_pass(first.log).find("undefined"), std::string::npos) << first.log;
  bool tool_note = false;
  for (const auto& note : notes) {
    tool_note |= note.kind == CompileProgress::Kind::Tool && note.text == "bibtex";
  }
  EXPECT_TRUE(tool_note);

  CompileResult second = compile("pdflatex");
  ASSERT_TRUE(second.ok) << second.log;
  EXPECT_EQ(second.log.find("== bibtex"), std::string::npos) << second.log;
  EXPECT_EQ(count_occurrences(second.log, "== pdflatex 第 "), 1u);

  // A changed .bib makes bibtex run again although the citations did not change.
  fs::last_write_time(project.path / "refs.bib",
                      fs::last_write_time(project.path / "refs.bib") + std::chrono::seconds(5));
  CompileResult third = compile("pdflatex");
  ASSERT_TRUE(third.ok) << third.log;
  EXPECT_EQ(count_occurrences(third.log, "\n== bibtex\n"), 1u) << third.log;
}

// An edited database reruns its bibliography tool, and the new title reaches the bibliography,
// wherever BibTeX and biber find the database: in the project folder or anywhere in the project's
// own texmf tree (deep down, or behind a crowded folder), also when a shipped .bbl lies beside
// the main file. A one-word edit of the text after that takes one pass and no tool.
TEST_F(Driver, AnEditedDatabaseRerunsItsToolWhereverTheToolFindsIt) {
  struct Case {
    const char* bib;
    const char* tool;
    bool crowded = false;  // 2100 files in texmf/bibtex/aaa, walked before texmf/bibtex/bib
    bool shipped = false;  // a main.bbl beside main.tex
  } cases[] = {
      {"refs.bib", "bibtex"},
      {"texmf/bibtex/bib/refs.bib", "bibtex"},
      {"texmf/bibtex/bib/refs.bib", "biber"},
      {"texmf/bibtex/bib/refs.bib", "bibtex", true},
      {"texmf/bibtex/bib/refs.bib", "biber", true},
      {"texmf/bibtex/bib/a/b/c/d/refs.bib", "bibtex"},
      {"texmf/bibtex/bib/a/b/c/d/refs.bib", "biber"},
      {"texmf/bibtex/bib/refs.bib", "bibtex", false, true},
      {"texmf/bibtex/bib/refs.bib", "biber", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bib) + " " + c.tool + (c.crowded ? " crowded" : "") +
                 (c.shipped ? " shipped" : ""));
    for (const fs::path& folder : {project.path, out.path}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
      }
    }
    const bool biber = std::string_view(c.tool) == "biber";
    auto document = [&](const std::string& word) {
      write_text(project.path / "main.tex",
                 biber ? "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n"
                         "\\addbibresource{refs.bib}\n\\begin{document}\n" + word +
                             " \\cite{k}\n\\printbibliography\n\\end{document}\n"
                       : "\\documentclass{article}\n\\begin{document}\n" + word +
                             " \\cite{k}\n\\bibliographystyle{plain}\n\\bibliography{refs}\n"
                             "\\end{document}\n");
    };
    auto database = [&](const std::string& title) {
      write_text(project.path / c.bib,
                 "@book{k, author={Ann Author}, title={" + title + "}, publisher={P}, year=2000}\n");
    };
    document("See");
    database("Old Title");
    if (c.crowded) {
      for (int i = 0; i < 2100; ++i) {
        write_text(project.path / "texmf/bibtex/aaa" / ("f" + std::to_string(i) + ".txt"), "");
      }
    }
    if (c.shipped) {
      const char* bbl = "\\begin{thebibliography}{1}\\bibitem{k} Shipped.\n"
                        "\\end{thebibliography}\n";
      write_text(project.path / "main.bbl", biber ? "" : bbl);
    }
    CompileResult first = compile("pdflatex");
    ASSERT_TRUE(first.ok) << first.log;
    EXPECT_EQ(count_occurrences(first.log, "\n== " + std::string(c.tool) + "\n"), 1u) << first.log;
    EXPECT_NE(read_text(out.path / "main.bbl").find("Old Title"), std::string::npos);

    database("A New Title");
    CompileResult second = compile("pdflatex");
    ASSERT_TRUE(second.ok) << second.log;
    EXPECT_EQ(count_occurrences(second.log, "\n== " + std::string(c.tool) + "\n"), 1u)
        << second.log;
    EXPECT_NE(read_text(out.path / "main.bbl").find("A New Title"), std::string::npos)
        << read_text(out.path / "main.bbl");

    // The database is as the tool last read it: a one-word edit takes one pass and no tool.
    document("Read");
    CompileResult third = compile("pdflatex");
    ASSERT_TRUE(third.ok) << third.log;
    EXPECT_EQ(third.log.find("\n== " + std::string(c.tool) + "\n"), std::string::npos)
        << third.log;
    EXPECT_EQ(count_occurrences(third.log, "== pdflatex 第 "), 1u) << third.log;
  }
}

// A style may print "The style file: <path>" into BibTeX's transcript for any file. What the
// transcript names costs the compile little: a large file is recorded by its identity, never
// read; a FIFO or a device is left out and the record stays complete; the document builds, an
// unchanged project runs no BibTeX again, and a changed file reruns it.
TEST_F(Driver, FilesTheTranscriptNamesAreDigestedAtLittleCost) {
  TempDir elsewhere;
  const fs::path small = elsewhere.path / "small.txt";
  const fs::path sparse = elsewhere.path / "sparse";
  const fs::path fifo = elsewhere.path / "fifo";
  write_text(small, "a small file\n");
  write_text(sparse, "");
  struct Case {
    fs::path named;
    bool regular;
  } cases[] = {{small, true}, {sparse, true}, {fifo, false}, {"/dev/zero", false}};
  ASSERT_EQ(::truncate(sparse.c_str(), 12LL << 30), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  constexpr uint64_t kMostDigested = 64ULL << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named.native());
    for (const fs::path& folder : {project.path, out.path}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
      }
    }
    write_text(project.path / "main.tex",
               "\\documentclass{article}\n\\begin{document}\nSee \\cite{k}.\n"
               "\\bibliographystyle{loud}\n\\bibliography{refs}\n\\end{document}\n");
    write_text(project.path / "refs.bib", "@book{k, title={T}, year=2000}\n");
    write_text(project.path / "loud.bst",
               "ENTRY { } { } { }\nREAD\n"
               "FUNCTION {say} { \"The style file: " + c.named.native() + "\" top$ }\n"
               "EXECUTE {say}\n"
               "FUNCTION {bib} { \"\\begin{thebibliography}{1}\" write$ newline$\n"
               "  \"\\bibitem{k} An entry.\" write$ newline$\n"
               "  \"\\end{thebibliography}\" write$ newline$ }\n"
               "EXECUTE {bib}\n");
    uint64_t before = tool_read_bytes_digested();
    CompileResult first = compile("pdflatex");
    ASSERT_TRUE(first.ok) << first.log;
    EXPECT_EQ(count_occurrences(first.log, "\n== bibtex\n"), 1u) << first.log;
    EXPECT_NE(read_text(out.path / "main.blg").find("The style file: " + c.named.native() + "\n"),
              std::string::npos);
    EXPECT_LE(tool_read_bytes_digested() - before, kMostDigested);
    const std::string state = read_text(out.path / "main.quor-tools");
    EXPECT_NE(state.find("files bibtex all\n"), std::string::npos) << state;
    EXPECT_EQ(state.find(" a " + c.named.native() + "\n") != std::string::npos, c.regular) << state;

    before = tool_read_bytes_digested();
    CompileResult second = compile("pdflatex");
    ASSERT_TRUE(second.ok) << second.log;
    EXPECT_EQ(second.log.find("\n== bibtex\n"), std::string::npos) << second.log;
    EXPECT_LE(tool_read_bytes_digested() - before, kMostDigested);
    if (!c.regular) continue;

    // One more byte, at the end of the file.
    const uintmax_t size = fs::file_size(c.named);
    ASSERT_EQ(::truncate(c.named.c_str(), static_cast<off_t>(size + 1)), 0);
    CompileResult third = compile("pdflatex");
    ASSERT_TRUE(third.ok) << third.log;
    EXPECT_EQ(count_occurrences(third.log, "\n== bibtex\n"), 1u) << third.log;
  }
}

// A style that prints "The style file: <name>" for three times as many files as a record keeps:
// the names are looked at once each and at most kMostToolReadNames of them are kept and looked
// up, in one kpsewhich run; the record is marked incomplete, so the next compile runs BibTeX
// again.
TEST_F(Driver, AStyleNamingThousandsOfFilesCostsABoundedRecord) {
  constexpr int kNamed = static_cast<int>(3 * kMostToolReadNames);
  TempDir elsewhere;
  quor_test::naming_style_project(project.path, elsewhere.path / "named", kNamed);
  const ToolReadNames names_before = tool_read_names();
  const CompileWork before = compile_work();
  CompileResult first = compile("pdflatex");
  const ToolReadNames names_after = tool_read_names();
  const CompileWork after = compile_work();
  ASSERT_TRUE(first.ok) << first.log.substr(0, 4000);
  EXPECT_EQ(count_occurrences(first.log, "\n== bibtex\n"), 1u);
  EXPECT_GE(names_after.seen - names_before.seen, static_cast<uint64_t>(kNamed));
  EXPECT_LE(names_after.kept - names_before.kept, kMostToolReadNames);
  EXPECT_EQ(after.lookups - before.lookups, 1u);
  EXPECT_LE(after.names_looked_up - before.names_looked_up, kMostToolReadNames);
  const std::string state = read_text(out.path / "main.quor-tools");
  EXPECT_NE(state.find("files bibtex cut\n"), std::string::npos) << state.substr(0, 2000);
  EXPECT_LE(count_occurrences(state, "\nfile bibtex "), kMostToolReadNames);

  CompileResult second = compile("pdflatex");
  ASSERT_TRUE(second.ok);
  EXPECT_EQ(count_occurrences(second.log, "\n== bibtex\n"), 1u) << second.log.substr(0, 4000);
}

// A database over 16 MiB is recorded by its identity, never read; an edit in place that keeps
// its size, inode and times (an edit and `touch -r`) still changes its change time, and the next
// compile runs BibTeX and takes the new title.
TEST_F(Driver, ALargeDatabaseEditedWithItsTimesKeptRerunsBibtex) {
  quor_test::large_database_project(project.path, "TITLE-OLD-VALUE");
  const uint64_t digested = tool_read_bytes_digested();
  CompileResult first = compile("pdflatex");
  ASSERT_TRUE(first.ok) << first.log;
  EXPECT_NE(read_text(out.path / "main.bbl").find("TITLE-OLD-VALUE"), std::string::npos);
  EXPECT_LT(tool_read_bytes_digested() - digested, quor_test::kLargeDatabaseBytes);
  quor_test::rewrite_keeping_times(project.path / "refs.bib", "TITLE-OLD-VALUE",
                                   "TITLE-NEW-VALUE");
  CompileResult second = compile("pdflatex");
  ASSERT_TRUE(second.ok) << second.log;
  EXPECT_EQ(count_occurrences(second.log, "\n== bibtex\n"), 1u) << second.log;
  EXPECT_NE(read_text(out.path / "main.bbl").find("TITLE-NEW-VALUE"), std::string::npos);
  // Unchanged since: no BibTeX.
  CompileResult third = compile("pdflatex");
  ASSERT_TRUE(third.ok) << third.log;
  EXPECT_EQ(third.log.find("\n== bibtex\n"), std::string::npos) << third.log;
}

// A tools state file written before the tools' reads were recorded keeps its bibtex entry in a
// project without a texmf tree; where the walk of the texmf tree reaches its bound, bibtex runs
// once more and its record then keeps it.
TEST_F(Driver, AStateWithoutRecordedReadsRerunsBibtexOnlyWhereTheWalkIsCut) {
  for (const bool crowded : {false, true}) {
    SCOPED_TRACE(crowded ? "crowded texmf tree" : "no texmf tree");
    for (const fs::path& folder : {project.path, out.path}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        fs::remove_all(entry.path());
      }
    }
    use_fixture("natbib");
    if (crowded) {
      for (int i = 0; i < 2100; ++i) {
        write_text(project.path / "texmf/bibtex/aaa" / ("f" + std::to_string(i) + ".txt"), "");
      }
    }
    CompileResult first = compile("pdflatex");
    ASSERT_TRUE(first.ok) << first.log;
    std::istringstream lines(read_text(out.path / "main.quor-tools"));
    std::string older;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("file")) older += line + "\n";
    }
    EXPECT_NE(older, read_text(out.path / "main.quor-tools"));
    write_text(out.path / "main.quor-tools", older);

    CompileResult second = compile("pdflatex");
    ASSERT_TRUE(second.ok) << second.log;
    EXPECT_EQ(count_occurrences(second.log, "\n== bibtex\n"), crowded ? 1u : 0u) << second.log;
    CompileResult third = compile("pdflatex");
    ASSERT_TRUE(third.ok) << third.log;
    EXPECT_EQ(third.log.find("\n== bibtex\n"), std::string::npos) << third.log;
    EXPECT_EQ(count_occurrences(third.log, "== pdflatex 第 "), 1u) << third.log;
  }
}

TEST_F(Driver, ToolFailuresNeverFailTheCompile) {
  use_fixture("natbib");
  fs::remove(project.path / "refs.bib");
  CompileResult missing_database = compile("pdflatex");
  EXPECT_TRUE(missing_database.ok) << missing_database.log;
  EXPECT_NE(missing_database.log.find("\nbibtex 没有正常结束，参考文献或术语表可能不完整。\n"),
            std::string::npos)
      << missing_database.log;

  // Only the engine on the tool search path: bibtex cannot be started.
  TempDir bin;
  fs::create_symlink("/usr/bin/pdflatex", bin.path / "pdflatex");
  set_tool_env(ToolEnv{.path = bin.path.native()});
  TempDir fresh_out;
  CompileResult no_bibtex = compile("pdflatex", "main.tex", std::chrono::minutes(15), kLimits,
                                    fresh_out.path);
  EXPECT_TRUE(no_bibtex.ok) << no_bibtex.log;
  EXPECT_NE(no_bibtex.log.find("\n== bibtex\n无法启动 bibtex: "), std::string::npos)
      << no_bibtex.log;
}

TEST_F(Driver, BiblatexWithBiber) {
  use_fixture("biblatex");
  CompileResult result = compile("lualatex");
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(count_occurrences(result.log, "\n== biber\n"), 1u);
  EXPECT_TRUE(fs::exists(out.path / "main.bbl"));
  EXPECT_EQ(last_pass(result.log).find("undefined"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("没有正常结束"), std::string::npos) << result.log;
}

// A bibliography resource that does not exist: biber fails once, and biblatex's request to run
// Biber and then LaTeX again, printed on every pass, asks for nothing another pass could give.
// The passes stop once the aux file settles: the first, the one that reads biber's empty .bbl
// (its checksum goes into the aux file) and the one that finds the aux file unchanged. A compile
// of the same document into the same folder takes one pass and runs no biber.
TEST_F(Driver, BiberThatCannotFindTheBibStopsThePasses) {
  write_text(project.path / "main.tex",
             "\\documentclass{article}\n\\usepackage[backend=biber]{biblatex}\n"
             "\\addbibresource{missing.bib}\n\\begin{document}\nText \\cite{a}.\n"
             "\\printbibliography\n\\end{document}\n");
  CompileResult first = compile("lualatex");
  ASSERT_TRUE(first.ok) << first.log;
  EXPECT_NE(last_pass(first.log).find("Please (re)run Biber"), std::string::npos) << first.log;
  EXPECT_EQ(count_occurrences(first.log, "\n== biber\n"), 1u) << first.log;
  EXPECT_NE(first.log.find("Cannot find 'missing.bib'"), std::string::npos) << first.log;
  EXPECT_EQ(count_occurrences(first.log, "== lualatex 第 "), 3u) << first.log;
  EXPECT_EQ(first.log.find("已跑满"), std::string::npos) << first.log;

  CompileResult again = compile("lualatex");
  ASSERT_TRUE(again.ok) << again.log;
  EXPECT_NE(again.log.find("Please (re)run Biber"), std::string::npos) << again.log;
  EXPECT_EQ(again.log.find("\n== biber\n"), std::string::npos) << again.log;
  EXPECT_EQ(count_occurrences(again.log, "== lualatex 第 "), 1u) << again.log;
}

TEST_F(Driver, ShippedBblRunsNoTool) {
  use_fixture("shippedbbl");
  // The shipped .bbl beside the main file is what TeX reads; it is found in the project folder.
  CompileResult result = compile("pdflatex");
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.log.find("== bibtex"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("== biber"), std::string::npos) << result.log;
  EXPECT_EQ(last_pass(result.log).find("undefined"), std::string::npos) << result.log;
}

struct ToolCase {
  const char* fixture;  // also the test's name
  const char* tool;
  const char* output;
  const char* term;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.fixture; }

class Tools : public Driver, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(Tools, ResolveThroughTheirTool) {
  const ToolCase& c = GetParam();
  use_fixture(c.fixture);
  CompileResult result = compile("pdflatex");
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(count_occurrences(result.log, std::string("\n== ") + c.tool + "\n"), 1u) << result.log;
  EXPECT_NE(read_text(out.path / c.output).find(c.term), std::string::npos);
  EXPECT_EQ(result.log.find("没有正常结束"), std::string::npos) << result.log;
  EXPECT_EQ(last_pass(result.log).find("Rerun"), std::string::npos) << result.log;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Tools,
    ::testing::Values(ToolCase{"index", "makeindex", "main.ind", "glue"},
                      ToolCase{"glossaries", "makeindex (glossaries)", "main.gls", "kerning"},
                      ToolCase{"nomencl", "makeindex (nomencl)", "main.nls", "energy"}),
    [](const auto& info) { return std::string(info.param.fixture); });

TEST_F(Driver, ProjectTexmfTreeIsFound) {
  use_fixture("texmftree");
  CompileResult result = compile("pdflatex");
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_NE(read_text(out.path / "main.fls").find("quorfix.sty"), std::string::npos);
}

// The console asks for a rerun on every pass, in capitals and wrapped over two lines, while the
// aux file never changes: the loop believes the console, up to its cap.
TEST_F(Driver, RerunPhraseInCapitalsAcrossLinesRunsAtMostFivePasses) {
  use_fixture("rerun");
  CompileResult result = compile("pdflatex");
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(count_occurrences(result.log, "== pdflatex 第 "), 5u) << result.log;
  EXPECT_TRUE(result.log.ends_with("\n已跑满 5 遍，交叉引用可能仍未稳定。\n")) << result.log;
}

// hyperref keeps the PDF outlines in a side file of its own and leaves the aux file alone when
// only a bookmark changes; rerunfilecheck then asks for the next pass in words. Compiled again
// into the same output folder (as the command line and seeded builds do), the edit must reach
// the PDF, and the second compile of an unchanged document still takes one pass.
TEST_F(Driver, OutlineChangeAskedForInWordsGetsItsPass) {
  auto document = [this](const std::string& title) {
    write_text(project.path / "main.tex",
               "\\documentclass{article}\n\\pdfobjcompresslevel=0 \\pdfcompresslevel=0\n"
               "\\usepackage[pdfencoding=pdfdoc]{hyperref}\n\\begin{document}\n"
               "\\pdfbookmark[1]{" + title + "}{mark}\nText.\n\\end{document}\n");
  };
  document("Alpha");
  CompileResult first = compile("pdflatex");
  ASSERT_TRUE(first.ok) << first.log;
  ASSERT_NE(read_text(out.path / "main.pdf").find("(Alpha)"), std::string::npos);

  document("Beta");
  CompileResult edited = compile("pdflatex");
  ASSERT_TRUE(edited.ok) << edited.log;
  EXPECT_NE(edited.log.find("Rerun to get outlines right"), std::string::npos) << edited.log;
  EXPECT_EQ(count_occurrences(edited.log, "== pdflatex 第 "), 2u) << edited.log;
  std::string pdf = read_text(out.path / "main.pdf");
  EXPECT_NE(pdf.find("(Beta)"), std::string::npos);
  EXPECT_EQ(pdf.find("(Alpha)"), std::string::npos);

  CompileResult again = compile("pdflatex");
  ASSERT_TRUE(again.ok) << again.log;
  EXPECT_EQ(count_occurrences(again.log, "== pdflatex 第 "), 1u) << again.log;
}

// An aux file that changes on every pass runs into the cap of five passes.
TEST_F(Driver, AuxChangingOnEveryPassRunsAtMostFivePasses) {
  use_fixture("restless");
  CompileResult result = compile("pdflatex");
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(count_occurrences(result.log, "== pdflatex 第 "), 5u);
  EXPECT_TRUE(result.log.ends_with("\n已跑满 5 遍，交叉引用可能仍未稳定。\n")) << result.log;
}

struct NameCase {
  const char* name;
  const char* fixture;
  const char* engine;
  const char* entry;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class Names : public Driver, public ::testing::WithParamInterface<NameCase> {};

// A shell would run "$(touch X)" if the name reached one; a name beginning with "-" would be
// read as an option.
TEST_P(Names, CompileSafely) {
  const NameCase& c = GetParam();
  TempDir odd_out("quor-driver-$(touch X)-");  // the output folder reaches xelatex's driver too
  use_fixture(c.fixture, c.entry);
  CompileResult result = compile(c.engine, c.entry, std::chrono::minutes(15), kLimits,
                                 odd_out.path);
  std::string stem = entry_stem(c.entry);
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.pdf, odd_out.path / (stem + ".pdf"));
  EXPECT_TRUE(read_text(odd_out.path / (stem + ".pdf")).starts_with("%PDF"));
  EXPECT_TRUE(fs::exists(odd_out.path / (stem + ".synctex")));
  EXPECT_TRUE(fs::exists(odd_out.path / (stem + ".fls")));
  EXPECT_EQ(result.log.find("没有正常结束"), std::string::npos) << result.log;
  EXPECT_EQ(last_pass(result.log).find("undefined"), std::string::npos) << result.log;
  for (const fs::path& folder :
       {project.path, odd_out.path, fs::current_path(), odd_out.path.parent_path()}) {
    EXPECT_FALSE(fs::exists(folder / "X")) << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Names,
    ::testing::Values(NameCase{"ShellGlossariesXelatex", "glossaries", "xelatex", "a$(touch X).tex"},
                      NameCase{"ShellNatbibXelatex", "natbib", "xelatex", "a$(touch X).tex"},
                      NameCase{"DashNatbibPdflatex", "natbib", "pdflatex", "-x.tex"},
                      NameCase{"DashIndexLualatex", "index", "lualatex", "-x.tex"},
                      NameCase{"DashGlossariesPdflatex", "glossaries", "pdflatex", "-x.tex"},
                      NameCase{"AmpersandNatbibPdflatex", "natbib", "pdflatex", "&x.tex"},
                      NameCase{"AmpersandIndexXelatex", "index", "xelatex", "&x.tex"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Driver, CapsAndDeadlineEndTheCompile) {
  // Writes without end into a file of its own: the file-size cap stops it.
  write_text(project.path / "main.tex",
             "\\documentclass{article}\\newwrite\\junk\\immediate\\openout\\junk=junk.txt\n"
             "\\begin{document}\\loop\\immediate\\write\\junk{"
             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx}"
             "\\iftrue\\repeat\\end{document}\n");
  RunLimits small = kLimits;
  small.file_size_bytes = 1 << 20;
  CompileResult capped = compile("pdflatex", "main.tex", std::chrono::minutes(15), small);
  EXPECT_FALSE(capped.ok);
  EXPECT_EQ(capped.limit, LimitKind::FileSize);
  EXPECT_FALSE(capped.timed_out);
  EXPECT_TRUE(capped.log.ends_with("\n输出文件超过 1 MB，已终止（多半是死循环在往外写）。"))
      << capped.log.substr(capped.log.size() > 300 ? capped.log.size() - 300 : 0);

  write_text(project.path / "main.tex",
             "\\documentclass{article}\\begin{document}\\loop\\iftrue\\repeat\\end{document}\n");
  CompileResult slow = compile("pdflatex", "main.tex", std::chrono::seconds(2));
  EXPECT_FALSE(slow.ok);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.limit);
  EXPECT_TRUE(slow.log.ends_with("\n编译超时，已终止。可用 --timeout 调整上限。"));
}

class JapaneseBibliography : public Driver, public ::testing::WithParamInterface<const char*> {};

// jplain, the Japanese plain style of TeX Live, calls kanji functions that only pbibtex and
// upbibtex know; plain bibtex stops on them and leaves a bibliography without its fields.
TEST_P(JapaneseBibliography, UsesTheBibtexOfTheEngine) {
  std::string engine = GetParam();
  std::string klass = engine == "uplatex" ? "ujarticle" : "jarticle";
  write_text(project.path / "main.tex",
             "\\documentclass{" + klass + "}\n\\begin{document}\n"
             "日本語の文献\\cite{yamada}と英語の文献\\cite{knuth}。\n"
             "\\bibliographystyle{jplain}\n\\bibliography{refs}\n\\end{document}\n");
  write_text(project.path / "refs.bib",
             "@article{yamada,\n  author = {山田 太郎},\n  yomi = {やまだ たろう},\n"
             "  title = {日本語の組版について},\n  journal = {情報処理},\n  volume = {12},\n"
             "  pages = {34--56},\n  year = {2020}\n}\n"
             "@book{knuth,\n  author = {Donald E. Knuth},\n  title = {The {\\TeX}book},\n"
             "  publisher = {Addison-Wesley},\n  year = {1984}\n}\n");
  CompileResult result = compile(engine);
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(result.log.find("unknown function"), std::string::npos) << result.log;
  EXPECT_EQ(result.log.find("没有正常结束"), std::string::npos) << result.log;
  EXPECT_EQ(count_occurrences(result.log, "\n== bibtex\n"), 1u) << result.log;
  std::string bbl = read_text(out.path / "main.bbl");
  for (const char* field : {"\\bibitem{yamada}", "山田", "日本語の組版について", "情報処理",
                            "12", "34--56", "2020", "Donald~E. Knuth", "Addison-Wesley", "1984"}) {
    EXPECT_NE(bbl.find(field), std::string::npos) << field << "\n" << bbl;
  }
  EXPECT_EQ(last_pass(result.log).find("undefined"), std::string::npos) << result.log;
}

INSTANTIATE_TEST_SUITE_P(PTeX, JapaneseBibliography, ::testing::Values("platex", "uplatex"));

TEST_F(Driver, PlatexConvertsWithDvipdfmx) {
  write_text(project.path / "main.tex",
             "\\documentclass{jarticle}\\begin{document}Hello\\end{document}\n");
  CompileResult result = compile("platex");
  ASSERT_TRUE(result.ok) << result.log;
  EXPECT_EQ(count_occurrences(result.log, "\n== dvipdfmx\n"), 1u);
  EXPECT_TRUE(read_text(out.path / "main.pdf").starts_with("%PDF"));
  bool pdf_note = false;
  for (const auto& note : notes) pdf_note |= note.kind == CompileProgress::Kind::Pdf;
  EXPECT_TRUE(pdf_note);
}


// The time limit runs out while the converter runs: dvipdfmx waits on an image that no one writes
// (a FIFO put in the image's place once platex is done). The compile ends timed out, at its
// deadline, and without the PDF the converter began.
TEST_F(Driver, AConverterCutShortByTheTimeLimitEndsTheCompileTimedOut) {
  write_text(project.path / "main.tex",
             "\\documentclass[dvipdfmx]{jarticle}\n\\usepackage{graphicx}\n\\begin{document}\n"
             "\\includegraphics[bb=0 0 10 10]{picture.png}\n\\end{document}\n");
  write_text(project.path / "picture.png", "not read by platex: the size is given");
  constexpr auto kLeft = std::chrono::seconds(1);
  std::optional<std::chrono::steady_clock::time_point> converting;
  PassesInput input{.engine = "platex",
                    .project = project.path,
                    .entry = "main.tex",
                    .out = out.path,
                    .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
                    .limits = kLimits};
  input.progress = [&](const CompileProgress& note) {
    if (note.kind != CompileProgress::Kind::Pdf) return;
    fs::remove(project.path / "picture.png");
    ASSERT_EQ(::mkfifo((project.path / "picture.png").c_str(), 0600), 0);
    // The deadline, one for every run of the compile, is brought in to a second from now: the
    // test waits that second, not a limit sized for platex on a busy machine.
    converting = std::chrono::steady_clock::now();
    input.deadline = *converting + kLeft;
  };
  CompileResult result = compile_passes(input);
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(converting) << result.log;
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.timed_out) << result.log;
  EXPECT_FALSE(result.limit);
  EXPECT_TRUE(result.log.ends_with(kTimeoutText)) << result.log;
  EXPECT_NE(result.log.find("\n== dvipdfmx\n"), std::string::npos) << result.log;
  // Ended by the deadline, not before it; the bound after it only turns a hang into a failure.
  EXPECT_GE(ended - *converting, kLeft);
  EXPECT_LT(ended - *converting, std::chrono::seconds(60));
  EXPECT_FALSE(result.pdf);
  EXPECT_FALSE(fs::exists(out.path / "main.pdf"));
}

// A compile that a cap cut short after TeX shipped a page keeps the PDF TeX left, as a failed
// compile's result, for the job that shows it.
TEST_F(Driver, ACompileCutShortKeepsThePdfItLeft) {
  write_text(project.path / "main.tex",
             "\\documentclass{article}\n\\begin{document}\nOne.\n\\newpage\n"
             "\\newwrite\\flood\\immediate\\openout\\flood=flood.txt\n"
             "\\loop\\immediate\\write\\flood{\\romannumeral 100000 }\\iftrue\\repeat\n"
             "\\end{document}\n");
  RunLimits limits = kLimits;
  limits.file_size_bytes = 1 << 20;
  CompileResult result = compile("pdflatex", "main.tex", std::chrono::minutes(15), limits);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.limit, LimitKind::FileSize) << result.log;
  bool shipped = false;
  for (const auto& note : notes) shipped |= note.kind == CompileProgress::Kind::Page;
  EXPECT_TRUE(shipped);
  EXPECT_EQ(result.pdf, out.path / "main.pdf");
  EXPECT_TRUE(fs::exists(out.path / "main.pdf"));
}

}  // namespace
}  // namespace quor
