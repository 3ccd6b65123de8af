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
    // LuaTeX's caches are not these tests' subject: filled once, read as Debian's shared ones.
    tex.luatex_cache = filled_luatex_cache(repository);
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

  // Debian's tlmgr with `args` in the managed tool environment: whether it succeeded.
  bool tlmgr(const std::vector<std::string>& args) const {
    quor::Command command = quor::tool_command("tlmgr");
    command.args = args;
    auto out = quor::run_limited(command, std::chrono::steady_clock::now() +
                                              std::chrono::seconds(60));
    return out && out->success;
  }
  void use_source(const json& settings) const {
    write_text(data / "settings.json", settings.dump());
  }

  // pdflatex on a one-line document in the managed tool environment: whether it made a PDF.
  bool compiles(const std::string& name, const std::string& preamble) const {
    return pdflatex_pdf(dir.path / "docs" / name,
                        "\\documentclass{article}\n" + preamble +
                            "\n\\begin{document}\nx\n\\end{document}\n")
        .has_value();
  }
};

Service& service() { return lasting_service<Service>(); }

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
  // tlmgr may already have announced the package it is fetching.
  EXPECT_TRUE(progress["phase"] == "connect" || progress["phase"] == "download" ||
              progress["phase"] == "install")
      << progress;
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

// A reinstall puts back the files of a package of the user tree; names the system did not put
// there are refused before anything runs, and the user's own TeX is refused altogether.
TEST(CaseInstall, ReinstallRestoresAPackageOfTheUserTree) {
  Service& s = service();
  s.use_source({{"mirror", "custom"}, {"customMirror", s.repo.url()}});
  ASSERT_EQ(s.post("/api/case/queue/resolve", json::object())->status, 200);
  auto installed = s.post("/api/case/install", {{"packages", {"ytableau"}}});
  ASSERT_TRUE(installed);
  ASSERT_EQ(json::parse(installed->body)["ok"], true) << installed->body;
  fs::path sty = s.tex.home / "tex/latex/ytableau/ytableau.sty";
  ASSERT_TRUE(fs::remove(sty));
  EXPECT_FALSE(s.compiles("ytableau-gone", "\\usepackage{ytableau}"));

  auto res = s.post("/api/case/packages/reinstall", {{"packages", {"ytableau", "ytableau"}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json report = json::parse(res->body);
  EXPECT_EQ(report["ok"], true) << report["log"];
  EXPECT_EQ(report["also"], json::array());
  EXPECT_TRUE(fs::exists(sty));
  EXPECT_TRUE(s.compiles("ytableau-back", "\\usepackage{ytableau}"));
  EXPECT_EQ(s.get_json("/api/case/install/progress"), json({{"progress", nullptr}}));

  struct Refused {
    json packages;
    const char* message;
  };
  for (const Refused& r : {Refused{json::array({"amsmath"}), "amsmath 不是补装进用户层的宏包"},
                           Refused{json::array(), "宏包名不合法"},
                           Refused{json::array({"-x"}), "宏包名不合法"}}) {
    auto refused = s.post("/api/case/packages/reinstall", {{"packages", r.packages}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400) << r.packages;
    json fail = json::parse(refused->body);
    EXPECT_EQ(fail["code"], "case.installFailed");
    EXPECT_EQ(fail["message"], r.message);
    EXPECT_EQ(fail["params"]["detail"], r.message);
  }
  quor::set_tool_env(s.tex.tool_env(false));
  auto unmanaged = s.post("/api/case/packages/reinstall", {{"packages", {"ytableau"}}});
  quor::set_tool_env(s.tex.tool_env(true));
  ASSERT_TRUE(unmanaged);
  EXPECT_EQ(unmanaged->status, 409);
  EXPECT_EQ(json::parse(unmanaged->body)["code"], "case.unmanaged");
  // Nothing kept the busy flag: a reinstall is admitted again.
  EXPECT_EQ(s.post("/api/case/packages/reinstall", {{"packages", {"ytableau"}}})->status, 200);
}

// A source that has moved on to the next release: with tlmgr's own source the round falls back
// to the historic archive of the local release (QUOR_TL_ARCHIVE, served on 127.0.0.1) and
// remembers it; a custom source is used as it is and only the newer release is reported.
TEST(CaseInstall, NewerReleaseFallsBackToTheHistoricArchive) {
  Service& s = service();
  auto next = std::make_unique<RepoServer>(QUOR_SOURCE_DIR, s.repository / "next" / "tlnet");
  fs::create_directories(s.dir.path / "history" / "2022");
  fs::create_directory_symlink(s.repository / "tlnet",
                               s.dir.path / "history" / "2022" / "tlnet-final");
  RepoServer history(QUOR_SOURCE_DIR, s.dir.path / "history");
  setenv("QUOR_TL_ARCHIVE", (history.url() + "/{year}/tlnet-final").c_str(), 1);
  std::string archive = history.url() + "/2022/tlnet-final";
  ASSERT_EQ(s.post("/api/case/queue/resolve", json::object())->status, 200);
  ASSERT_EQ(s.post("/api/case/install", {{"packages", {"ytableau"}}})->status, 200);

  s.use_source({{"mirror", "custom"}, {"customMirror", next->url()}});
  auto custom = s.post("/api/case/packages/reinstall", {{"packages", {"ytableau"}}});
  ASSERT_TRUE(custom);
  ASSERT_EQ(custom->status, 200) << custom->body;
  json report = json::parse(custom->body);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["repoYear"], 2023) << report["log"];
  EXPECT_EQ(report["archive"], nullptr);
  EXPECT_EQ(report["offline"], false);

  ASSERT_TRUE(s.tlmgr({"--usermode", "option", "repository", next->url()}));
  s.use_source({{"mirror", "tlmgr"}});
  auto fallback = s.post("/api/case/packages/reinstall", {{"packages", {"ytableau"}}});
  ASSERT_TRUE(fallback);
  report = json::parse(fallback->body);
  EXPECT_EQ(report["ok"], true) << report["log"];
  EXPECT_EQ(report["archive"], archive);
  EXPECT_EQ(report["repoYear"], nullptr);
  EXPECT_EQ(s.get_json("/api/settings")["env"]["tex"]["archive"], archive);

  // Remembered: the newer source is not asked again (gone, it would fail the round).
  next.reset();
  auto remembered = s.post("/api/case/packages/reinstall", {{"packages", {"ytableau"}}});
  ASSERT_TRUE(remembered);
  report = json::parse(remembered->body);
  EXPECT_EQ(report["ok"], true) << report["log"];
  EXPECT_EQ(report["archive"], archive);

  ASSERT_TRUE(s.tlmgr({"--usermode", "option", "repository", s.repo.url()}));
  s.use_source({{"mirror", "custom"}, {"customMirror", s.repo.url()}});
  unsetenv("QUOR_TL_ARCHIVE");
}

}  // namespace
}  // namespace quor_test
