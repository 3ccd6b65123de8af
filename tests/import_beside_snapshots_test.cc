// A tiny project import over HTTP against quor-server (with the built-in TeX Live, whose user tree
// snapshots are imported into) never waits behind the unpacking of large snapshot uploads: while
// the children of two snapshots of 50,000 files (a few hundred kilobytes each, gzip-compressed,
// refused by their check once unpacked) hold both slots for uploads of any size, held there with
// SIGSTOP, and a third waits for its turn, the tiny import passes it in the small uploads' own
// slot and is answered.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "library/unpack_child.h"
#include "made_archives.h"
#include "made_once.h"
#include "server_fixture.h"
#include "snapshot_archive.h"
#include "texlive_repo.h"
#include "unpack_children.h"

namespace quor_test {
namespace {

constexpr int kManySnapshotFiles = 50000;

// The snapshot of one package of kManySnapshotFiles files of one small content, a few hundred
// kilobytes gzip-compressed, made once for the build tree; its package's name breaks the rule, so
// its check refuses it once it is unpacked.
fs::path many_files_snapshot() {
  static const fs::path folder = made_once(
      "many-files-snapshot", "package 'many files' of 50000 files of one small content, v2",
      [](const fs::path& out) {
        PackageFiles files;
        for (int i = 0; i < kManySnapshotFiles; ++i) {
          files.emplace_back("tex/latex/manyfiles/" + std::to_string(i) + ".sty", "% many\n");
        }
        const std::string archive = one_package_snapshot("many files", files);
        if (archive.empty()) return false;
        write_text(out / "snapshot.quorcase", archive);
        return true;
      });
  return folder / "snapshot.quorcase";
}

// quor-server with the built-in TeX Live in a folder of its own, as an installed application.
struct BuiltinTexService {
  TempDir dir{"quor-beside-snapshots-"};
  fs::path data = dir.path / "data";
  std::unique_ptr<ServerProcess> server;

  BuiltinTexService() {
    fs::create_directories(dir.path / "home");
    fs::create_directories(dir.path / "tmp");
    link_system_tools(dir.path / "bin");
    const std::map<std::string, std::string> env{{"QUOR_HOME", data.string()},
                                                 {"HOME", (dir.path / "home").string()},
                                                 {"PATH", (dir.path / "bin").string()},
                                                 {"TMPDIR", (dir.path / "tmp").string()}};
    server = std::make_unique<ServerProcess>(dir.path, env,
                                             install_with_builtin_tex(dir.path / "app"));
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }

  std::future<httplib::Result> post(const std::string& target, const std::string& body) const {
    return std::async(std::launch::async, [this, target, body] {
      return server->client().Post(target.c_str(), body, "application/octet-stream");
    });
  }
};

bool answered_now(std::future<httplib::Result>& reply) {
  return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The uploads of `bytes` that the snapshot imports of `service` have written to their scratch
// folders (data/case/import-<pid>/*/upload): those unpacking, and those waiting for their turn.
size_t snapshot_uploads(const fs::path& data, pid_t service, const std::string& bytes) {
  size_t written = 0;
  std::error_code ec;
  const fs::path scratch = data / "case" / ("import-" + std::to_string(service));
  for (const auto& folder : fs::directory_iterator(scratch, ec)) {
    std::error_code size_error;
    written += fs::file_size(folder.path() / "upload", size_error) == bytes.size();
  }
  return written;
}

// Three snapshots sent at once: two children hold both slots for uploads of any size (stopped
// once seen, as is every snapshot child that starts later), the third waits with its upload
// written. A tiny project import sent then is answered 201 while no third snapshot child has
// started: it ran beside them and passed the waiting snapshot, which is not small by the entries
// its size declares. How long it took is printed; the bound here only turns a wait behind them
// into a failure.
TEST(ImportBesideSnapshots, ATinyImportIsAnsweredWhileLargeSnapshotsHoldBothSlots) {
  const std::string snapshot = read_text(many_files_snapshot());
  ASSERT_LE(snapshot.size(), quor::kSmallUploadBytes) << "the snapshot is large by its entries";
  BuiltinTexService s;
  ASSERT_TRUE(s.server->serving());
  const pid_t service = s.server->pid();
  std::vector<std::future<httplib::Result>> snapshots;
  for (int i = 0; i < quor::kUnpackChildSlots + 1; ++i) {
    snapshots.push_back(s.post("/api/case/snapshot/import", snapshot));
  }
  std::set<pid_t> held;  // the snapshot children seen, each stopped
  auto hold_new_children = [&] {
    for (pid_t child : find_unpack_children(service, "snapshot")) {
      if (held.insert(child).second) {
        EXPECT_EQ(::kill(child, SIGSTOP), 0);
      }
    }
  };
  std::future<httplib::Result>* early = nullptr;  // a snapshot answered before its turn
  ASSERT_TRUE(eventually([&] {
    hold_new_children();
    for (auto& reply : snapshots) {
      if (answered_now(reply)) early = &reply;
    }
    return early != nullptr ||
           (held.size() >= static_cast<size_t>(quor::kUnpackChildSlots) &&
            snapshot_uploads(s.data, service, snapshot) == snapshots.size());
  }));
  if (early != nullptr) {
    httplib::Result res = early->get();
    FAIL() << "a snapshot was answered while the others waited: "
           << (res ? res->body : std::string("no answer"));
  }
  for (pid_t child : held) ASSERT_TRUE(eventually([&] { return stopped(child); }));

  const auto sent = std::chrono::steady_clock::now();
  auto tiny = s.post("/api/projects/import?name=tiny", read_text(made_archives() / "zip.zip"));
  while (!answered_now(tiny) &&
         std::chrono::steady_clock::now() - sent < std::chrono::seconds(90)) {
    hold_new_children();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  const size_t children_held = held.size();
  // The snapshots end: each child is killed as it comes.
  for (pid_t child : held) ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    hold_new_children();
    for (pid_t child : held) ::kill(child, SIGKILL);
    return std::all_of(snapshots.begin(), snapshots.end(), answered_now);
  }));
  for (auto& reply : snapshots) {
    httplib::Result refused = reply.get();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << refused->body;
    const std::string code = body_of(refused)["code"];
    EXPECT_TRUE(code == "import.unpackFailed" || code == "case.snapshotBad") << refused->body;
  }

  EXPECT_EQ(children_held, static_cast<size_t>(quor::kUnpackChildSlots))
      << "the waiting snapshot took the small uploads' slot";
  ASSERT_TRUE(answered_now(tiny)) << "the tiny import waits behind the snapshots";
  httplib::Result res = tiny.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201) << res->body;
  EXPECT_TRUE(fs::is_directory(s.data / "quires" / "tiny"));
  std::printf("the tiny import was answered in %.2f s beside two held snapshot children\n",
              seconds);
}

}  // namespace
}  // namespace quor_test
