// Who owns a file of the user tree once packages are installed directly from their containers
// and removed again: a package never claims, and its removal never deletes, a file that another
// package's record names; and a direct install that was killed in the middle of its copy leaves
// nothing behind once the package is installed again and removed; a record left unfinished is
// settled only while every owner's list can be read; and only a regular file at a package's
// record path is taken for its record. The service runs in this process with its own user tree,
// installing from the local test repository on 127.0.0.1.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/runner.h"
#include "core/toolenv.h"
#include "inprocess_service.h"
#include "test_support.h"
#include "texlive/container.h"
#include "texlive/install.h"
#include "texlive/snapshot_place.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

using nlohmann::json;

// Started again as a child of the interrupted-copy test, this program copies a package's
// unpacked tree into the user tree as a direct install does, and is killed by the file-size
// limit the test set while it writes the first file larger than that limit.
// With QUOR_TEST_COPY_PACKAGE it places the tree as that package, record and all, as a direct
// install of this version does; without, it only copies, as an older version did.
[[maybe_unused]] const bool kCopyingChild = [] {
  const char* from = std::getenv("QUOR_TEST_COPY_FROM");
  const char* to = std::getenv("QUOR_TEST_COPY_TO");
  if (from == nullptr || to == nullptr) return false;
  if (const char* package = std::getenv("QUOR_TEST_COPY_PACKAGE")) {
    uint64_t copied = 0;
    _exit(quor::place_package_files(package, from, to, copied) ? 2 : 0);
  }
  quor::TreeCopy copy;
  std::error_code error = quor::copy_texmf_tree(from, from, to, copy);
  _exit(error ? 2 : 0);
}();

struct Service {
  TempDir dir{"quor-records-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  ManagedTexLayout tex{dir.path, repository};
  fs::path data = dir.path / "data";
  int port = 0;

  Service() {
    // LuaTeX's caches are not these tests' subject: filled once, read as Debian's shared ones.
    tex.luatex_cache = filled_luatex_cache(repository);
    quor::set_tool_env(tex.tool_env(true));
    fs::create_directories(data / "case");
    // The packages as a failed compile queues them; an install takes queued packages only.
    write_text(data / "case" / "queue.json",
               R"({"packages":{"physics":["p"],"zzbulk":["p"],"zzlink":["p"]},)"
               R"("files":{},"updated":0})");
    setenv("QUOR_HOME", data.c_str(), 1);
    setenv("HOME", dir.path.c_str(), 1);
    port = start_service_in_process();
  }

  // One install request for `package` from the repository served at `url`: the report.
  json install(const std::string& url, const std::string& package) const {
    write_text(data / "settings.json", json{{"mirror", "custom"}, {"customMirror", url}}.dump());
    auto res = post_json(port, "/api/case/install", {{"packages", {package}}});
    if (!res || res->status != 200) {
      throw std::runtime_error("install failed: " + (res ? res->body : std::string("no reply")));
    }
    return json::parse(res->body);
  }
  // A removal request: its status and body.
  std::pair<int, std::string> remove(const std::vector<std::string>& packages) const {
    auto res = post_json(port, "/api/case/packages/remove", {{"packages", packages}});
    if (!res) throw std::runtime_error("no reply to the removal");
    return {res->status, res->body};
  }
  fs::path record(const std::string& package) const {
    return tex.home.parent_path() / "packages" / (package + ".json");
  }
  // The regular files of the user tree (relative paths), its file database aside.
  // The files of the user tree that packages bring: the tree's own database (tlpkg/, made by the
  // first install of a fresh tree) and ls-R are left out.
  std::set<std::string> tree_files() const {
    std::set<std::string> files;
    if (!fs::exists(tex.home)) return files;
    for (const auto& entry : fs::recursive_directory_iterator(tex.home)) {
      std::string rel = entry.path().lexically_relative(tex.home).generic_string();
      if (!entry.is_directory() && rel != "ls-R" && !rel.starts_with("tlpkg/")) files.insert(rel);
    }
    return files;
  }
};

Service& service() { return lasting_service<Service>(); }

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LeaveAfterTests);

// A not-relocatable package `name` of `count` files <name>0000.sty, ..., the one numbered `large`
// over the copying child's file-size limit, added to a copy of the test repository; its container
// unpacked below the test folder. The unpacked tree's texmf-dist.
fs::path unpacked_sized_package(const Service& s, const std::string& name, int count, int large) {
  fs::path files = s.dir.path / (name + "-files");
  fs::create_directories(files);
  for (int i = 0; i < count; ++i) {
    char file[64];
    std::snprintf(file, sizeof file, "%s%04d.sty", name.c_str(), i);
    write_text(files / file, i == large ? std::string(64 << 10, '%') + "\n"
                                        : "% file " + std::to_string(i) + "\n");
  }
  fs::path tlnet = s.dir.path / (name + "-tlnet");
  std::string command = std::string(QUOR_SOURCE_DIR) + "/tests/texlive-repo/add-package " +
                        "--not-relocatable '" + (s.repository / "tlnet").string() + "' '" +
                        tlnet.string() + "' " + name + " '" + files.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  fs::path unpacked = s.dir.path / (name + "-unpacked");
  fs::create_directories(unpacked);
  quor::Command tar{.program = "tar",
                    .args = {"-xf", (tlnet / "archive" / (name + ".tar.xz")).string(), "-C",
                             unpacked.string()}};
  auto out = quor::run_limited(tar, std::chrono::steady_clock::now() + std::chrono::minutes(2));
  if (!out || !out->success) throw std::runtime_error("tar could not unpack " + name);
  return unpacked / "texmf-dist";
}

// The copying child's wait status: `tree` copied into `user_tree` (placed as `package` when one
// is named) by this program started again with a file-size limit of 32 KiB.
int status_of_limited_copy(const fs::path& tree, const fs::path& user_tree, const char* package) {
  pid_t child = fork();
  if (child == 0) {
    rlimit size{32 << 10, 32 << 10};
    rlimit core{0, 0};
    setrlimit(RLIMIT_FSIZE, &size);
    setrlimit(RLIMIT_CORE, &core);
    setenv("QUOR_TEST_COPY_FROM", tree.c_str(), 1);
    setenv("QUOR_TEST_COPY_TO", user_tree.c_str(), 1);
    if (package != nullptr) setenv("QUOR_TEST_COPY_PACKAGE", package, 1);
    execl("/proc/self/exe", "copying-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return status;
}

const char* const kPhysics = "tex/latex/physics/physics.sty";

// A package from an imported snapshot (zzown) owns physics.sty when physics is installed
// directly: physics overwrites the file but does not claim it, and removing physics leaves it.
// Records that both name a file (as installs wrote them before this rule held) keep it while
// either is in place: removing one package leaves it; removing both, in one request or one after
// the other, deletes it.
TEST(CaseRecords, AFileNamedByAnotherRecordIsNeitherClaimedNorDeleted) {
  Service& s = service();
  fs::remove_all(s.tex.home / "tex" / "latex" / "physics");
  write_text(s.tex.home / kPhysics, "% zzown's physics.sty\n");
  ASSERT_FALSE(quor::write_package_record(s.tex.home, "zzown", {kPhysics}));
  {
    RepoServer server(QUOR_SOURCE_DIR, s.repository / "tlnet");
    json report = s.install(server.url(), "physics");
    ASSERT_EQ(report["ok"], true) << report;
  }
  EXPECT_NE(read_text(s.tex.home / kPhysics), "% zzown's physics.sty\n");  // the copy ran
  EXPECT_EQ(read_text(s.record("physics")), "[]");
  auto [status, body] = s.remove({"physics"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_TRUE(fs::exists(s.tex.home / kPhysics));
  EXPECT_FALSE(fs::exists(s.record("physics")));

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> removals;  // requests, in order
  };
  const Case cases[] = {
      {"the other package first", {{"physics"}, {"zzown"}}},
      {"the owner first", {{"zzown"}, {"physics"}}},
      {"both in one request", {{"physics", "zzown"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(s.tex.home / kPhysics, "% physics.sty\n");
    ASSERT_FALSE(quor::write_package_record(s.tex.home, "zzown", {kPhysics}));
    ASSERT_FALSE(quor::write_package_record(s.tex.home, "physics", {kPhysics}));
    for (size_t i = 0; i < c.removals.size(); ++i) {
      auto [status, body] = s.remove(c.removals[i]);
      ASSERT_EQ(status, 200) << body;
      EXPECT_EQ(fs::exists(s.tex.home / kPhysics), i + 1 < c.removals.size()) << i;
    }
    EXPECT_FALSE(fs::exists(s.record("physics")));
    EXPECT_FALSE(fs::exists(s.record("zzown")));
    EXPECT_FALSE(fs::exists(s.tex.home / "tex" / "latex" / "physics"));
  }
}

// A removal deletes files only: a record path that names a folder, in any spelling an earlier
// version may have written, is passed over, and the files of the folder that the package does not
// own stay. A file that the tree's database lists for a package tlmgr installed stays too when a
// package whose record also names it is removed.
TEST(CaseRecords, ARemovalDeletesNoFolderAndNoFileOfTheDatabase) {
  Service& s = service();
  const std::string owned = "tex/latex/own/own.sty";
  const std::string extra = "tex/latex/own/extra.sty";
  for (const char* spelling : {"tex/latex/own/", "tex/latex/own/.", "./tex/latex/own",
                               "tex/latex/own"}) {
    SCOPED_TRACE(spelling);
    write_text(s.tex.home / owned, "% own.sty\n");
    write_text(s.tex.home / extra, "% extra.sty\n");
    ASSERT_FALSE(quor::write_package_record(s.tex.home, "owner", {owned}));
    ASSERT_FALSE(quor::write_package_record(s.tex.home, "folderpk", {spelling, extra}));
    auto [status, body] = s.remove({"folderpk"});
    EXPECT_EQ(status, 200) << body;
    EXPECT_FALSE(fs::exists(s.record("folderpk")));
    EXPECT_FALSE(fs::exists(s.tex.home / extra));
    EXPECT_EQ(read_text(s.tex.home / owned), "% own.sty\n");
  }
  auto [status, body] = s.remove({"owner"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_FALSE(fs::exists(s.tex.home / "tex/latex/own"));

  // ytableau installed by tlmgr in user mode: the tree's database lists its file.
  if (!fs::exists(s.tex.home / "tlpkg" / "texlive.tlpdb")) s.tex.init_user_tree();
  quor::Command tlmgr = quor::tool_command("tlmgr");
  tlmgr.args = {"--usermode", "--repository", (s.repository / "tlnet").string(), "install",
                "ytableau"};
  auto installed = quor::run_limited(tlmgr, std::chrono::steady_clock::now() + std::chrono::minutes(5));
  ASSERT_TRUE(installed && installed->success) << (installed ? installed->output : "");
  const std::string sty = "tex/latex/ytableau/ytableau.sty";
  const std::string content = read_text(s.tex.home / sty);
  ASSERT_FALSE(content.empty());
  ASSERT_NE(read_text(s.tex.home / "tlpkg" / "texlive.tlpdb").find("\n " + sty + "\n"),
            std::string::npos);
  ASSERT_FALSE(quor::write_package_record(s.tex.home, "snappk", {sty}));
  std::tie(status, body) = s.remove({"snappk"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_FALSE(fs::exists(s.record("snappk")));
  EXPECT_EQ(read_text(s.tex.home / sty), content);
  // tlmgr's own removal takes it.
  std::tie(status, body) = s.remove({"ytableau"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_FALSE(fs::exists(s.tex.home / sty));
}

// Runs tlmgr in user mode on the service's user tree; whether it succeeded.
::testing::AssertionResult user_tlmgr(const std::vector<std::string>& args) {
  quor::Command tlmgr = quor::tool_command("tlmgr");
  tlmgr.args = {"--usermode"};
  tlmgr.args.insert(tlmgr.args.end(), args.begin(), args.end());
  auto run = quor::run_limited(tlmgr, std::chrono::steady_clock::now() + std::chrono::minutes(5));
  if (run && run->success) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << (run ? run->output : "tlmgr did not start");
}

// The ways the tree's database `database`, whose readable text is `written`, can exist and not
// be read whole: a byte that is not UTF-8, a size over the bound (a sparse file), a folder in its
// place. `spoil` puts one in place of what stands there.
struct SpoiledDatabase {
  const char* what;
  std::function<void()> spoil;
};
std::vector<SpoiledDatabase> spoiled_databases(const fs::path& database,
                                               const std::string& written) {
  return {
      {"not UTF-8",
       [=] {
         std::string text = written;
         text.insert(text.find("\nshortdesc ") + 11, "\xff");
         fs::remove_all(database);
         write_text(database, text);
       }},
      {"over the bound",
       [=] {
         fs::remove_all(database);
         write_text(database, written);
         fs::resize_file(database, (std::uintmax_t{256} << 20) + 1);
       }},
      {"a folder",
       [=] {
         fs::remove_all(database);
         fs::create_directories(database);
       }},
  };
}

// zzdoc, installed by tlmgr in user mode with its documentation, has its run file and its
// documentation file listed in the tree's database. A record package that names them too
// leaves both when it is removed. While the database exists but cannot be read whole (a byte
// that is not UTF-8, a size over the bound, a folder in its place), a removal deletes nothing
// and answers an error that names the database.
TEST(CaseRecords, ARemovalKeepsEveryFileTheDatabaseListsAndNeedsAReadableDatabase) {
  Service& s = service();
  fs::path files = s.dir.path / "zzdoc-files";
  write_text(files / "run" / "zzdoc.sty", "% zzdoc.sty\n");
  write_text(files / "README.md", "zzdoc\n");
  fs::path tlnet = s.dir.path / "zzdoc-tlnet";
  std::string command = std::string(QUOR_SOURCE_DIR) + "/tests/texlive-repo/add-package --doc '" +
                        (files / "README.md").string() + "' '" + (s.repository / "tlnet").string() +
                        "' '" + tlnet.string() + "' zzdoc '" + (files / "run").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  if (!fs::exists(s.tex.home / "tlpkg" / "texlive.tlpdb")) s.tex.init_user_tree();
  // tlmgr saves the option beside the package objects, in a folder that a removal of the last
  // package took away.
  fs::create_directories(s.tex.home / "tlpkg" / "tlpobj");
  ASSERT_TRUE(user_tlmgr({"option", "docfiles", "1"}));
  ASSERT_TRUE(user_tlmgr({"--repository", tlnet.string(), "install", "zzdoc"}));
  const fs::path database = s.tex.home / "tlpkg" / "texlive.tlpdb";
  const std::string written = read_text(database);
  const std::string run = "tex/latex/zzdoc/zzdoc.sty";
  const std::string doc = "doc/latex/zzdoc/README.md";
  ASSERT_NE(written.find("docfiles size=1\n " + doc + "\n"), std::string::npos) << written;
  const std::string own = "tex/latex/snappk/own.sty";

  write_text(s.tex.home / own, "% own\n");
  ASSERT_FALSE(quor::write_package_record(s.tex.home, "snappk", {doc, run, own}));
  auto [status, body] = s.remove({"snappk"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_FALSE(fs::exists(s.record("snappk")));
  EXPECT_FALSE(fs::exists(s.tex.home / own));
  EXPECT_EQ(read_text(s.tex.home / doc), "zzdoc\n");
  EXPECT_EQ(read_text(s.tex.home / run), "% zzdoc.sty\n");

  for (const SpoiledDatabase& c : spoiled_databases(database, written)) {
    SCOPED_TRACE(c.what);
    write_text(s.tex.home / own, "% own\n");
    ASSERT_FALSE(quor::write_package_record(s.tex.home, "snappk", {doc, run, own}));
    c.spoil();
    std::tie(status, body) = s.remove({"snappk"});
    EXPECT_EQ(status, 400) << body;
    EXPECT_NE(body.find("texlive.tlpdb"), std::string::npos) << body;
    EXPECT_TRUE(fs::exists(s.record("snappk")));
    EXPECT_TRUE(fs::exists(s.tex.home / own));
    EXPECT_TRUE(fs::exists(s.tex.home / doc));
    EXPECT_TRUE(fs::exists(s.tex.home / run));
    fs::remove_all(database);
    write_text(database, written);
  }
  std::tie(status, body) = s.remove({"snappk", "zzdoc"});
  ASSERT_EQ(status, 200) << body;
  for (const std::string& gone : {own, doc, run}) EXPECT_FALSE(fs::exists(s.tex.home / gone)) << gone;
}

// A record left unfinished names its own file and a file of ytableau, which tlmgr installed in
// user mode and the tree's database lists. While the database exists but cannot be read whole,
// the settling at start deletes nothing and keeps the record for a later start; once it can be
// read, the settling takes the record's own file and the record away and leaves ytableau's.
TEST(CaseRecords, SettlingAnUnfinishedRecordWaitsForAReadableDatabase) {
  Service& s = service();
  if (!fs::exists(s.tex.home / "tlpkg" / "texlive.tlpdb")) s.tex.init_user_tree();
  ASSERT_TRUE(
      user_tlmgr({"--repository", (s.repository / "tlnet").string(), "install", "ytableau"}));
  const fs::path database = s.tex.home / "tlpkg" / "texlive.tlpdb";
  const std::string written = read_text(database);
  const std::string listed = "tex/latex/ytableau/ytableau.sty";
  ASSERT_NE(written.find("\n " + listed + "\n"), std::string::npos) << written;
  const std::string content = read_text(s.tex.home / listed);
  const std::string own = "tex/latex/cutpk/own.sty";
  write_text(s.tex.home / own, "% own\n");
  ASSERT_FALSE(quor::write_pending_package_record(s.tex.home, "cutpk", {listed, own}));

  for (const SpoiledDatabase& c : spoiled_databases(database, written)) {
    SCOPED_TRACE(c.what);
    c.spoil();
    quor::settle_unfinished_imports();  // as the service's start does
    EXPECT_TRUE(fs::exists(s.tex.home / own));
    EXPECT_EQ(read_text(s.tex.home / listed), content);
    std::optional<quor::PackageRecord> record =
        quor::read_package_record_state(s.tex.home, "cutpk");
    EXPECT_TRUE(record && !record->complete);
    fs::remove_all(database);
    write_text(database, written);
  }
  quor::settle_unfinished_imports();
  EXPECT_FALSE(fs::exists(s.record("cutpk")));
  EXPECT_FALSE(fs::exists(s.tex.home / own));
  EXPECT_EQ(read_text(s.tex.home / listed), content);
  auto [status, body] = s.remove({"ytableau"});
  ASSERT_EQ(status, 200) << body;
}

// A direct install of zzlink, a not-relocatable package, where its record belongs holds a link
// (to a file elsewhere, to a folder elsewhere) or a folder: the install fails naming that path,
// places nothing, and what stands there and what a link names stay as they were.
TEST(CaseRecords, ADirectInstallLeavesALinkOrFolderAtItsRecordPathAlone) {
  Service& s = service();
  const fs::path files = s.dir.path / "zzlink-files";
  write_text(files / "zzlink.sty", "% zzlink.sty\n");
  const fs::path tlnet = s.dir.path / "zzlink-tlnet";
  const std::string command = std::string(QUOR_SOURCE_DIR) +
                              "/tests/texlive-repo/add-package --not-relocatable '" +
                              (s.repository / "tlnet").string() + "' '" + tlnet.string() +
                              "' zzlink '" + files.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const fs::path elsewhere = s.dir.path / "zzlink-elsewhere";
  write_text(elsewhere / "record.json", "[]");
  write_text(elsewhere / "folder" / "zzlink.json", "[]");
  const std::map<std::string, std::string> outside = folder_bytes(elsewhere);
  const fs::path record = s.record("zzlink");
  fs::create_directories(record.parent_path());

  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to a file", [&] { fs::create_symlink(elsewhere / "record.json", record); }},
      {"a link to a folder", [&] { fs::create_directory_symlink(elsewhere / "folder", record); }},
      {"a folder", [&] { write_text(record / "zzlink.json", "[]"); }},
  };
  RepoServer server(QUOR_SOURCE_DIR, tlnet);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    const std::map<std::string, std::string> planted = folder_bytes(record.parent_path());
    json report = s.install(server.url(), "zzlink");
    EXPECT_EQ(report["ok"], false) << report;
    EXPECT_NE(report["log"].get<std::string>().find(record.string()), std::string::npos) << report;
    EXPECT_EQ(folder_bytes(record.parent_path()), planted);
    EXPECT_EQ(folder_bytes(elsewhere), outside);
    EXPECT_FALSE(fs::exists(s.tex.home / "tex" / "latex" / "zzlink"));
    fs::remove_all(record);
  }
}

// A record that names the tree's own bookkeeping (its database, ls-R), as one written by hand or
// by an older version may: the removal deletes the files an import would place and leaves those.
TEST(CaseRecords, ARemovalNeverDeletesTheTreesBookkeeping) {
  Service& s = service();
  if (!fs::exists(s.tex.home / "tlpkg" / "texlive.tlpdb")) s.tex.init_user_tree();
  if (!fs::exists(s.tex.home / "ls-R")) write_text(s.tex.home / "ls-R", "% ls-R\n");
  const std::string database = read_text(s.tex.home / "tlpkg" / "texlive.tlpdb");
  const std::string ls_r = read_text(s.tex.home / "ls-R");
  const std::string own = "tex/latex/bookpk/own.sty";
  write_text(s.tex.home / own, "% own\n");
  ASSERT_FALSE(quor::write_package_record(s.tex.home, "bookpk",
                                          {"tlpkg/texlive.tlpdb", "ls-R", own}));
  auto [status, body] = s.remove({"bookpk"});
  ASSERT_EQ(status, 200) << body;
  EXPECT_FALSE(fs::exists(s.record("bookpk")));
  EXPECT_FALSE(fs::exists(s.tex.home / own));
  EXPECT_EQ(read_text(s.tex.home / "tlpkg" / "texlive.tlpdb"), database);
  EXPECT_TRUE(fs::exists(s.tex.home / "ls-R"));
}

// A direct install of a package of 6,000 files is killed while it copies the sixteenth file.
// Installed again, the package owns every file of its folder, the one cut short included, and
// its removal leaves the user tree as it was before.
TEST(CaseRecords, AnInstallKilledMidCopyLeavesNothingAfterReinstallAndRemoval) {
  Service& s = service();
  constexpr int kFiles = 6000;
  constexpr int kKilledAt = 15;  // files copied before the one that is cut short
  fs::path tlnet = s.dir.path / "zzbulk-tlnet";
  // The killed install: the container unpacked and copied by a child whose file-size limit
  // stops it in the middle of the large file.
  const fs::path tree = unpacked_sized_package(s, "zzbulk", kFiles, kKilledAt);
  const std::set<std::string> before = s.tree_files();
  int status = status_of_limited_copy(tree, s.tex.home, nullptr);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  fs::path folder = s.tex.home / "tex" / "latex" / "zzbulk";
  size_t complete = 0;
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    ++entries;
    complete += entry.path().filename().native().starts_with("zzbulk");
  }
  ASSERT_EQ(complete, static_cast<size_t>(kKilledAt));
  ASSERT_EQ(entries, complete + 1);  // and the file cut short
  ASSERT_FALSE(fs::exists(s.record("zzbulk")));

  RepoServer server(QUOR_SOURCE_DIR, tlnet);
  json report = s.install(server.url(), "zzbulk");
  ASSERT_EQ(report["ok"], true) << report;
  std::optional<std::vector<std::string>> recorded = quor::read_package_record(s.tex.home, "zzbulk");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->size(), static_cast<size_t>(kFiles));
  size_t now = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++now;
  }
  EXPECT_EQ(now, static_cast<size_t>(kFiles));  // nothing but the package's files

  auto [removed, body] = s.remove({"zzbulk"});
  ASSERT_EQ(removed, 200) << body;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(s.tree_files(), before);
  EXPECT_FALSE(fs::exists(s.record("zzbulk")));
}

// A direct install whose copy stops in the middle: its record went in first, naming what the
// copy may make its own. Killed there, every file it left is one that record names, and the next
// start's settling takes them and the record away; failing there in the service, the copy takes
// what it made away itself. Either way the user tree is as it was before.
TEST(CaseRecords, AnInstallStoppedMidCopyLeavesOnlyDescribedFiles) {
  Service& s = service();
  constexpr int kFiles = 40;
  constexpr int kStoppedAt = 15;  // files copied before the one that stops the copy
  auto name_of = [](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "zzhalf%04d.sty", i);
    return std::string(name);
  };
  const fs::path tree = unpacked_sized_package(s, "zzhalf", kFiles, kStoppedAt);
  const fs::path folder = s.tex.home / "tex" / "latex" / "zzhalf";
  const std::set<std::string> before = s.tree_files();

  {
    SCOPED_TRACE("killed by its file-size limit, then settled");
    int status = status_of_limited_copy(tree, s.tex.home, "zzhalf");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    ASSERT_TRUE(fs::exists(folder / name_of(kStoppedAt - 1)));
    std::optional<quor::PackageRecord> record = quor::read_package_record_state(s.tex.home, "zzhalf");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->complete);
    const std::set<std::string> named(record->files.begin(), record->files.end());
    for (const std::string& file : s.tree_files()) {
      // The file cut short is still under its temporary name beside its own.
      if (before.contains(file) || fs::path(file).filename().native().starts_with(".quor-copy-")) {
        continue;
      }
      EXPECT_TRUE(named.contains(file)) << file;
    }
    quor::settle_unfinished_imports(s.tex.home);
    EXPECT_EQ(s.tree_files(), before);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(s.record("zzhalf")));
  }
  {
    SCOPED_TRACE("failing in the service at a file it cannot replace");
    const fs::path locked = folder / name_of(kStoppedAt);
    write_text(locked, "% in the way\n");
    if (!set_immutable(locked, true)) {
      const int error = errno;
      fs::remove_all(folder);
      // Setting the attribute takes CAP_LINUX_IMMUTABLE and a file system that keeps it.
      if (error == EPERM || error == EACCES || error == ENOTTY || error == EOPNOTSUPP) {
        GTEST_SKIP() << "no file can be made immutable here (" << std::strerror(error)
                     << "), so no copy can be stopped at one";
      }
      FAIL() << "making " << locked << " immutable failed: " << std::strerror(error);
    }
    uint64_t copied = 0;
    std::optional<std::string> failed = quor::place_package_files("zzhalf", tree, s.tex.home, copied);
    EXPECT_TRUE(set_immutable(locked, false));
    ASSERT_TRUE(failed);
    EXPECT_EQ(copied, static_cast<uint64_t>(kStoppedAt));
    std::set<std::string> left = s.tree_files();
    EXPECT_EQ(left.erase(("tex/latex/zzhalf/" + name_of(kStoppedAt))), 1u);
    EXPECT_EQ(left, before);
    EXPECT_FALSE(fs::exists(s.record("zzhalf")));
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace quor_test
