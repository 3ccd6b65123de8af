// What a build costs is bounded by what it must do, whatever the project prints or holds, and
// every edit of what it read is seen: real pdflatex and bibtex through `quor build` and through
// the service, on projects that a hostile or merely large document would bring.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../tests/fixtures/absolute_input_names.h"
#include "bounded_builds.h"
#include "build_fixture.h"
#include "compile/bibtools.h"
#include "compile/build_reads.h"
#include "compile/compile.h"
#include "compile/driver.h"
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
};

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

class CommandLine : public Route {
 public:
  explicit CommandLine(uint64_t timeout) : timeout_(timeout) {
    fs::create_directories(dir_.path / "data");
    fs::create_directories(dir_.path / "home");
    fs::create_directories(project());
  }
  fs::path project() const override { return dir_.path / "book"; }
  Built build() override {
    const fs::path answer = dir_.path / ("answer" + std::to_string(++runs_) + ".json");
    // A child's reads count as this process's once it is waited for.
    const uint64_t read_before = bytes_read_by("self");
    pid_t child = start_quor_build(service_env(dir_.path), project(),
                                   {"--timeout", std::to_string(timeout_)}, answer);
    EXPECT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    const uint64_t read_after = bytes_read_by("self");
    json out = json::parse(read_text(answer));
    Built built{.ok = out.value("ok", false),
                .error = out.value("error", std::string()),
                .next = out.value("next", json()),
                .log = {},
                .read_bytes = read_after - read_before};
    if (out.contains("log")) built.log = read_text(out["log"].get<std::string>());
    return built;
  }

 private:
  TempDir dir_{"quor-bounds-cli-"};
  uint64_t timeout_;
  int runs_ = 0;
};

class Service : public Route {
 public:
  explicit Service(uint64_t timeout)
      : lib_({{"book", {{"main.tex", "placeholder"}}}}, "/usr/bin:/bin",
             json{{"timeoutSecs", timeout}}) {}
  fs::path project() const override { return lib_.root("book"); }
  Built build() override {
    const std::string pid = std::to_string(lib_.server->pid());
    const uint64_t read_before = bytes_read_by(pid);
    json reply = lib_.build_and_wait("book");
    const uint64_t read_after = bytes_read_by(pid);
    auto log = lib_.get("/api/p/book/log/latest");
    return Built{.ok = reply.value("ok", false),
                 .error = reply.value("error", std::string()),
                 .next = nullptr,
                 .log = log ? log->body : std::string(),
                 .read_bytes = read_after - read_before};
  }

 private:
  BuildLibrary lib_;
};

constexpr uint64_t kGenerous = 1800;

std::vector<std::pair<std::string, std::function<std::unique_ptr<Route>(uint64_t)>>> routes() {
  return {{"quor build", [](uint64_t t) { return std::make_unique<CommandLine>(t); }},
          {"service", [](uint64_t t) { return std::make_unique<Service>(t); }}};
}

// A style that names three times as many files as a record keeps: the build succeeds, its record
// of what BibTeX read is marked incomplete, so the next build runs BibTeX again rather than trust
// a record that left files out.
TEST(BoundedBuilds, AStyleNamingThousandsOfFilesLeavesAnIncompleteRecord) {
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous);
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
    std::unique_ptr<Route> route = make(kGenerous);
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
    std::unique_ptr<Route> route = make(kGenerous);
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
TEST(BoundedBuilds, ABookWithMoreChapterFoldersThanTheBoundFailsWithItEveryTime) {
  constexpr int kChapters = quor::kMostAuxFolders + 1;
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    // Time enough for every folder made in one pass, not for one more run of the pass each.
    std::unique_ptr<Route> route = make(300);
    linked_chapters(route->project(), kChapters);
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

// A book with as many chapter folders as the bound allows builds, and builds again.
TEST(BoundedBuilds, ABookWithAsManyChapterFoldersAsTheBoundBuildsEveryTime) {
  constexpr int kChapters = quor::kMostAuxFolders;
  for (auto& [name, make] : routes()) {
    SCOPED_TRACE(name);
    std::unique_ptr<Route> route = make(kGenerous);
    linked_chapters(route->project(), kChapters);
    for (int build = 1; build <= 2; ++build) {
      SCOPED_TRACE(build);
      Built built = route->build();
      EXPECT_TRUE(built.ok) << built.error << built.log.substr(0, 2000);
      EXPECT_NE(built.log.find("(" + std::to_string(kChapters) + " pages"), std::string::npos);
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
    std::unique_ptr<Route> route = make(kGenerous);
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

// A document that never ends: the log names the limit where it is set, the option for the
// command line and the setting for the service.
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
    std::unique_ptr<Route> route = make(10);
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
