// The engine list, the engine uninstall and the missing-engine report of a build over HTTP with
// the built-in TeX Live: an engine laid into the user tree as an install leaves it (Debian's real
// binaries and runtime files), then removed; a manifest that names files elsewhere removes nothing
// outside.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "builtin_luatex_cache.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

const std::string kPlatform = [] {
  std::string machine = "x86_64";
#if defined(__aarch64__)
  machine = "aarch64";
#endif
  return machine + "-linux";
}();

// Every entry below `root` (links not followed) with its kind and, for a file, its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      entries[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      entries[rel] = "dir";
    } else {
      entries[rel] = "file " + std::to_string(fs::file_size(it->path()));
    }
  }
  return entries;
}

// A service with the built-in TeX chosen, and its per-year user tree. Its LuaTeX caches are the
// filled ones the build tree keeps: the start's own fill, which would write the user tree while
// a test looks at it, has nothing to do.
struct BuiltinService {
  ServiceHome home;
  fs::path user = home.data / "texlive" / "2022";
  fs::path texmf = user / "texmf";
  fs::path var = user / "texmf-var";
  fs::path engine = user / "engine";
  fs::path bin = engine / "bin" / kPlatform;
  std::unique_ptr<ServerProcess> server;

  BuiltinService() {
    fs::path program = install_with_builtin_tex(home.dir.path / "app");
    auto env = home.env();
    env["PATH"] = "/usr/bin:/bin";
    env["QUOR_TEX"] = "bundled";
    env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
    server = std::make_unique<ServerProcess>(home.dir.path, env, program);
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }
  // Waits until the start-up work on the user tree is over: the engine folder's links are made
  // and the tree stays the same for a second.
  void settle() const {
    ASSERT_TRUE(eventually([&] { return fs::is_directory(bin); }));
    auto last = snapshot(user);
    ASSERT_TRUE(eventually([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      auto now = snapshot(user);
      bool same = now == last;
      last = std::move(now);
      return same;
    }));
  }
  httplib::Result uninstall(const std::string& id) const {
    return server->client().Post(("/api/engines/" + id + "/uninstall").c_str(), "",
                                 "application/json");
  }
  json listed(const std::string& id) const {
    json list = server->get_json("/api/engines");
    for (const json& e : list["engines"]) {
      if (e["id"] == id) return e;
    }
    ADD_FAILURE() << list.dump();
    return nullptr;
  }
};

// Copies a file of Debian's TeX Live into the tree at `rel` and gives the absolute path.
fs::path place(const fs::path& tree, const std::string& rel, const fs::path& from) {
  fs::path to = tree / rel;
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

TEST(EngineUninstall, RemovesWhatTheManifestPlacedAndNothingElse) {
  BuiltinService s;
  ASSERT_TRUE(s.server->serving());
  s.settle();
  write_text(s.texmf / "tex" / "latex" / "mine" / "mine.sty", "% the user's own package\n");
  fs::create_directories(s.var);  // never removed, as the format build makes it
  const auto before = snapshot(s.user);

  // What an install of LuaHBTeX leaves: the binary and its program link, runtime files and the
  // format, and the manifest; plus a file outside that the manifest must not reach.
  fs::copy_file("/usr/bin/luahbtex", s.bin / "luahbtex");
  fs::create_symlink("luahbtex", s.bin / "lualatex");
  const fs::path dist = "/usr/share/texlive/texmf-dist";
  std::vector<fs::path> runfiles = {
      place(s.texmf, "tex/luatex/luaotfload/luaotfload.sty",
            dist / "tex/luatex/luaotfload/luaotfload.sty"),
      place(s.texmf, "tex/luatex/luaotfload/luaotfload-main.lua",
            dist / "tex/luatex/luaotfload/luaotfload-main.lua"),
      place(s.texmf, "tex/latex/mine/lua-extra.sty", dist / "tex/luatex/luaotfload/luaotfload.sty"),
  };
  fs::path fmt = place(s.var, "web2c/luahbtex/lualatex.fmt", "/usr/bin/luahbtex");
  fs::path outside = s.home.dir.path / "outside";
  write_text(outside / "precious.txt", "keep");
  fs::create_directory_symlink(outside, s.texmf / "escape");
  json manifest = {{"year", 2022},
                   {"bins", {"luahbtex", "lualatex"}},
                   {"runfiles",
                    {runfiles[0].string(), runfiles[1].string(), runfiles[2].string(),
                     (outside / "precious.txt").string(),
                     (s.texmf / "tex/../../../../../outside/precious.txt").string(),
                     (s.texmf / "escape/precious.txt").string()}},
                   {"formats", {fmt.string()}},
                   {"bytes", 4242},
                   {"base", ""},
                   {"kanji", false}};
  write_text(s.engine / "luahbtex.json", manifest.dump(2));

  json installed = s.listed("luahbtex");
  EXPECT_EQ(installed["installed"], true);
  EXPECT_EQ(installed["bytes"], 4242);

  auto res = s.uninstall("luahbtex");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body, R"({"ok":true})");

  fs::remove(s.texmf / "escape");  // the test's own link, not the engine's
  EXPECT_EQ(snapshot(s.user), before);
  EXPECT_EQ(read_text(outside / "precious.txt"), "keep");
  std::string err = s.server->stderr_text();
  EXPECT_EQ(count_occurrences(err, "[engines] LuaHBTeX 的清单列出了引擎目录和用户目录以外的 "), 3u)
      << err;

  json after = s.listed("luahbtex");
  EXPECT_EQ(after["installed"], false);
  EXPECT_EQ(after["bytes"], kPlatform == "aarch64-linux" ? 3308224 : 3433148);

  // Never installed: success, nothing touched.
  res = s.uninstall("luahbtex");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(snapshot(s.user), before);
}

TEST(EngineUninstall, KanjiMapsAreSwitchedOffWithThePTeXFiles) {
  BuiltinService s;
  ASSERT_TRUE(s.server->serving());
  s.settle();
  fs::copy_file("/usr/bin/euptex", s.bin / "euptex");
  for (const char* link : {"platex", "uplatex"}) fs::create_symlink("euptex", s.bin / link);
  fs::path map = place(s.texmf, "fonts/map/dvipdfmx/ptex-fontmaps/haranoaji/ptex-haranoaji.map",
                       "/usr/share/texlive/texmf-dist/fonts/map/dvipdfmx/ptex-fontmaps/haranoaji/"
                       "ptex-haranoaji.map");
  json manifest = {{"year", 2022},         {"bins", {"euptex", "platex", "uplatex"}},
                   {"runfiles", {map}},    {"formats", json::array()},
                   {"bytes", 1},           {"base", ""},
                   {"kanji", true}};
  write_text(s.engine / "ptex.json", manifest.dump());
  EXPECT_EQ(s.listed("ptex")["installed"], true);

  auto res = s.uninstall("ptex");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_FALSE(fs::exists(s.engine / "ptex.json"));
  EXPECT_FALSE(fs::exists(s.bin / "euptex"));
  EXPECT_FALSE(fs::is_symlink(s.bin / "uplatex"));
  EXPECT_FALSE(fs::exists(s.texmf / "fonts"));
  EXPECT_EQ(s.server->stderr_text().find("日文字体映射失败"), std::string::npos)
      << s.server->stderr_text();
  EXPECT_EQ(s.listed("ptex")["installed"], false);
}

TEST(EngineList, OwnTexOverHttpListsByPathAndRefusesUninstall) {
  ServiceHome home;
  write_text(home.bin / "xelatex", "#!/bin/sh\n");
  auto server = home.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  auto res = server->client().Get("/api/engines");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  json list = json::parse(res->body);
  EXPECT_EQ(list["managed"], false);
  EXPECT_TRUE(list["platform"].is_null());
  EXPECT_EQ(list["engines"][0]["installed"], true);
  EXPECT_EQ(list["engines"][1]["installed"], false);

  auto refused = server->client().Post("/api/engines/nosuch/uninstall", "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(json::parse(refused->body)["code"], "engines.unmanaged");
}

// A built-in TeX Live without LuaTeX: a lualatex project builds with xelatex, and the report of
// the missing engine carries the download size of the engine list.
TEST(EngineMissing, BuiltinTexWithoutLuaTeXNamesTheDownloadSize) {
  ServiceHome home;
  fs::path app = home.dir.path / "app";
  fs::path texlive = app / "share" / "quor" / "texlive";
  fs::create_directories(app / "bin");
  fs::create_directories(texlive.parent_path());
  fs::copy_file(QUOR_SERVER_BIN, app / "bin" / "quor-server");
  fs::copy(assembled_builtin_tex(), texlive,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const auto& item : fs::directory_iterator(texlive / "bin" / kPlatform)) {
    if (item.path().filename().string().starts_with("lua")) fs::remove(item.path());
  }
  fs::path project = home.data / "quires" / "p";
  write_text(project / "main.tex", "% !TEX program = lualatex\n\\documentclass{article}\n"
                                   "\\begin{document}\nHi\n\\end{document}\n");
  // Room for a compile with a cold cache on a loaded machine.
  write_text(home.data / "settings.json", R"({"timeoutSecs":1800})");
  auto env = home.env();
  env["QUOR_TEX"] = "bundled";
  ServerProcess server(home.dir.path, env, app / "bin" / "quor-server");
  ASSERT_TRUE(server.serving()) << server.stderr_text();

  auto client = server.client();
  client.set_read_timeout(900, 0);
  auto res = client.Post("/api/p/p/build?wait=1", "", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["engine"], "xelatex") << reply.dump();
  json want = {{"bytes", kPlatform == "aarch64-linux" ? 3308224 : 3433148},
               {"engine", "luahbtex"},
               {"managed", true},
               {"name", "LuaHBTeX"},
               {"program", "lualatex"}};
  EXPECT_EQ(reply["engineMissing"], want);
}

}  // namespace
}  // namespace quor_test
