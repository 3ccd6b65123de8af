// The extra engines over HTTP with the built-in TeX: quor-server installed beside a built-in TeX
// Live that lacks LuaHBTeX and pTeX/upTeX, the local repository served on 127.0.0.1 (and read as
// a folder), real installs, real compiles of lualatex and platex documents, uninstalls.
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

const char* kLuaDocument =
    "% !TEX program = lualatex\n\\documentclass{article}\n\\begin{document}\n"
    "\\directlua{tex.print('Lua')}\n\\end{document}\n";
const char* kJapaneseDocument =
    "% !TEX program = platex\n\\documentclass{jarticle}\n\\begin{document}\n"
    "こんにちは、世界。\n\\end{document}\n";

// The application with the built-in TeX without extra engines, a library with the projects
// "lua" and "ja", and the local repository. PATH holds the system tools an install uses and no
// TeX, so every TeX program comes from the built-in TeX or the engine folder.
struct EngineService {
  TempDir dir{"quor-engines-http-"};
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  fs::path data = dir.path / "data";
  fs::path user = data / "texlive" / "2022";
  std::unique_ptr<ServerProcess> server;

  explicit EngineService(const std::string& mirror) {
    fs::path program = install_with_builtin_tex(dir.path / "app", false);
    fs::create_directories(dir.path / "home");
    link_system_tools(dir.path / "bin");
    fs::create_directories(dir.path / "tmp");
    write_text(data / "quires" / "lua" / "main.tex", kLuaDocument);
    write_text(data / "quires" / "ja" / "main.tex", kJapaneseDocument);
    // A compile gets room for a cold cache on a loaded machine.
    write_text(data / "settings.json",
               json{{"mirror", "custom"}, {"customMirror", mirror}, {"timeoutSecs", 1800}}.dump());
    // The compiles write their caches where the built-in TeX has them (the user tree's
    // texmf-var), and read luaotfload's font database from a cache filled once for the build
    // tree: how the first LuaLaTeX compile fills a cold cache is not what these tests are about.
    server = std::make_unique<ServerProcess>(
        dir.path,
        std::map<std::string, std::string>{
            {"QUOR_HOME", data.string()},
            {"HOME", (dir.path / "home").string()},
            {"PATH", (dir.path / "bin").string()},
            {"TMPDIR", (dir.path / "tmp").string()},
            {"TEXMFCACHE",
             (user / "texmf-var").string() + ":" + filled_luatex_cache(repository).string()}},
        program);
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }

  httplib::Result post(const std::string& path, const std::string& body = "",
                       const std::string& type = "application/json") const {
    auto client = server->client();
    client.set_read_timeout(600, 0);
    return client.Post(path.c_str(), body, type.c_str());
  }
  json build(const std::string& project) const {
    auto res = post("/api/p/" + project + "/build?wait=1");
    if (!res) throw std::runtime_error("no reply to build");
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
  void set_mirror(const std::string& mirror) const {
    put_settings(*server, {{"mirror", "custom"}, {"customMirror", mirror}});
  }
  json engine(const std::string& id) const {
    json list = server->get_json("/api/engines");
    for (const json& e : list["engines"]) {
      if (e["id"] == id) return e;
    }
    return nullptr;
  }

  std::set<std::string> placed() const {
    return placed_engine_files(user / "texmf", user / "engine" / "bin" / linux_platform(),
                               user / "texmf-var");
  }
};

// From the repository over HTTP and as a folder: the list offers both engines, each install
// makes its documents compile with their own engine, uninstalling both leaves the trees as
// before, and a repository of another year or with a container changed after the package
// database listed it is refused.
TEST(EngineInstallHttp, InstallsCompileAndUninstallRemovesWhatWasPlaced) {
  RepoServer repo(QUOR_SOURCE_DIR, build_local_repository(QUOR_SOURCE_DIR,
                                                          fs::path(QUOR_BINARY_DIR) / "texlive-repo"));
  EngineService s(repo.url() + "/tlnet/");

  json list = s.server->get_json("/api/engines");
  EXPECT_EQ(list["managed"], true);
  EXPECT_EQ(list["year"], 2022);
  EXPECT_EQ(list["platform"], linux_platform());
  for (const char* id : {"luahbtex", "ptex"}) {
    json e = s.engine(id);
    EXPECT_EQ(e["installed"], false) << id;
    EXPECT_FALSE(e["containers"].empty()) << id;
  }
  EXPECT_NE(s.build("lua")["engine"], "lualatex");

  std::set<std::string> before = s.placed();
  auto installed = s.post("/api/engines/luahbtex/install");
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->status, 200) << installed->body;
  json reply = json::parse(installed->body);
  EXPECT_EQ(installed->body, "{\"id\":\"luahbtex\",\"bytes\":" + reply["bytes"].dump() +
                                 ",\"archive\":null}");
  json lua = s.build("lua");
  EXPECT_EQ(lua["engine"], "lualatex");
  EXPECT_EQ(lua["ok"], true) << lua.dump();

  s.set_mirror((s.repository / "tlnet").string());
  installed = s.post("/api/engines/ptex/install", R"({"source":"tlnet"})");
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->status, 200) << installed->body;
  json ja = s.build("ja");
  EXPECT_EQ(ja["engine"], "platex");
  EXPECT_EQ(ja["ok"], true) << ja.dump();

  for (const char* id : {"luahbtex", "ptex"}) {
    json e = s.engine(id);
    EXPECT_EQ(e["installed"], true) << id;
    json manifest = json::parse(read_text(s.user / "engine" / (std::string(id) + ".json")));
    EXPECT_EQ(e["bytes"], manifest["bytes"]) << id;
    EXPECT_GT(manifest["bytes"].get<uint64_t>(), 0u) << id;
  }
  json ptex = json::parse(read_text(s.user / "engine" / "ptex.json"));
  EXPECT_EQ(ptex["bins"], json({"euptex", "platex", "uplatex"}));
  EXPECT_EQ(ptex["kanji"], true);
  EXPECT_NE(s.placed(), before);

  for (const char* id : {"luahbtex", "ptex"}) {
    auto removed = s.post("/api/engines/" + std::string(id) + "/uninstall");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->status, 200) << removed->body;
  }
  EXPECT_EQ(s.placed(), before);
  EXPECT_EQ(s.engine("luahbtex")["installed"], false);

  s.set_mirror(repo.url() + "/next/tlnet");
  auto refused = s.post("/api/engines/luahbtex/install");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  json error = json::parse(refused->body);
  EXPECT_EQ(error["code"], "engines.repoYear");
  EXPECT_EQ(error["params"]["year"], "2023");
  EXPECT_EQ(error["params"]["want"], "2022");
  EXPECT_EQ(s.placed(), before);

  std::string binary = "luahbtex." + linux_platform() + ".tar.xz";
  fs::path tampered = copy_repository(s.repository / "tlnet", s.dir.path / "tampered");
  change_one_byte(tampered / "archive" / binary);
  RepoServer tampered_server(QUOR_SOURCE_DIR, tampered);
  s.set_mirror(tampered_server.url());
  refused = s.post("/api/engines/luahbtex/install");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  error = json::parse(refused->body);
  EXPECT_EQ(error["code"], "engines.installFailed");
  EXPECT_EQ(error["message"], binary + "：容器的 SHA-512 校验和与软件源所列不符，不安装");
  EXPECT_EQ(s.placed(), before);
  EXPECT_FALSE(fs::exists(s.user / "engine" / "luahbtex.json"));
}

// Uploaded containers: staged one by one (while another install holds the busy flag), an import
// install with one missing names it, and with all of them the engine installs and compiles; the
// staged files go.
TEST(EngineInstallHttp, ImportedContainersInstall) {
  fs::path repository = build_local_repository(QUOR_SOURCE_DIR,
                                               fs::path(QUOR_BINARY_DIR) / "texlive-repo");
  auto stalled = std::make_unique<RepoServer>(QUOR_SOURCE_DIR, repository / "tlnet",
                                              std::string("/archive/"));
  EngineService s(stalled->url());
  std::string plat = linux_platform();
  fs::path archive = repository / "tlnet" / "archive";

  // A download that hangs keeps an install running (its work folder in the service's TMPDIR
  // shows it has begun); meanwhile installs are refused and the import route still stages files.
  auto running = std::async(std::launch::async, [&] { return s.post("/api/engines/ptex/install"); });
  const std::string work_prefix = "quor-engine-" + std::to_string(s.server->pid()) + "-";
  fs::path work;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(s.dir.path / "tmp", ec)) {
      if (entry.path().filename().native().starts_with(work_prefix)) work = entry.path();
    }
    return !work.empty();
  }));
  auto busy = s.post("/api/engines/no-such-engine/install");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(json::parse(busy->body)["code"], "case.busy");
  auto staged = s.post("/api/engines/import/luahbtex.tar.xz", read_text(archive / "luahbtex.tar.xz"),
                       "application/octet-stream");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->status, 200) << staged->body;
  EXPECT_EQ(staged->body, R"({"engines":["luahbtex"]})");
  stalled.reset();
  auto ended = running.get();
  ASSERT_TRUE(ended);
  EXPECT_EQ(json::parse(ended->body)["code"], "engines.downloadFailed") << ended->body;
  EXPECT_FALSE(fs::exists(work));

  auto foreign = s.post("/api/engines/import/luahbtex.aarch64-darwin.tar.xz", "x",
                        "application/octet-stream");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 400);
  EXPECT_EQ(json::parse(foreign->body)["params"]["file"], "luahbtex.aarch64-darwin.tar.xz");

  auto missing = s.post("/api/engines/luahbtex/install", R"({"source":"import"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  std::string rest = "luahbtex." + plat + ".tar.xz, luatex.tar.xz, luaotfload.tar.xz";
  EXPECT_EQ(json::parse(missing->body)["code"], "engines.importMissing");
  EXPECT_EQ(json::parse(missing->body)["params"]["files"], rest);

  for (const std::string& name : {"luahbtex." + plat + ".tar.xz", std::string("luatex.tar.xz"),
                                 std::string("luaotfload.tar.xz")}) {
    auto res = s.post("/api/engines/import/" + name, read_text(archive / name),
                      "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << name << " " << res->body;
  }
  EXPECT_EQ(s.server->get_json("/api/engines")["staged"].size(), 4u);

  auto installed = s.post("/api/engines/luahbtex/install", R"({"source":"import"})");
  ASSERT_TRUE(installed);
  ASSERT_EQ(installed->status, 200) << installed->body;
  EXPECT_FALSE(fs::exists(s.user / "engine" / "import"));
  json lua = s.build("lua");
  EXPECT_EQ(lua["engine"], "lualatex");
  EXPECT_EQ(lua["ok"], true) << lua.dump();
}

// Refusals that come before any work: ids outside the installable entries and uploads over the
// import limit with the built-in TeX, and both routes with the user's own TeX.
TEST(EngineInstallHttp, RefusesUnknownIdsOversizedUploadsAndTheUsersOwnTex) {
  EngineService managed("/nowhere");
  for (const char* id : {"xetex", "pdftex", "LuaHBTeX"}) {
    auto res = managed.post("/api/engines/" + std::string(id) + "/install");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << id;
    EXPECT_EQ(res->body, json({{"code", "engines.unknown"},
                               {"message", id},
                               {"params", {{"detail", id}, {"engine", id}}}})
                             .dump());
  }

  // Containers are staged up to 64 MiB: more than the default body limit, less than unbounded.
  for (auto [size, status] : {std::pair<size_t, int>{3u << 20, 200}, {(64u << 20) + 1, 413}}) {
    auto res = managed.post("/api/engines/import/luatex.tar.xz", std::string(size, 'x'),
                            "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << size;
  }

  ServiceHome own;
  write_fake_tex(own.bin, "2024-06-01");
  auto server = own.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  for (const char* path : {"/api/engines/luahbtex/install", "/api/engines/import/luatex.tar.xz"}) {
    auto res = server->client().Post(path, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409) << path;
    EXPECT_EQ(json::parse(res->body)["code"], "engines.unmanaged") << path;
  }
}

}  // namespace
}  // namespace quor_test
