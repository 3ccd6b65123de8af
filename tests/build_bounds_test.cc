// What a build costs is bounded by what it must do, whatever the project prints or holds, and
// every edit of what it read is seen: real pdflatex and bibtex through `quor build` and through
// the service, on projects that a hostile or merely large document would bring.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../tests/fixtures/absolute_input_names.h"
#include "bounded_builds.h"
#include "build_fixture.h"
#include "built_font_map.h"
#include "compile/bibtools.h"
#include "compile/compile.h"
#include "compile/driver.h"
#include "compile/missing_inputs.h"
#include "core/build_reads.h"
#include "core/settings.h"
#include "tree_projects.h"

namespace quor_test {
namespace {

// What one build answered.
struct Built {
  bool ok = false;
  std::string error;
  json next;  // the command line's suggestions; null for the service
  std::string log;
  // The bytes the build's processes read (the kernel's count, "rchar" of /proc/<pid>/io): the
  // service's or `quor build`'s own reads and those of the programs they ran.
  uint64_t read_bytes = 0;
  // How much the peak memory of the process that built grew in the build, in KiB: the service's
  // peak resident set (VmHWM) after the build less before it; for `quor build`, the largest peak
  // of its process and of each program it ran (their sum would count every program started).
  uint64_t peak_kib = 0;
  // What the build told of missing files: the command line's "missing" lines, or the file names
  // of the service's "missing" items.
  std::vector<std::string> missing;
  // The command line's "warnings" list, or the messages of the service's warning issues.
  std::vector<std::string> warnings;
};

// The peak resident set of the process `pid` so far (VmHWM), in KiB.
uint64_t peak_kib_of(const std::string& pid) {
  const std::string status = read_text("/proc/" + pid + "/status");
  const size_t at = status.find("VmHWM:");
  EXPECT_NE(at, std::string::npos) << status;
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

// The bytes the process `pid` ("self" for this one) and the children it has waited for have read
// so far, as the kernel counts them.
uint64_t bytes_read_by(const std::string& pid) {
  const std::string io = read_text("/proc/" + pid + "/io");
  const size_t at = io.find("rchar: ");
  EXPECT_NE(at, std::string::npos) << io;
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// One project built again and again through `quor build` or through the service, with a generous
// time limit unless one is given.
class Route {
 public:
  virtual ~Route() = default;
  virtual fs::path project() const = 0;
  virtual Built build() = 0;
};

// The PATH of the builds: the system's tools and TeX.
const std::string kSystemPath = "/usr/bin:/bin";

class CommandLine : public Route {
 public:
  CommandLine(uint64_t timeout, const std::string& path) : timeout_(timeout), path_(path) {
    fs::create_directories(dir_.path / "data");
    fs::create_directories(dir_.path / "home");
    fs::create_directories(project());
  }
  fs::path project() const override { return dir_.path / "book"; }
  Built build() override {
    const fs::path answer = dir_.path / ("answer" + std::to_string(++runs_) + ".json");
    // A child's reads count as this process's once it is waited for.
    const uint64_t read_before = bytes_read_by("self");
    std::map<std::string, std::string> env = service_env(dir_.path);
    env["PATH"] = path_;
    std::vector<std::string> args = {"--timeout", std::to_string(timeout_)};
    // On a PATH of the test's own, the programs first on it are the ones the build runs, though a
    // built-in TeX sits beside quor.
    if (path_ != kSystemPath) args.insert(args.end(), {"--tex", "own"});
    pid_t child = start_quor_build(env, project(), args, answer);
    EXPECT_GT(child, 0);
    int status = 0;
    struct rusage usage {};
    ::wait4(child, &status, 0, &usage);
    const uint64_t read_after = bytes_read_by("self");
    json out = json::parse(read_text(answer));
    Built built{.ok = out.value("ok", false),
                .error = out.value("error", std::string()),
                .next = out.value("next", json()),
                .log = {},
                .read_bytes = read_after - read_before,
                .peak_kib = static_cast<uint64_t>(usage.ru_maxrss),
                .missing = out.value("missing", std::vector<std::string>()),
                .warnings = out.value("warnings", std::vector<std::string>())};
    if (out.contains("log")) built.log = read_text(out["log"].get<std::string>());
    return built;
  }

 private:
  TempDir dir_{"quor-bounds-cli-"};
  uint64_t timeout_;
  std::string path_;
  int runs_ = 0;
};

class Service : public Route {
 public:
  Service(uint64_t timeout, const std::string& path)
      : lib_({{"book", {{"main.tex", "placeholder"}}}}, path,
             json{{"timeoutSecs", timeout}}, with_built_font_map()) {}
  fs::path project() const override { return lib_.root("book"); }
  Built build() override {
    const std::string pid = std::to_string(lib_.server->pid());
    const uint64_t read_before = bytes_read_by(pid);
    const uint64_t peak_before = peak_kib_of(pid);
    json reply = lib_.build_and_wait("book");
    const uint64_t read_after = bytes_read_by(pid);
    const uint64_t peak_after = peak_kib_of(pid);
    auto log = lib_.get("/api/p/book/log/latest");
    Built built{.ok = reply.value("ok", false),
                .error = reply.value("error", std::string()),
                .next = nullptr,
                .log = log ? log->body : std::string(),
                .read_bytes = read_after - read_before,
                .peak_kib = peak_after - peak_before};
    for (const json& item : reply.value("missing", json::array())) {
      built.missing.push_back(item.value("file", std::string()));
    }
    for (const json& issue : reply.value("issues", json::array())) {
      if (issue.value("level", std::string()) == "warning") {
        built.warnings.push_back(issue.value("message", std::string()));
      }
    }
    return built;
  }

 private:
  BuildLibrary lib_;
};

constexpr uint64_t kGenerous = 1800;

// The two routes, each made with a time limit and the PATH of its builds.
std::vector<std::pair<std::string,
                      std::function<std::unique_ptr<Route>(uint64_t, const std::string&)>>>
routes() {
  return {{"quor build",
           [](uint64_t t, const std::string& path) {
             return std::make_unique<CommandLine>(t, path);
           }},
          {"service", [](uint64_t t, const std::string& path) {
             return std::make_unique<Service>(t, path);
           }}};
}

// A style that names three times as many files as a record keeps: the build succeeds, its record
// of what BibTeX read is marked incomplete, so the next build runs BibTeX again rather than trust
// a record that left files out.
TEST(BoundedBuilds, AStyleNamingThousandsOfFilesLeavesAnIncompleteRecord) {
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    naming_style_project(route->project(), route->project() / "named",
                         static_cast<int>(3 * quor::kMostToolReadNames));
    Built first = route->build();
    ASSERT_TRUE(first.ok) << first.error << first.log.substr(0, 4000);
    EXPECT_EQ(count_occurrences(first.log, "\n== bibtex\n"), 1u);
    Built second = route->build();
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(count_occurrences(second.log, "\n== bibtex\n"), 1u)
        << second.log.substr(0, 4000);
  }
}

// A 17 MiB database, recorded by its identity, edited in place with its size, inode and times
// kept: the next build runs BibTeX and shows the new title.
TEST(BoundedBuilds, ALargeDatabaseEditedWithItsTimesKeptIsSeen) {
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    large_database_project(route->project(), "TITLE-OLD-VALUE");
    Built first = route->build();
    ASSERT_TRUE(first.ok) << first.error << first.log;
    EXPECT_NE(first.log.find("\n== bibtex\n"), std::string::npos);
    rewrite_keeping_times(route->project() / "refs.bib", "TITLE-OLD-VALUE", "TITLE-NEW-VALUE");
    Built second = route->build();
    ASSERT_TRUE(second.ok) << second.error << second.log;
    EXPECT_EQ(count_occurrences(second.log, "\n== bibtex\n"), 1u) << second.log;
  }
}

// A book of 40 chapters whose folders are all links: its folders are made before the first pass,
// so the engine runs once per pass, no more.
TEST(BoundedBuilds, LinkedChapterFoldersCostNoRunsOfTheirOwn) {
  constexpr int kChapters = 40;
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    linked_chapters(route->project(), kChapters);
    Built first = route->build();
    ASSERT_TRUE(first.ok) << first.error << first.log;
    EXPECT_EQ(first.log.find("can't write on file"), std::string::npos);
    EXPECT_NE(first.log.find("(" + std::to_string(kChapters) + " pages"), std::string::npos);
    EXPECT_GE(passes_in(first.log), 1u);
    EXPECT_EQ(engine_runs_in(first.log), static_cast<int>(passes_in(first.log))) << first.log;
  }
}

// One folder more than a document may have: the build fails with the bound's message (and the
// command line suggests no same build again), and so does the same build again, though the
// folders the first one made are kept.
// So too when the first chapter is \include'd from a file that main.tex \inputs, which the scan
// lists last and TeX meets first, before it writes any .aux: the bound counts every folder the
// scan finds, wherever its \include stands. (That book used to build.)
TEST(BoundedBuilds, ABookWithMoreChapterFoldersThanTheBoundFailsWithItEveryTime) {
  constexpr int kChapters = quor::kMostAuxFolders + 1;
  for (auto& [name, make] : routes()) {
    for (bool first_in_input : {false, true}) {
      SCOPED_TRACE(name);
      SCOPED_TRACE(first_in_input ? "first chapter from an \\input file" : "all in main.tex");
      // Time enough for every folder made in one pass, not for one more run of the pass each.
      std::unique_ptr<Route> route = make(300, kSystemPath);
      linked_chapters(route->project(), kChapters);
      if (first_in_input) first_chapter_from_input(route->project());
      for (int build = 1; build <= 2; ++build) {
        SCOPED_TRACE(build);
        Built built = route->build();
        EXPECT_FALSE(built.ok);
        EXPECT_EQ(built.error, quor::aux_folders_full_message()) << built.log.substr(0, 2000);
        if (!built.next.is_null()) {
          EXPECT_EQ(built.next, json::array());
        }
        EXPECT_EQ(engine_runs_in(built.log), 1) << built.log.substr(0, 2000);
      }
    }
  }
}

// A book with as many chapter folders as the bound allows builds, and builds again.
TEST(BoundedBuilds, ABookWithAsManyChapterFoldersAsTheBoundBuildsEveryTime) {
  constexpr int kChapters = quor::kMostAuxFolders;
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    linked_chapters(route->project(), kChapters);
    for (int build = 1; build <= 2; ++build) {
      SCOPED_TRACE(build);
      Built built = route->build();
      EXPECT_TRUE(built.ok) << built.error << built.log.substr(0, 2000);
      EXPECT_NE(built.log.find("(" + std::to_string(kChapters) + " pages"), std::string::npos);
    }
  }
}

// A book of one chapter folder fewer than the bound that also \inputs, before its chapters, a
// file from each of three folders of their own: only the chapters' folders count, and it builds.
// (The folders of the \input files took three of the places, and the book failed with the bound.)
TEST(BoundedBuilds, InputFoldersTakeNoPlaceOfTheChapterBound) {
  constexpr int kChapters = quor::kMostAuxFolders - 1;
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    linked_chapters(route->project(), kChapters);
    inputs_from_linked_folders(route->project(), 3);
    Built built = route->build();
    EXPECT_TRUE(built.ok) << built.error << built.log.substr(0, 2000);
    EXPECT_NE(built.log.find("(" + std::to_string(kChapters) + " pages"), std::string::npos);
  }
}

// 10,000 of biblatex's notes of one file not found, then the note of a missing style: the style
// is still reported. (Only the first 1,000 notes were kept, all of the one file, and the style
// was found by neither route.)
TEST(BoundedBuilds, RepeatedNotesOfOneFileLeaveAMissingStyleReported) {
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    write_text(route->project() / "main.tex",
               "\\documentclass{article}\n\\usepackage{biblatex}\n\\makeatletter\n"
               "\\newcount\\quornotes\n"
               "\\loop\\blx@info@noline{... file 'repeated.lbx' not found}"
               "\\advance\\quornotes 1 \\ifnum\\quornotes<10000 \\repeat\n"
               "\\makeatother\n\\RequireBibliographyStyle{nosuchstyle}\n"
               "\\begin{document}\nText.\n\\end{document}\n");
    Built built = route->build();
    EXPECT_FALSE(built.ok);
    EXPECT_TRUE(std::any_of(built.missing.begin(), built.missing.end(),
                            [](const std::string& m) { return m.starts_with("nosuchstyle.bbx"); }))
        << json(built.missing).dump() << built.log.substr(0, 2000);
  }
}

// A TeX log longer than what the build may read: the build reads none of it, and its log ends
// with the line that says so, which is also the last of the command line's "warnings" (after the
// lines that list holds for the same build with a short log: BibTeX's error) and a warning among
// the service's issues. (The command line's list left it out.) The log is made long cheaply: a
// pdflatex that runs the system's and then, while the project holds "large-log", extends the log
// it wrote to 600 MiB, a sparse file of which nothing is written or read.
TEST(BoundedBuilds, ATexLogPastTheBudgetIsAWarningOfBothRoutes) {
  constexpr uint64_t kLargeLog = 600ULL << 20;
  TempDir bin("quor-bounds-bin-");
  write_text(bin.path / "pdflatex",
             "#!/bin/sh\n/usr/bin/pdflatex \"$@\"\nstatus=$?\n"
             "if [ -e large-log ]; then\n"
             "  for arg; do case \"$arg\" in -output-directory=*) out=\"${arg#*=}\";; esac; done\n"
             "  truncate -s " + std::to_string(kLargeLog) + " \"$out/main.log\"\nfi\n"
             "exit $status\n");
  fs::permissions(bin.path / "pdflatex", fs::perms(0755));
  const std::string message = quor::tex_log_too_long_message(kLargeLog);
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, bin.path.native() + ":" + kSystemPath);
    write_text(route->project() / "main.tex",
               "\\documentclass{article}\n\\begin{document}\nSee \\cite{k}.\n"
               "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n");
    // An entry given twice: BibTeX's error, the build goes on.
    const std::string entry = "@book{k, title={T}, year=2000}\n";
    write_text(route->project() / "refs.bib", entry + entry);
    Built plain = route->build();
    ASSERT_TRUE(plain.ok) << plain.error << plain.log.substr(0, 4000);
    EXPECT_EQ(plain.log.find(message), std::string::npos);
    if (name == "quor build") {
      ASSERT_FALSE(plain.warnings.empty()) << plain.log.substr(0, 4000);
    }
    // A changed database, so that BibTeX runs again and says the same.
    write_text(route->project() / "refs.bib", entry + entry + "\n");
    write_text(route->project() / "large-log", "");
    Built large = route->build();
    EXPECT_TRUE(large.ok) << large.error << large.log.substr(0, 4000);
    EXPECT_NE(large.log.find("\n" + message), std::string::npos) << large.log.substr(0, 4000);
    if (name == "quor build") {
      std::vector<std::string> expected = plain.warnings;
      expected.push_back(message);
      EXPECT_EQ(large.warnings, expected);
    } else {
      EXPECT_NE(std::find(large.warnings.begin(), large.warnings.end(), message),
                large.warnings.end())
          << json(large.warnings).dump();
    }
  }
}

// A document that makes its own \@input do nothing (TeX reads no aux file) and writes into its
// .aux `kNames` spellings ("/./", "/././", ...) of the absolute name of one large file, citing
// one entry so that BibTeX runs: the build reads that file never, under no spelling (neither do
// BibTeX, which takes only names ending in ".aux", nor TeX), so it reads less than the file's size
// more than the same build without those lines, and it builds. Before, every plan between passes
// read the file whole under each spelling.
TEST(BoundedBuilds, AbsoluteInputNamesInTheAuxAreNeverRead) {
  constexpr int kNames = 300;
  constexpr uint64_t kLargeFile = 64ULL << 20;
  TempDir elsewhere("quor-bounds-large-");
  const fs::path large = elsewhere.path / "large.otf";
  write_text(large, "");
  ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(kLargeFile)), 0);
  const std::string main = absolute_input_names::document(large.native(), kNames);
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    write_text(route->project() / "refs.bib", absolute_input_names::kDatabase);
    write_text(route->project() / "main.tex", absolute_input_names::document(large.native(), 0));
    Built plain = route->build();
    ASSERT_TRUE(plain.ok) << plain.error << plain.log.substr(0, 4000);
    write_text(route->project() / "main.tex", main);
    Built built = route->build();
    EXPECT_TRUE(built.ok) << built.error << built.log.substr(0, 4000);
    EXPECT_NE(built.log.find("\n== bibtex\n"), std::string::npos) << built.log.substr(0, 4000);
    EXPECT_LT(built.read_bytes, plain.read_bytes + kLargeFile)
        << plain.read_bytes << "\n" << built.log.substr(0, 4000);
  }
  // The driver itself: what it read between passes, counted.
  TempDir dir("quor-bounds-inprocess-");
  write_text(dir.path / "project" / "main.tex", main);
  write_text(dir.path / "project" / "refs.bib", absolute_input_names::kDatabase);
  fs::create_directories(dir.path / "out");
  const quor::BuildReadWork before = quor::build_read_work();
  quor::CompileResult result = quor::compile_passes(quor::PassesInput{
      .engine = "pdflatex",
      .project = dir.path / "project",
      .entry = "main.tex",
      .out = dir.path / "out",
      .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGenerous),
      .limits = {.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
  const quor::BuildReadWork after = quor::build_read_work();
  EXPECT_TRUE(result.ok) << result.log.substr(0, 4000);
  // Each pass reads the main aux file (some 40 KiB) and the tools' few small files, no more.
  EXPECT_LT(after.bytes - before.bytes, 4ULL << 20);
  EXPECT_LT(after.files - before.files, 64u);
  EXPECT_GE(after.refused - before.refused, static_cast<uint64_t>(kNames));
}

// A document that writes some 243 MB into its TeX log (\immediate\write-1, which the console
// never sees: 250,000 lines of 1,000 characters, which TeX breaks at 79) and then fails, or,
// with `spin`, first opens "written.tex" (TeX then says "(./written.tex" on its console at once),
// then writes that log and then never ends. The file is opened before the log is written, so
// that the console names it however long a busy machine takes over the log: the time limit may
// then find the log still being written, which is as much the case of a log left at the limit.
std::string large_log_document(bool spin) {
  return "\\documentclass{article}\n\\begin{document}\n" +
         std::string(spin ? "\\input{written}\n" : "") +
         "\\def\\a{aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaa}\\edef\\b{\\a\\a\\a\\a\\a\\a\\a\\a\\a\\a}\n"
         "\\newcount\\n\n"
         "\\loop\\immediate\\write-1{\\b}\\advance\\n 1 \\ifnum\\n<250000\\repeat\n" +
         std::string(spin ? "\\def\\spin{\\spin}\\spin\n" : "\\undefinedafterthelog\n") +
         "\\end{document}\n";
}

// The TeX log is read in pieces after the compile: a build's peak memory grows by at most 64 MiB
// for a log of some 243 MB (it grew by twice the log's size: the log read whole, then a copy).
TEST(BoundedBuilds, ALargeLogCostsLittleMemory) {
  constexpr uint64_t kMostGrowthKib = 64 * 1024;
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous, kSystemPath);
    write_text(route->project() / "main.tex",
               "\\documentclass{article}\\begin{document}\n\\undefinedafterthelog\n"
               "\\end{document}\n");
    Built plain = route->build();
    EXPECT_FALSE(plain.ok);
    write_text(route->project() / "main.tex", large_log_document(false));
    Built built = route->build();
    EXPECT_FALSE(built.ok);
    EXPECT_NE(built.log.find("undefinedafterthelog"), std::string::npos)
        << built.log.substr(0, 2000);
    ::testing::Test::RecordProperty(name + " peak KiB, plain and large log",
                                    std::to_string(plain.peak_kib) + " " +
                                        std::to_string(built.peak_kib));
    if (name == "service") {
      EXPECT_LE(built.peak_kib, kMostGrowthKib) << built.peak_kib;
    } else {
      EXPECT_LE(built.peak_kib, plain.peak_kib + kMostGrowthKib)
          << plain.peak_kib << " " << built.peak_kib;
    }
  }
}

// A log that the compile is still writing when its time runs out is not read after it: the
// build ends with its time limit, having read less of the log than 64 MiB (it read the whole log,
// 243 MB, after the limit). The limit is the shortest the service takes (10 s): TeX writes the
// log at some 50 MB/s, so even a machine three times slower has written well over 64 MiB of it
// by then; the spinning engine costs a core for the whole limit, twice.
TEST(BoundedBuilds, ALogLeftAtTheTimeLimitIsNotReadAfterIt) {
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(quor::kMinTimeoutSecs, kSystemPath);
    Built plain = route->build();  // the placeholder document
    write_text(route->project() / "written.tex", "");
    write_text(route->project() / "main.tex", large_log_document(true));
    Built built = route->build();
    EXPECT_FALSE(built.ok);
    EXPECT_NE(built.log.find("written.tex"), std::string::npos) << built.log.substr(0, 2000);
    EXPECT_NE(built.log.find("编译超时，已终止。"), std::string::npos) << built.log.substr(0, 2000);
    ::testing::Test::RecordProperty(name + " bytes read, plain and at the limit",
                                    std::to_string(plain.read_bytes) + " " +
                                        std::to_string(built.read_bytes));
    EXPECT_LT(built.read_bytes, plain.read_bytes + (64ULL << 20))
        << plain.read_bytes << " " << built.read_bytes;
  }
}

// Three such builds at once in one service: its peak memory stays under 200 MiB (it reached
// 1.4 GB).
TEST(BoundedBuilds, ThreeLargeLogsAtOnceStayUnder200MiB) {
  const std::vector<std::string> names = {"one", "two", "three"};
  std::vector<std::pair<std::string, ProjectFiles>> projects;
  for (const std::string& name : names) {
    projects.push_back({name, {{"main.tex", large_log_document(false)}}});
  }
  BuildLibrary lib(projects, "/usr/bin:/bin",
                   json{{"timeoutSecs", kGenerous}}, with_built_font_map());
  std::vector<std::thread> builds;
  for (const std::string& name : names) {
    builds.emplace_back([&lib, name] {
      json reply = lib.build_and_wait(name);
      EXPECT_FALSE(reply.value("ok", true)) << reply.dump();
    });
  }
  for (std::thread& build : builds) build.join();
  const uint64_t peak = peak_kib_of(std::to_string(lib.server->pid()));
  ::testing::Test::RecordProperty("service peak KiB", std::to_string(peak));
  EXPECT_LT(peak, 200u * 1024);
}

// A document that never ends: the log names the limit where it is set, the option for the
// command line and the setting for the service. Each limit is short (the engine spins for all of
// it): 3 s for `quor build --timeout`, the shortest the service's setting takes for the service.
TEST(BoundedBuilds, TheTimeoutMessageNamesTheLimitWhereItIsSet) {
  struct Case {
    std::string route;
    std::string_view text;
    std::string_view not_text;
  } cases[] = {{"quor build", quor::kTimeoutText, "timeoutSecs"},
               {"service", quor::kServiceTimeoutText, "--timeout"}};
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    const Case& c = name == cases[0].route ? cases[0] : cases[1];
    std::unique_ptr<Route> route = make(name == "service" ? quor::kMinTimeoutSecs : 3, kSystemPath);
    write_text(route->project() / "main.tex",
               "\\documentclass{article}\\begin{document}\n\\def\\spin{\\spin}\\spin\n"
               "\\end{document}\n");
    Built built = route->build();
    EXPECT_FALSE(built.ok);
    EXPECT_NE(built.log.find(c.text), std::string::npos) << built.log.substr(0, 2000);
    EXPECT_EQ(built.log.find(c.not_text), std::string::npos) << built.log.substr(0, 2000);
  }
}

}  // namespace
}  // namespace quor_test
