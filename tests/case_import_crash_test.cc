// A snapshot import killed at any point leaves the user tree described: quor-server with the
// built-in TeX is stopped by the preloaded library just before a chosen rename of an import of
// many packages (a record put in place, a file given its name) and killed there with SIGKILL;
// started again, before it serves, it has taken away whatever no record completed describes,
// and the same snapshot then imports whole.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server_fixture.h"
#include "snapshot_archive.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

constexpr int kPackages = 80;
constexpr int kFiles = 40;  // of each package

// kPackages packages zk01, zk02, ... of kFiles small files each, in a folder of their own.
std::string many_packages_snapshot() {
  std::vector<std::pair<std::string, PackageFiles>> packages;
  for (int p = 1; p <= kPackages; ++p) {
    char name[8];
    std::snprintf(name, sizeof name, "zk%02d", p);
    PackageFiles files;
    for (int f = 1; f <= kFiles; ++f) {
      char file[16];
      std::snprintf(file, sizeof file, "f%02d.sty", f);
      files.emplace_back(std::string("tex/latex/") + name + "/" + file,
                         std::string("% ") + name + " " + file + "\n");
    }
    packages.emplace_back(name, std::move(files));
  }
  return packages_snapshot(packages);
}

struct CrashService {
  // In memory where it can be: the imports sync every file they place, and a killed process
  // (not a lost disk) is what these tests are about.
  TempDir dir{"quor-import-crash-", memory_temp_parent()};
  fs::path data = dir.path / "data";
  fs::path program = install_with_builtin_tex(dir.path / "app");
  std::unique_ptr<ServerProcess> server;

  CrashService() {
    fs::create_directories(dir.path / "home");
    fs::create_directories(dir.path / "tmp");
    link_system_tools(dir.path / "bin");
  }

  // Starts the service; with `stop`, the preloaded library stops it before that rename.
  void start(const std::string& stop = "") {
    std::map<std::string, std::string> env{{"QUOR_HOME", data.string()},
                                           {"HOME", (dir.path / "home").string()},
                                           {"PATH", (dir.path / "bin").string()},
                                           {"TMPDIR", (dir.path / "tmp").string()}};
    if (!stop.empty()) {
      env["LD_PRELOAD"] = QUOR_TEST_KERNEL_WITHOUT_LIB;
      env["QUOR_TEST_STOP_RENAME"] = stop;
    }
    server.reset();
    server = std::make_unique<ServerProcess>(dir.path, env, program);
    ASSERT_TRUE(server->serving()) << server->stderr_text();
  }

  // The user tree: the folder "texmf" of the one release folder below data/texlive.
  fs::path user_tree() const {
    for (const auto& entry : fs::directory_iterator(data / "texlive")) {
      if (fs::is_directory(entry.path() / "texmf")) return entry.path() / "texmf";
    }
    return {};
  }
};

// The files of the tree, but for its own ls-R and database.
std::set<std::string> tree_files(const fs::path& tree) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    std::string rel = entry.path().lexically_relative(tree).generic_string();
    if (!entry.is_directory() && rel != "ls-R" && !rel.starts_with("tlpkg/")) files.insert(rel);
  }
  return files;
}

// The files that the records beside `tree` list, and whether every record is complete (an
// array, as a record in place is).
std::set<std::string> recorded_files(const fs::path& tree, bool& all_complete) {
  std::set<std::string> files;
  all_complete = true;
  fs::path folder = tree.parent_path() / "packages";
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;  // a write cut short, not a record
    json record = json::parse(read_text(entry.path()));
    all_complete = all_complete && record.is_array();
    const json& listed = record.is_array() ? record : record["files"];
    for (const json& file : listed) files.insert(file.get<std::string>());
  }
  return files;
}

// Starts an import of `snapshot` on `s`'s service, which the preloaded library stops before
// the rename `stop`, and kills the service there.
void kill_import_at(CrashService& s, const std::string& snapshot, const std::string& stop) {
  s.start(stop);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const int port = s.server->port();
  auto reply = std::async(std::launch::async, [&] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(900, 0);
    return client.Post("/api/case/snapshot/import", snapshot, "application/octet-stream");
  });
  // The stop, or the answer of an import that never came to that rename.
  bool stopped = false;
  ASSERT_TRUE(eventually([&] {
    int status = 0;
    stopped = waitpid(s.server->pid(), &status, WUNTRACED | WNOHANG) == s.server->pid() &&
              WIFSTOPPED(status);
    return stopped || reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  ASSERT_TRUE(stopped) << "the import ended before the rename";
  s.server->kill_now();
  reply.get();
}

// Killed before the first record is in place, before the last of the records written ahead,
// before the first file gets its name, before the second package's first file, before the
// second package's record is completed, and in the middle of the 41st package: after the
// restart every file of the tree is one a record names, no copy is left half-made, and the
// snapshot then imports whole.
TEST(CaseImportCrash, AKilledImportLeavesEveryFileDescribedAfterTheRestart) {
  const std::string snapshot = many_packages_snapshot();
  ASSERT_FALSE(snapshot.empty());
  const std::vector<std::string> stops = {"/packages/#1", "/packages/#80", ".sty#1",
                                          ".sty#41", "/packages/#82", ".sty#1615"};
  for (const std::string& stop : stops) {
    SCOPED_TRACE(stop);
    CrashService s;
    kill_import_at(s, snapshot, stop);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path tree = s.user_tree();
    ASSERT_FALSE(tree.empty());

    s.start();
    bool complete = false;
    const std::set<std::string> recorded = recorded_files(tree, complete);
    EXPECT_TRUE(complete);
    for (const std::string& file : tree_files(tree)) {
      EXPECT_TRUE(recorded.contains(file)) << file;
    }

    auto again = s.server->client().Post("/api/case/snapshot/import", snapshot,
                                         "application/octet-stream");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->status, 200) << again->body;
    json answer = json::parse(again->body);
    EXPECT_EQ(answer["packages"].size() + answer["skipped"].size(), size_t{kPackages});
    EXPECT_TRUE(answer["kept"].empty()) << answer["kept"];
    EXPECT_EQ(tree_files(tree).size(), size_t{kPackages * kFiles});
    EXPECT_EQ(recorded_files(tree, complete).size(), size_t{kPackages * kFiles});
    EXPECT_TRUE(complete);
  }
}

// Two packages of one snapshot list the same file, which the first copies. Killed before the
// first package's record is completed, neither package is in place, and the restart takes the
// shared file away with the rest. Killed after that, before the second package's record is
// completed, the first package is whole: the restart takes the second package's own file and
// its record away and keeps the shared file, which the completed record claims.
TEST(CaseImportCrash, TheRestartKeepsAFileThatACompletedRecordShares) {
  const std::string shared = "tex/latex/zsshared/zsshared.sty";
  const std::string first = "tex/latex/zsa/zsa.sty";
  const std::string second = "tex/latex/zsb/zsb.sty";
  const std::string snapshot = packages_snapshot(
      {{"zsa", {{first, "% zsa\n"}, {shared, "% shared\n"}}},
       {"zsb", {{second, "% zsb\n"}, {shared, "% shared\n"}}}});
  ASSERT_FALSE(snapshot.empty());
  struct Case {
    const char* stop;  // the renames into packages/: both records ahead, then zsa's, then zsb's
    bool first_complete;
  };
  const Case cases[] = {{"/packages/#3", false}, {"/packages/#4", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop);
    CrashService s;
    kill_import_at(s, snapshot, c.stop);
    ASSERT_FALSE(HasFatalFailure());
    const fs::path tree = s.user_tree();
    ASSERT_FALSE(tree.empty());
    const fs::path records = tree.parent_path() / "packages";
    // What the import had placed when it was killed.
    ASSERT_TRUE(fs::exists(tree / shared));
    ASSERT_EQ(fs::exists(tree / second), c.first_complete);

    s.start();
    EXPECT_EQ(fs::exists(tree / shared), c.first_complete);
    EXPECT_EQ(fs::exists(tree / first), c.first_complete);
    EXPECT_FALSE(fs::exists(tree / second));
    EXPECT_EQ(fs::exists(records / "zsa.json"), c.first_complete);
    EXPECT_FALSE(fs::exists(records / "zsb.json"));
    bool complete = false;
    const std::set<std::string> recorded = recorded_files(tree, complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(recorded.contains(shared), c.first_complete);
  }
}

}  // namespace
}  // namespace quor_test
