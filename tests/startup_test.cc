// Start-up of quor-server: library settling, the old library move, start-time cleaning, the
// compiler choice, the banner and the fatal library failure.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "test_support.h"

namespace quor_test {
namespace {

TEST(Startup, FreshDataDirectoryGetsDefaultLibraryAndBanner) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();

  fs::path library = fs::canonical(h.data / "quires");
  json health = server->get_json("/api/health");
  EXPECT_EQ(health["home"], library.string());
  EXPECT_EQ(health["engine"], "mock");
  EXPECT_EQ(health["ok"], true);
  EXPECT_EQ(health["bundledTex"], false);

  std::string port = std::to_string(server->port());
  EXPECT_EQ(server->stdout_text(), "http://127.0.0.1:" + port + "\n" +
                                       "Quor / 澄笺 本地服务\n"
                                       "  项目库: " + library.string() + "\n" +
                                       "  引擎: mock（超时 120 s）\n"
                                       "  地址: http://127.0.0.1:" + port + "\n");
}

TEST(Startup, QuorDistIsServedAsWebUi) {
  ServiceHome h;
  fs::path dist = h.dir.path / "dist";
  write_text(dist / "index.html", "<p>quor</p>");
  std::map<std::string, std::string> env = h.env();
  env["QUOR_DIST"] = dist.string();
  ServerProcess server(h.dir.path, env);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  std::string out = server.stdout_text();
  std::string lines = "  前端: " + dist.string() + "\nQuor / 澄笺 本地服务\n";
  EXPECT_EQ(out.substr(out.find('\n') + 1, lines.size()), lines);
  auto page = server.client().Get("/some/client/route");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>quor</p>");
}

TEST(Startup, CompilerFollowsTheToolSearchPath) {
  struct Case {
    std::vector<std::string> programs;
    std::string engine;
  };
  for (const Case& c : std::vector<Case>{{{}, "mock"},
                                         {{"tectonic"}, "tectonic"},
                                         {{"tectonic", "xelatex"}, "xelatex"}}) {
    ServiceHome h;
    for (const std::string& name : c.programs) write_text(h.bin / name, "#!/bin/sh\n");
    auto server = h.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
    EXPECT_EQ(server->get_json("/api/health")["engine"], c.engine);
  }
}

TEST(Startup, SettingsLibraryIsUsedWhenItCanBeCreated) {
  ServiceHome h;
  fs::path chosen = h.dir.path / "mine" / "deep";
  write_text(h.data / "settings.json",
             json{{"library", chosen.string()}, {"timeoutSecs", 30}}.dump());
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  EXPECT_EQ(server->get_json("/api/health")["home"], fs::canonical(chosen).string());
  EXPECT_EQ(server->stdout_text().find("本次用默认位置"), std::string::npos);
  EXPECT_NE(server->stdout_text().find("  引擎: mock（超时 30 s）\n"), std::string::npos);
}

TEST(Startup, UnusableSettingsLibraryFallsBackToDefault) {
  ServiceHome h;
  // A regular file where the folder would go: the settings' library cannot be created.
  write_text(h.dir.path / "blocker", "x");
  std::string settings = json{{"library", (h.dir.path / "blocker" / "lib").string()}}.dump();
  write_text(h.data / "settings.json", settings);
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  EXPECT_EQ(server->get_json("/api/health")["home"], fs::canonical(h.data / "quires").string());
  std::string out = server->stdout_text();
  std::string line = "  设置里的项目库位置不可用，本次用默认位置\n";
  EXPECT_EQ(out.substr(out.find('\n') + 1, line.size()), line);
  EXPECT_EQ(read_text(h.data / "settings.json"), settings);
}

TEST(Startup, OldQuiresFolderMovesToDefaultLibraryOnce) {
  TempDir dir;
  fs::path home = dir.path / "home";
  fs::path old = home / ".quor" / "quires";
  write_text(old / "thesis" / "main.tex", "x");
  std::map<std::string, std::string> env = {{"HOME", home.string()},
                                            {"PATH", (dir.path / "bin").string()}};
  fs::path library = home / "Documents" / "Quor";
  {
    ServerProcess server(dir.path, env);
    ASSERT_TRUE(server.serving()) << server.stderr_text();
    EXPECT_TRUE(fs::is_regular_file(library / "thesis" / "main.tex"));
    EXPECT_FALSE(fs::exists(old));
    std::string out = server.stdout_text();
    std::string line = "  项目库已从 " + old.string() + " 搬到 " + library.string() + "\n";
    EXPECT_EQ(out.substr(out.find('\n') + 1, line.size()), line);
  }
  // A new quires folder beside an existing library stays where it is.
  fs::create_directories(old / "other");
  ServerProcess again(dir.path, env);
  ASSERT_TRUE(again.serving()) << again.stderr_text();
  EXPECT_EQ(again.stdout_text().find("项目库已从"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(old / "other"));
  EXPECT_FALSE(fs::exists(library / "other"));
}

TEST(Startup, PreviewAndAiVerifyAreClearedOthersKept) {
  ServiceHome h;
  write_text(h.data / "preview" / "t" / "main.tex", "x");
  write_text(h.data / "ai-verify" / "run" / "main.tex", "x");
  // What a removal that an earlier start did not finish left.
  write_text(h.data / "ai-verify.old" / "1-2" / "run" / "main.tex", "x");
  write_text(h.data / "press" / "0123456789abcdef" / "main.pdf", "x");
  write_text(h.data / "history" / "0123456789abcdef" / "v", "x");
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  EXPECT_FALSE(fs::exists(h.data / "preview"));
  EXPECT_TRUE(fs::exists(h.data / "press" / "0123456789abcdef" / "main.pdf"));
  EXPECT_TRUE(fs::exists(h.data / "history" / "0123456789abcdef" / "v"));
  // The leftover trials are set aside before the service answers, so that they are out of the
  // way of this run's trials, and go on the housekeeping thread, beside the serving service.
  EXPECT_FALSE(fs::exists(h.data / "ai-verify"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(h.data / "ai-verify.old"); }));
}

// Trial folders a killed service left behind can be as deep as a compile made them and hold
// links to anywhere: the start removes them with a few descriptors and never follows a link.
TEST(Startup, LeftoverTrialFoldersOfAnyDepthGoWithoutFollowingLinks) {
  ServiceHome h;
  TempDir outside;
  write_text(outside.path / "keep.txt", "kept");
  write_text(h.data / "ai-verify" / "run" / "main.tex", "x");
  {
    quor::UniqueFd run(::open((h.data / "ai-verify" / "run").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(run);
    quor::UniqueFd deepest = make_deep(run.get(), "out", 3000);
    ASSERT_TRUE(deepest);
    ASSERT_EQ(::symlinkat(outside.path.c_str(), deepest.get(), "link"), 0);
    ASSERT_EQ(::symlinkat(outside.path.c_str(), run.get(), "src"), 0);
  }
  // The service may hold fewer descriptors than the tree is deep (a hard limit: the service
  // raises its soft limit to the hard one).
  const fs::path limited = h.dir.path / "limited-server";
  write_text(limited, "#!/bin/sh\nulimit -n 1024 && exec '" + std::string(QUOR_SERVER_BIN) + "'\n");
  fs::permissions(limited, fs::perms::owner_all);
  auto server = std::make_unique<ServerProcess>(h.dir.path, h.env(), limited);
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  // Set aside before the service answers, however long the removal takes.
  EXPECT_FALSE(fs::exists(h.data / "ai-verify"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(h.data / "ai-verify.old"); }));
  EXPECT_EQ(read_text(outside.path / "keep.txt"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path), fs::directory_iterator()), 1);
}

TEST(Startup, LibraryThatCannotBeCreatedStopsTheStart) {
  ServiceHome h;
  // The default library lies below a regular file.
  std::map<std::string, std::string> env = h.env();
  write_text(h.dir.path / "blocker", "x");
  env["QUOR_HOME"] = (h.dir.path / "blocker").string();
  ServerProcess server(h.dir.path, env);
  EXPECT_FALSE(server.serving());
  ASSERT_TRUE(server.exit_status().has_value());
  EXPECT_NE(*server.exit_status(), 0);
  EXPECT_NE(server.stderr_text().find("无法创建项目库目录"), std::string::npos);
  EXPECT_EQ(server.stdout_text().find("Quor / 澄笺"), std::string::npos);
}

// A first start whose home is on a full disk (a tmpfs with no inode left, on which no folder can
// be made) or on a read-only file system, with no data folder yet, or with the data folder but
// no library yet: the service does not start, and says which folder could not be made, on which
// disk, and to make room there (or to make it writable) before starting again.
TEST(Startup, AFolderThatCannotBeMadeAtTheFirstStartIsNamedWithAdvice) {
  struct Case {
    std::string what;
    bool read_only;
    bool data_folder_there;  // else the data folder is the first that cannot be made
  } cases[] = {{"a full disk, no data folder", false, false},
               {"a full disk, no library", false, true},
               {"a read-only file system, no data folder", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceHome h;
    fs::permissions(h.home, fs::perms::owner_all);
    TestMount disk = c.read_only ? TestMount::read_only(h.home) : TestMount::tmpfs(h.home, 1 << 20, 64);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    if (c.data_folder_there) {
      fs::create_directory(h.home / ".quor");
      fs::permissions(h.home / ".quor", fs::perms::owner_all);
    }
    if (!c.read_only) {
      ASSERT_TRUE(fill_file_system(h.home, true));
    }
    std::map<std::string, std::string> env = h.env();
    env.erase("QUOR_HOME");
    ServerProcess server(h.dir.path, env);
    EXPECT_FALSE(server.serving());
    ASSERT_TRUE(server.exit_status().has_value());
    EXPECT_NE(*server.exit_status(), 0);
    const std::string home = h.home.string();
    const std::string cause =
        c.read_only ? home + " 在只读的文件系统上，写不进去（Read-only file system）；把 " + home +
                          " 所在的文件系统重新挂成可写的（或把数据文件夹 QUOR_HOME 放到可写的地方），然后再启动"
                    : "磁盘满了，写不进 " + home + "（No space left on device）；在 " + home +
                          " 所在的磁盘上腾出空间，然后再启动";
    const std::string expected =
        c.data_folder_there ? "无法创建项目库目录 " + home + "/Documents/Quor: 建不了文件夹 " + home +
                                  "/Documents：" + cause
                            : "无法创建项目库目录 " + home + "/Documents/Quor: " +
                                  (c.read_only ? "Read-only file system" : "No space left on device") +
                                  "；建不了数据目录 " + home + "/.quor：" + cause;
    EXPECT_EQ(server.stderr_text(), expected + "\n");
    EXPECT_EQ(server.stdout_text(), "");
  }
}

TEST(Startup, AboutReportsBuildFactsAndNoTexWithoutTlmgr) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  json about = server->get_json("/api/about");
  EXPECT_EQ(about["version"], "0.0.4");
  EXPECT_EQ(about["build"], "4339100");
  EXPECT_EQ(about["buildDate"], "2026-11-06");
  EXPECT_EQ(about["os"], "linux");
  EXPECT_TRUE(about["arch"].is_string() && !about["arch"].get<std::string>().empty());
  EXPECT_EQ(about["engine"], "mock");
  EXPECT_EQ(about["bundledTex"], false);
  EXPECT_EQ(about["home"], fs::canonical(h.data / "quires").string());
  EXPECT_TRUE(about["texRoot"].is_null());
  EXPECT_TRUE(about["texVersion"].is_null());
  EXPECT_EQ(about.size(), 10u);
}

}  // namespace
}  // namespace quor_test
