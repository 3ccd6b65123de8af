// Installs into the managed TeX Live's user tree over HTTP: the service runs in this process
// with a built-in-TeX layout (Debian's tlmgr, kpsewhich and mktexlsr behind a TeX Live root
// with a file index, a fresh per-user tree) and installs from the local package repository,
// served on 127.0.0.1. Documents are compiled with Debian's pdflatex before and after.
#include <stdlib.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/runner.h"
#include "core/toolenv.h"
#include "inprocess_service.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

using nlohmann::json;

// One service per test program: it serves until the process ends, so the program leaves
// through _exit once the tests are done.
struct Service {
  TempDir dir{"quor-case-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  RepoServer repo{QUOR_SOURCE_DIR, repository / "tlnet"};
  ManagedTexLayout tex{dir.path, repository};
  fs::path data = dir.path / "data";
  int port = 0;

  Service() {
    quor::set_tool_env(tex.tool_env(true));
    fs::create_directories(data / "case");
    // The queue as a failed compile leaves it: three files whose package is not known yet.
    write_text(data / "case" / "queue.json",
               R"({"packages":{},"files":{"bussproofs-extra.sty":["p"],"physics.sty":["p"],)"
               R"("ytableau.sty":["q"]},"updated":0})");
    write_text(data / "settings.json",
               json{{"mirror", "custom"}, {"customMirror", repo.url()}}.dump());
    write_text(data / "quires" / "p" / "main.tex",
               "\\documentclass{article}\n\\usepackage{bussproofs-extra}\n"
               "\\begin{document}\nx\n\\end{document}\n");
    setenv("QUOR_HOME", data.c_str(), 1);
    setenv("HOME", dir.path.c_str(), 1);
    port = start_service_in_process();
  }

  httplib::Client client() const { return service_client(port); }
  httplib::Result post(const std::string& path, const json& body) const {
    return post_json(port, path, body);
  }
  json get_json(const std::string& path) const {
    auto res = client().Get(path.c_str());
    if (!res) throw std::runtime_error("no reply to " + path);
    return json::parse(res->body);
  }

  // pdflatex on a one-line document in the managed tool environment: whether it made a PDF.
  bool compiles(const std::string& name, const std::string& preamble) const {
    return pdflatex_pdf(dir.path / "docs" / name,
                        "\\documentclass{article}\n" + preamble +
                            "\n\\begin{document}\nx\n\\end{document}\n")
        .has_value();
  }
};

Service& service() {
  static Service* s = new Service();  // never destroyed: its server thread runs to the end
  return *s;
}

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new LeaveAfterTests);

// From a queued file to an installed package whose own dependency arrives in a follow-up round,
// then a document that failed before compiles; the queue is settled.
TEST(CaseInstall, ResolvesInstallsWithFollowUpAndSettlesTheQueue) {
  Service& s = service();
  EXPECT_FALSE(s.compiles("before", "\\usepackage{bussproofs-extra}"));

  auto resolved = s.post("/api/case/queue/resolve", json::object());
  ASSERT_TRUE(resolved);
  ASSERT_EQ(resolved->status, 200) << resolved->body;
  json reply = json::parse(resolved->body);
  EXPECT_EQ(reply["unresolved"], 0);
  EXPECT_EQ(reply["queue"]["packages"]["bussproofs-extra"], json({"p"}));
  EXPECT_EQ(reply["queue"]["packages"]["ytableau"], json({"q"}));
  EXPECT_TRUE(reply["queue"]["files"].empty());

  auto unknown = s.post("/api/case/install", {{"packages", {"amsmath"}}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(json::parse(unknown->body)["code"], "case.unknownPackage");
  EXPECT_EQ(json::parse(unknown->body)["params"]["package"], "amsmath");

  auto res = s.post("/api/case/install", {{"packages", {"bussproofs-extra"}}, {"project", "p"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json report = json::parse(res->body);
  EXPECT_EQ(report["ok"], true) << report["log"];
  EXPECT_EQ(report["also"], json({"bussproofs"})) << report["log"];
  EXPECT_EQ(report["cancelled"], false);
  EXPECT_EQ(report["offline"], false);
  // The keys in their fixed order.
  EXPECT_EQ(res->body.find("{\"ok\":"), 0u);
  EXPECT_LT(res->body.find("\"archive\":null,\"repoYear\":null,\"also\""), std::string::npos);

  EXPECT_TRUE(fs::exists(s.tex.home / "tex/latex/bussproofs/bussproofs.sty"));
  EXPECT_TRUE(s.compiles("after", "\\usepackage{bussproofs-extra}"));
  json queue = s.get_json("/api/case/queue");
  EXPECT_FALSE(queue["packages"].contains("bussproofs-extra"));
  EXPECT_TRUE(queue["packages"].contains("ytableau"));
  EXPECT_EQ(s.get_json("/api/case/install/progress"), json({{"progress", nullptr}}));
}

// The road of a failed build: its reply names the missing file with its package, the package
// installs (its dependency in a follow-up round) and the next build succeeds.
TEST(CaseInstall, FailedBuildNamesThePackageAndBuildsAfterTheInstall) {
  Service& s = service();
  auto first = s.post("/api/p/p/build?wait=1", json::object());
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  json report = json::parse(first->body);
  EXPECT_EQ(report["ok"], false);
  json wanted = {{"file", "bussproofs-extra.sty"}, {"kind", "file"}, {"lookup", "found"},
                 {"package", "bussproofs-extra"}};
  ASSERT_TRUE(report["missing"].is_array()) << first->body;
  EXPECT_EQ(report["missing"][0], wanted) << first->body;
  // The install takes the package because the build's lookup learnt it.

  auto res = s.post("/api/case/install", {{"packages", {"bussproofs-extra"}}, {"project", "p"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["also"], json({"bussproofs"})) << res->body;

  auto second = s.post("/api/p/p/build?wait=1", json::object());
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(second->body)["ok"], true) << second->body;
}

// A package tlmgr refuses in user mode is installed from its container, checked against the
// repository's database; a tampered container is refused and leaves nothing behind.
TEST(CaseInstall, NotRelocatablePackageComesFromItsCheckedContainer) {
  Service& s = service();
  ASSERT_EQ(s.post("/api/case/queue/resolve", json::object())->status, 200);

  // A copy of the repository whose container of physics was altered after the database listed it.
  fs::path tampered = s.dir.path / "tampered";
  fs::copy(s.repository / "tlnet", tampered, fs::copy_options::recursive);
  std::string bytes = read_text(tampered / "archive" / "physics.tar.xz");
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  write_text(tampered / "archive" / "physics.tar.xz", bytes);
  {
    RepoServer bad(QUOR_SOURCE_DIR, tampered);
    write_text(s.data / "settings.json",
               json{{"mirror", "custom"}, {"customMirror", bad.url()}}.dump());
    auto res = s.post("/api/case/install", {{"packages", {"physics"}}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json report = json::parse(res->body);
    EXPECT_EQ(report["ok"], false);
    EXPECT_NE(report["log"].get<std::string>().find("physics：容器的 SHA-512 校验和与软件源所列不符"),
              std::string::npos)
        << report["log"];
    EXPECT_FALSE(fs::exists(s.tex.home / "tex/latex/physics"));
    EXPECT_FALSE(fs::exists(s.tex.home.parent_path() / "packages" / "physics.json"));
  }
  write_text(s.data / "settings.json",
             json{{"mirror", "custom"}, {"customMirror", s.repo.url()}}.dump());
  EXPECT_FALSE(s.compiles("physics-before", "\\usepackage{physics}"));
  auto res = s.post("/api/case/install", {{"packages", {"physics"}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json report = json::parse(res->body);
  EXPECT_EQ(report["ok"], true) << report["log"];
  EXPECT_NE(report["log"].get<std::string>().find("physics：已把 1 个宏文件装进用户层"),
            std::string::npos)
      << report["log"];
  EXPECT_EQ(read_text(s.tex.home.parent_path() / "packages" / "physics.json"),
            "[\n  \"tex/latex/physics/physics.sty\"\n]");
  EXPECT_TRUE(s.compiles("physics-after", "\\usepackage{physics}"));
  // No work folder of the direct download is left behind.
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
    std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("quor-tl-" + std::to_string(getpid()) + "-")) << name;
  }
}

// While tlmgr waits for a container the install can be followed and cancelled; a second
// install is refused meanwhile, and a cancelled install answers 200 with "cancelled".
TEST(CaseInstall, ProgressAndCancelWhileDownloading) {
  Service& s = service();
  ASSERT_EQ(s.post("/api/case/queue/resolve", json::object())->status, 200);
  auto idle = s.client().Post("/api/case/install/cancel");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, 409);
  EXPECT_EQ(json::parse(idle->body)["code"], "case.notInstalling");

  RepoServer stalling(QUOR_SOURCE_DIR, s.repository / "tlnet", "/archive/");
  write_text(s.data / "settings.json",
             json{{"mirror", "custom"}, {"customMirror", stalling.url()}}.dump());
  auto install = std::async(std::launch::async, [&] {
    return s.post("/api/case/install", {{"packages", {"ytableau"}}});
  });
  json progress;
  ASSERT_TRUE(eventually([&] {
    progress = s.get_json("/api/case/install/progress")["progress"];
    return progress.is_object() && progress["cancellable"] == true;
  }));
  EXPECT_EQ(progress["followup"], false);
  EXPECT_TRUE(progress["phase"] == "connect" || progress["phase"] == "download") << progress;
  auto busy = s.post("/api/case/install", {{"packages", {"ytableau"}}});
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(json::parse(busy->body)["code"], "case.busy");

  auto cancel = s.client().Post("/api/case/install/cancel");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200) << cancel->body;
  auto res = install.get();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json report = json::parse(res->body);
  EXPECT_EQ(report["cancelled"], true);
  EXPECT_EQ(report["ok"], false);
  EXPECT_TRUE(report["log"].get<std::string>().ends_with("已取消安装")) << report["log"];
  EXPECT_FALSE(fs::exists(s.tex.home / "tex/latex/ytableau"));
  // The flag was released: the next install is admitted and succeeds.
  write_text(s.data / "settings.json",
             json{{"mirror", "custom"}, {"customMirror", s.repo.url()}}.dump());
  auto again = s.post("/api/case/install", {{"packages", {"ytableau"}}});
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body)["ok"], true) << again->body;
}

}  // namespace
}  // namespace quor_test
