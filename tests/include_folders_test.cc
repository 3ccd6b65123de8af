// The folders of \include'd chapters in the output folder: TeX writes each chapter's .aux there,
// in the folder the \include names, and stops when that folder is missing. Real pdflatex on small
// projects through the driver and through the service, and a fake engine for what TeX would
// never say by itself.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bounded_builds.h"
#include "build_fixture.h"
#include "built_font_map.h"
#include "compile/driver.h"
#include "core/toolenv.h"
#include "test_support.h"

namespace quor_test {
namespace {

const quor::RunLimits kLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30};

// A folder name long enough that TeX breaks its message about it over two lines.
const std::string kLongName =
    "a-folder-name-long-enough-that-tex-breaks-the-line-that-names-it-in-two";

// Every path beneath `root`, links not followed.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> paths;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    paths.insert(entry.path().lexically_relative(root).native());
  }
  return paths;
}

struct IncludeFolders : ::testing::Test {
  TempDir home{"quor-include-home-"};
  ScopedEnv home_variable{"HOME", home.path.string()};
  void SetUp() override { quor::set_tool_env(quor::ToolEnv{}); }

  // A project of `chapters` linked chapter folders (linked_chapters) and an empty output folder,
  // in `dir`.
  struct Book {
    fs::path project;
    fs::path out;
  };
  static Book linked_book(const TempDir& dir, int chapters) {
    Book book{.project = dir.path / "project", .out = dir.path / "out"};
    linked_chapters(book.project, chapters);
    fs::create_directories(book.out);
    return book;
  }

  // `most_aux_folders`: the compile's bound on the folders of .aux files, when not its own.
  quor::CompileResult compile(const fs::path& project, const fs::path& out,
                              int most_aux_folders = 0) {
    return quor::compile_passes(quor::PassesInput{
        .engine = "pdflatex",
        .project = project,
        .entry = "main.tex",
        .out = out,
        .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15),
        .limits = kLimits,
        .most_aux_folders = most_aux_folders});
  }
};

// Each \include of a chapter in a folder of the project builds, whatever the folder's name
// (names the project walk skips, bytes that are not UTF-8, a name TeX prints over two lines) and
// however it is reached (a link inside the project): the .aux lands in a real folder of that name
// in the output folder, and nothing is made in the project.
TEST_F(IncludeFolders, EveryFolderAnIncludeWritesInIsMadeInTheOutputFolder) {
  struct Case {
    std::string include;  // as \include names it
    std::string file;     // the chapter's file in the project
  } cases[] = {
      {"chapters/ch", "chapters/ch.tex"},
      {"press/ch", "press/ch.tex"},
      {"target/ch", "target/ch.tex"},
      {"node_modules/ch", "node_modules/ch.tex"},
      {"in/ch", "chapters/ch.tex"},  // "in" is a link to "chapters"
      {"caf\xe9/c", "caf\xe9/c.tex"},
      {"node_modules/" + kLongName + "/ch", "node_modules/" + kLongName + "/ch.tex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include);
    TempDir dir("quor-include-");
    const fs::path project = dir.path / "project";
    const fs::path out = dir.path / "out";
    write_text(project / "main.tex", "\\documentclass{article}\n\\begin{document}\nMain.\n\\include{" +
                                         c.include + "}\n\\end{document}\n");
    write_text(project / c.file, "Chapter text.\n");
    fs::create_directory_symlink("chapters", project / "in");
    fs::create_directories(out);
    const std::set<std::string> before = tree_of(project);
    quor::CompileResult result = compile(project, out);
    EXPECT_TRUE(result.ok) << result.log.substr(result.log.size() - std::min<size_t>(2000, result.log.size()));
    EXPECT_EQ(result.log.find("can't write on file"), std::string::npos);
    const fs::path aux = out / (c.include + ".aux");
    EXPECT_TRUE(fs::is_regular_file(aux)) << aux;
    EXPECT_FALSE(fs::is_symlink(aux.parent_path())) << aux.parent_path();
    EXPECT_EQ(tree_of(project), before);
  }
}

// A document builds with as many chapter folders as it needs, far more than the pre-walk makes;
// the folders made stay for the next compile into the same output folder.
TEST_F(IncludeFolders, ManyChapterFoldersThatThePreWalkDoesNotMakeBuild) {
  constexpr int kChapters = 24;
  TempDir dir("quor-include-many-");
  const auto [project, out] = linked_book(dir, kChapters);
  quor::CompileResult first = compile(project, out);
  ASSERT_TRUE(first.ok) << first.log.substr(first.log.size() - std::min<size_t>(2000, first.log.size()));
  struct stat made {};
  ASSERT_EQ(::stat((out / "d1").c_str(), &made), 0);
  for (int i = 1; i <= kChapters; ++i) {
    const std::string name = std::to_string(i);
    EXPECT_TRUE(fs::is_regular_file(out / ("d" + name) / ("ch" + name + ".aux"))) << name;
  }
  quor::CompileResult second = compile(project, out);
  EXPECT_TRUE(second.ok) << second.log;
  struct stat kept {};
  ASSERT_EQ(::stat((out / "d1").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_ino, made.st_ino);
}

// The folders of chapters behind links are made before the first pass: the engine runs once per
// pass, however many there are.
TEST_F(IncludeFolders, LinkedChapterFoldersAreMadeBeforeTheFirstPass) {
  constexpr int kChapters = 40;
  TempDir dir("quor-include-ahead-");
  const auto [project, out] = linked_book(dir, kChapters);
  const quor::CompileWork before = quor::compile_work();
  quor::CompileResult result = compile(project, out);
  const quor::CompileWork after = quor::compile_work();
  ASSERT_TRUE(result.ok) << result.log.substr(result.log.size() - std::min<size_t>(2000, result.log.size()));
  EXPECT_EQ(after.aux_folders_made - before.aux_folders_made, static_cast<uint64_t>(kChapters));
  EXPECT_EQ(after.engine_runs - before.engine_runs, passes_in(result.log));
  EXPECT_EQ(engine_runs_in(result.log), static_cast<int>(passes_in(result.log)));
  for (int i = 1; i <= kChapters; ++i) {
    EXPECT_FALSE(fs::is_symlink(out / ("d" + std::to_string(i)))) << i;
  }
  EXPECT_FALSE(fs::exists(project / "chapters" / "ch1.aux"));
}

// Files \input from folders the project walk does not make need no folder in the output folder:
// only the chapters' folders are made and counted. (The folders of the \input files were made
// too, and took places of the bound.)
TEST_F(IncludeFolders, OnlyTheFoldersOfIncludedChaptersAreMade) {
  constexpr int kChapters = 2;
  TempDir dir("quor-include-inputs-");
  const auto [project, out] = linked_book(dir, kChapters);
  inputs_from_linked_folders(project, 3);
  const quor::CompileWork before = quor::compile_work();
  quor::CompileResult result = compile(project, out);
  const quor::CompileWork after = quor::compile_work();
  ASSERT_TRUE(result.ok) << result.log.substr(result.log.size() - std::min<size_t>(2000, result.log.size()));
  EXPECT_EQ(after.aux_folders_made - before.aux_folders_made, static_cast<uint64_t>(kChapters));
  for (const char* folder : {"d1", "d2"}) EXPECT_TRUE(fs::is_directory(out / folder)) << folder;
  for (const char* folder : {"setup1", "setup2", "setup3"}) {
    EXPECT_FALSE(fs::exists(out / folder)) << folder;
  }
}

// One chapter folder more than a document may have: the compile makes the bound's folders before
// the first pass and fails with the bound (not after one run per folder); the next compile into
// the same output folder, which keeps those folders, counts them and fails the same way, making
// none. (It used to make the last one and succeed: two answers for one document.) So too when
// the last chapter's folder is named by a macro, which the scan before the first pass cannot
// see: the folders TeX wrote in on that run count, kept or made.
TEST_F(IncludeFolders, OneFolderMoreThanTheBoundFailsWithTheBoundEveryTime) {
  constexpr int kChapters = quor::kMostAuxFolders + 1;
  for (bool macro : {false, true}) {
    SCOPED_TRACE(macro ? "last folder named by a macro" : "every folder seen by the scan");
    TempDir dir("quor-include-bound-");
    const auto [project, out] = linked_book(dir, macro ? kChapters - 1 : kChapters);
    if (macro) {
      const std::string last = std::to_string(kChapters);
      std::string main = read_text(project / "main.tex");
      main.insert(main.rfind("\\end{document}"),
                  "\\def\\lastfolder{d" + last + "}\\include{\\lastfolder/ch" + last + "}\n");
      write_text(project / "main.tex", main);
      write_text(project / "chapters" / ("ch" + last + ".tex"), "\\chapter{C" + last + "}\n");
      fs::create_directory_symlink("chapters", project / ("d" + last));
    }
    for (int compile_count = 1; compile_count <= 2; ++compile_count) {
      SCOPED_TRACE(compile_count);
      const quor::CompileWork before = quor::compile_work();
      quor::CompileResult result = compile(project, out);
      const quor::CompileWork after = quor::compile_work();
      EXPECT_FALSE(result.ok);
      EXPECT_TRUE(result.aux_folders_full);
      EXPECT_NE(result.log.find(quor::aux_folders_full_message()), std::string::npos)
          << result.log.substr(result.log.size() - std::min<size_t>(2000, result.log.size()));
      EXPECT_EQ(after.aux_folders_made - before.aux_folders_made,
                compile_count == 1 ? static_cast<uint64_t>(quor::kMostAuxFolders) : 0u);
      EXPECT_EQ(after.engine_runs - before.engine_runs, 1u);
    }
  }
}

// A fake pdflatex that counts its runs in the output folder and then says on its console and in
// its log, as TeX does, that it cannot write the .aux file `name` ("$n" in it is the number of
// the run), and fails.
struct CannotWrite : IncludeFolders {
  TempDir bin;
  TempDir dir{"quor-include-fake-"};
  fs::path project = dir.path / "project";
  fs::path out = dir.path / "out";

  // The script uses only the shell's own commands: a compile that reaches the bound runs it
  // hundreds of times, and each program it started would be a process more per run.
  void install(const std::string& name) {
    fs::create_directories(project);
    const std::string runs = "\"" + (out / "runs").native() + "\"";
    const std::string line = "\"./main.tex:2: I can't write on file \\`%s'.\\n\" \"" + name + "\"";
    write_text(bin.path / "pdflatex",
               "#!/bin/sh\nn=0\n[ -f " + runs + " ] && read n < " + runs + "\nn=$((n + 1))\necho $n > " +
                   runs + "\nprintf " + line + "\nprintf " + line + " > \"" +
                   (out / "main.log").native() + "\"\nexit 1\n");
    fs::permissions(bin.path / "pdflatex", fs::perms(0755));
    quor::set_tool_env(quor::ToolEnv{.path = bin.path.native() + ":/usr/bin:/bin"});
  }
  int runs() { return std::stoi(read_text(out / "runs")); }
};

// The folder TeX names is made only beneath the output folder, never through a link there, and
// each run again makes a new folder: at most the bound of them in one compile, and the log then
// names that bound. The bound is set to 20 here (a run of the engine each); real TeX meets the
// bound of kMostAuxFolders in OneFolderMoreThanTheBoundFailsWithTheBoundEveryTime.
TEST_F(CannotWrite, FoldersAreMadeOnlyInsideTheOutputFolderAndBoundedInNumber) {
  const fs::path elsewhere = dir.path / "elsewhere";
  struct Case {
    std::string name;
    int runs;
  } cases[] = {
      {"same/ch.aux", 2},                            // made once; still failing, it stops
      {"./a/./b//ch.aux", 2},                        // "." and empty parts name the same folder
      {"ch.aux", 1},                                 // no folder to make
      {"../up/ch.aux", 1},                           // above the output folder
      {"a/../../up/ch.aux", 1},                      // the same through a folder
      {(dir.path / "abs/ch.aux").native(), 1},       // an absolute name
      {"link/made/ch.aux", 1},                       // through a link in the output folder
      {"d/ch.toc", 1},                               // not an .aux
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::remove_all(elsewhere);
    fs::create_directories(out);
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, out / "link");
    install(c.name);
    quor::CompileResult result = compile(project, out);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(runs(), c.runs) << result.log;
    EXPECT_TRUE(fs::is_empty(elsewhere));
    for (const char* outside : {"up", "abs", "d1"}) EXPECT_FALSE(fs::exists(dir.path / outside));
  }
  // A new folder every run: the compile makes exactly the folders of its first runs, and says why
  // it stopped.
  install("d$n/ch.aux");
  fs::remove_all(out);
  fs::create_directories(out);
  constexpr int kMost = 20;
  quor::CompileResult bounded = compile(project, out, kMost);
  const std::string most = std::to_string(kMost);
  EXPECT_EQ(runs(), kMost + 1);
  EXPECT_TRUE(fs::is_directory(out / ("d" + most)));
  EXPECT_FALSE(fs::exists(out / ("d" + std::to_string(kMost + 1))));
  EXPECT_NE(bounded.log.find("一次编译最多建 " + most + " 个"), std::string::npos) << bounded.log;
}

// TeX's message, as its log holds it: the folder is read over lines broken at TeX's width, and
// only from the last such message.
TEST(UnwritableAuxFolder, ReadsTheFolderFromTexsMessage) {
  const std::string long_name = "node_modules/" + kLongName + "/ch.aux";
  const std::string line = "./main.tex:4: I can't write on file `" + long_name + "'.";
  ASSERT_GT(line.size(), 79u);
  const std::string broken = line.substr(0, 79) + "\n" + line.substr(79) + "\n";
  struct Case {
    std::string console;
    std::optional<std::string> folder;
  } cases[] = {
      {"! I can't write on file `press/ch.aux'.\n", "press"},
      {"./main.tex:2: I can't write on file `caf\xe9/c.aux'.\r\n", "caf\xe9"},
      {broken, "node_modules/" + kLongName},
      {"I can't write on file `old/ch.aux'.\nI can't write on file `new/ch.aux'.\n", "new"},
      {"I can't write on file `ch.aux'.\n", std::nullopt},
      {"I can't write on file `../up/ch.aux'.\n", std::nullopt},
      {"I can't write on file `/abs/ch.aux'.\n", std::nullopt},
      {"I can't write on file `sub/ch.log'.\n", std::nullopt},
      {"I can't write on file `sub/ch.aux\n", std::nullopt},
      {"No trouble here.\n", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quor::unwritable_aux_folder(c.console), c.folder) << c.console;
  }
}

// Through the service: one thesis that includes a chapter from each kind of folder builds.
TEST(IncludeFoldersService, AThesisWithChaptersInEveryKindOfFolderBuilds) {
  ProjectFiles files = {
      {"main.tex",
       "\\documentclass{report}\n\\begin{document}\n\\include{chapters/ch}\n\\include{press/ch}\n"
       "\\include{target/ch}\n\\include{node_modules/ch}\n\\include{in/ch2}\n"
       "\\include{caf\xe9/c}\n\\end{document}\n"},
      {"chapters/ch.tex", "\\chapter{One}\n"},
      {"chapters/ch2.tex", "\\chapter{Two}\n"},
      {"press/ch.tex", "\\chapter{Three}\n"},
      {"target/ch.tex", "\\chapter{Four}\n"},
      {"node_modules/ch.tex", "\\chapter{Five}\n"},
      {"caf\xe9/c.tex", "\\chapter{Six}\n"},
  };
  BuildLibrary lib({{"t", files}}, "/usr/bin:/bin", json::object(), with_built_font_map());
  fs::create_directory_symlink("chapters", lib.root("t") / "in");
  json reply = lib.build_and_wait("t");
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  auto log = lib.server->client().Get("/api/p/t/log/latest");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->body.find("can't write on file"), std::string::npos) << log->body;
  // Six chapters, each on a page of its own.
  EXPECT_NE(log->body.find("Output written on"), std::string::npos) << log->body;
  EXPECT_NE(log->body.find("(6 pages"), std::string::npos) << log->body;
}

// Through the service: a book whose chapter folders are all links builds, and so does the next
// build of it.
TEST(IncludeFoldersService, ABookWithManyLinkedChapterFoldersBuildsAgainAndAgain) {
  constexpr int kChapters = 20;
  BuildLibrary lib({{"b", {{"main.tex", "placeholder"}}}}, "/usr/bin:/bin",
                   json::object(), with_built_font_map());
  linked_chapters(lib.root("b"), kChapters);
  for (int build = 1; build <= 2; ++build) {
    SCOPED_TRACE(build);
    json reply = lib.build_and_wait("b");
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    auto log = lib.server->client().Get("/api/p/b/log/latest");
    ASSERT_TRUE(log);
    EXPECT_NE(log->body.find("(" + std::to_string(kChapters) + " pages"), std::string::npos)
        << log->body;
  }
}

}  // namespace
}  // namespace quor_test
