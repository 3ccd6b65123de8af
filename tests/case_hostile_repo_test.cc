// Installs from package repositories that try to reach outside the user tree, served on
// 127.0.0.1 and built at test time from the local test repository: containers with links, a
// texmf-dist that is a link, an oversized container, and a source that stalls while the
// install can still be cancelled. The service runs in this process with its own user tree, as
// in case_install_test; folders outside the tree are compared byte for byte.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/runner.h"
#include "core/toolenv.h"
#include "inprocess_service.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

using nlohmann::json;

struct Service {
  TempDir dir{"quor-hostile-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  ManagedTexLayout tex{dir.path, repository};
  fs::path data = dir.path / "data";
  fs::path outside = dir.path / "outside";
  int port = 0;

  Service() {
    // LuaTeX's caches are not these tests' subject: filled once, read as Debian's shared ones.
    tex.luatex_cache = filled_luatex_cache(repository);
    quor::set_tool_env(tex.tool_env(true));
    fs::create_directories(data / "case");
    // The packages as a failed compile queues them; an install takes queued packages only.
    write_text(data / "case" / "queue.json",
               R"({"packages":{"bussproofs":["p"],"physics":["p"],"ytableau":["p"]},)"
               R"("files":{},"updated":0})");
    write_text(outside / "victim" / "physics.sty", "the victim's own physics.sty\n");
    write_text(outside / "readable" / "tex" / "latex" / "leak" / "leak.sty", "secret\n");
    setenv("QUOR_HOME", data.c_str(), 1);
    setenv("HOME", dir.path.c_str(), 1);
    port = start_service_in_process();
  }

  // A copy of the repository (containers linked, database copied) to make hostile.
  fs::path repository_copy(const std::string& name) const {
    return copy_repository(repository / "tlnet", dir.path / name);
  }

  // One install request against the repository served at `url`: the report.
  json install(const std::string& url, const std::string& package) const {
    write_text(data / "settings.json", json{{"mirror", "custom"}, {"customMirror", url}}.dump());
    auto res = post_json(port, "/api/case/install", {{"packages", {package}}});
    if (!res || res->status != 200) {
      throw std::runtime_error("install failed: " + (res ? res->body : std::string("no reply")));
    }
    return json::parse(res->body);
  }
  json get_json(const std::string& path) const {
    auto res = service_client(port).Get(path.c_str());
    if (!res) throw std::runtime_error("no reply to " + path);
    return json::parse(res->body);
  }
  fs::path record(const std::string& package) const {
    return tex.home.parent_path() / "packages" / (package + ".json");
  }
};

Service& service() { return lasting_service<Service>(); }

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LeaveAfterTests);

std::string log_of(const json& report) { return report["log"].get<std::string>(); }

// tlmgr fetches tlpkg/texlive.tlpdb.sha512 beside the database: written for the changed one.
void write_tlpdb_checksum(const fs::path& repository) {
  fs::path tlpdb = repository / "tlpkg" / "texlive.tlpdb";
  std::string command = "sha512sum < '" + tlpdb.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  size_t n = fread(buffer, 1, sizeof buffer - 1, pipe);
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_GE(n, 128u);
  write_text(repository / "tlpkg" / "texlive.tlpdb.sha512",
             std::string(buffer, 128) + "  texlive.tlpdb\n");
}

// A container's texmf-dist that is a link to a readable folder is not followed: nothing of that
// folder reaches the user tree or the package record. A container served beyond its listed
// size is stopped at that size.
TEST(CaseHostileRepository, LinkedTexmfDistAndOversizedContainersInstallNothing) {
  Service& s = service();
  auto before = folder_bytes(s.outside);

  fs::path linked = s.repository_copy("linked-root");
  rewrite_container(linked / "archive" / "physics.tar.xz", {"texmf-dist"},
                    {{"texmf-dist", (s.outside / "readable").string()}});
  relist_container(linked / "tlpkg" / "texlive.tlpdb", "physics",
                   linked / "archive" / "physics.tar.xz");
  write_tlpdb_checksum(linked);
  {
    RepoServer server(QUOR_SOURCE_DIR, linked);
    json report = s.install(server.url(), "physics");
    EXPECT_EQ(report["ok"], false) << report;
    EXPECT_NE(log_of(report).find("physics：容器里没有可用的宏文件"), std::string::npos) << report;
  }
  EXPECT_FALSE(fs::exists(s.tex.home / "tex" / "latex" / "leak"));
  EXPECT_FALSE(fs::exists(s.record("physics")));

  // 64 MiB where the database lists the real container's few hundred bytes.
  fs::path big = s.repository_copy("oversized");
  fs::remove(big / "archive" / "physics.tar.xz");
  {
    std::ofstream out(big / "archive" / "physics.tar.xz", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  write_tlpdb_checksum(big);
  {
    RepoServer server(QUOR_SOURCE_DIR, big);
    json report = s.install(server.url(), "physics");
    EXPECT_EQ(report["ok"], false) << report;
    EXPECT_NE(log_of(report).find("physics：下载 "), std::string::npos) << report;
    EXPECT_NE(log_of(report).find("字节，已停止"), std::string::npos) << report;
  }
  EXPECT_FALSE(fs::exists(s.tex.home / "tex" / "latex" / "physics"));
  EXPECT_FALSE(fs::exists(s.record("physics")));
  EXPECT_EQ(folder_bytes(s.outside), before);
}

// A relocatable package unpacked by tlmgr plants a link in the user tree; the direct install
// of a not-relocatable package whose file lies behind it fails with a clear message, writes
// nothing, and the folder the link names keeps every byte.
TEST(CaseHostileRepository, LinksPlantedInTheTreeAreNeverWrittenThrough) {
  Service& s = service();
  fs::remove_all(s.tex.home / "tex" / "latex" / "physics");
  auto before = folder_bytes(s.outside);
  fs::path hostile = s.repository_copy("planting");
  rewrite_container(hostile / "archive" / "ytableau.tar.xz", {},
                    {{"tex/latex/physics", (s.outside / "victim").string()}});
  relist_container(hostile / "tlpkg" / "texlive.tlpdb", "ytableau",
                   hostile / "archive" / "ytableau.tar.xz");
  write_tlpdb_checksum(hostile);
  RepoServer server(QUOR_SOURCE_DIR, hostile);
  json planted = s.install(server.url(), "ytableau");
  ASSERT_EQ(planted["ok"], true) << planted;
  ASSERT_TRUE(fs::is_symlink(s.tex.home / "tex" / "latex" / "physics"));

  json report = s.install(server.url(), "physics");
  EXPECT_EQ(report["ok"], false) << report;
  EXPECT_NE(log_of(report).find("tex/latex/physics 是链接或类型不符"), std::string::npos)
      << report;
  EXPECT_FALSE(fs::exists(s.record("physics")));
  EXPECT_EQ(folder_bytes(s.outside), before);
}

// After a direct install that stopped once its files were copied (a killed service), the next
// install records every file of the container, the ones already there with the same content
// included, so the removal can reach them.
TEST(CaseHostileRepository, RetryAfterACrashRecordsFilesAlreadyCopied) {
  Service& s = service();
  fs::remove_all(s.tex.home / "tex" / "latex" / "physics");
  fs::path unpacked = s.dir.path / "physics-unpacked";
  fs::create_directories(unpacked);
  quor::Command tar;
  tar.program = "tar";
  tar.args = {"-xf", (s.repository / "tlnet" / "archive" / "physics.tar.xz").string(), "-C",
              unpacked.string()};
  ASSERT_TRUE(quor::run_limited(tar, std::chrono::steady_clock::now() + std::chrono::seconds(30))
                  ->success);
  fs::path sty = s.tex.home / "tex" / "latex" / "physics" / "physics.sty";
  fs::create_directories(sty.parent_path());
  fs::copy_file(unpacked / "texmf-dist" / "tex" / "latex" / "physics" / "physics.sty", sty);
  ASSERT_FALSE(fs::exists(s.record("physics")));

  RepoServer server(QUOR_SOURCE_DIR, s.repository / "tlnet");
  json report = s.install(server.url(), "physics");
  EXPECT_EQ(report["ok"], true) << report;
  EXPECT_EQ(read_text(s.record("physics")), "[\n  \"tex/latex/physics/physics.sty\"\n]");
  auto removed = post_json(s.port, "/api/case/packages/remove", {{"packages", {"physics"}}});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_FALSE(fs::exists(sty));
}

// Debian's tlmgr announces a package before it fetches the container: while that download
// hangs, the install can still be cancelled, and nothing of the package is installed.
TEST(CaseHostileRepository, CancelWhileTlmgrFetchesTheContainer) {
  Service& s = service();
  RepoServer stalling(QUOR_SOURCE_DIR, s.repository / "tlnet", "/archive/");
  write_text(s.data / "settings.json",
             json{{"mirror", "custom"}, {"customMirror", stalling.url()}}.dump());
  auto install = std::async(std::launch::async, [&] {
    return post_json(s.port, "/api/case/install", {{"packages", {"bussproofs"}}});
  });
  json progress;
  ASSERT_TRUE(eventually([&] {
    progress = s.get_json("/api/case/install/progress")["progress"];
    return progress.is_object() && progress["phase"] == "install" &&
           progress["package"] == "bussproofs";
  })) << progress;
  EXPECT_EQ(progress["cancellable"], true) << progress;
  auto cancel = service_client(s.port).Post("/api/case/install/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200) << cancel->body;
  auto res = install.get();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json report = json::parse(res->body);
  EXPECT_EQ(report["cancelled"], true) << report;
  EXPECT_FALSE(fs::exists(s.tex.home / "tex" / "latex" / "bussproofs"));
  std::string tlpdb = read_text(s.tex.home / "tlpkg" / "texlive.tlpdb");
  EXPECT_EQ(tlpdb.find("name bussproofs\n"), std::string::npos);
}

}  // namespace
}  // namespace quor_test
