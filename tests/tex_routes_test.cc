// The engine, compatibility-fix, library-switch and download-source probe routes of a running
// service, over HTTP on 127.0.0.1 with Debian's TeX Live on the PATH.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "server_fixture.h"
#include "test_support.h"

namespace quor_test {
namespace {

// A folder of links to Debian's TeX programs without lualatex, platex and uplatex.
fs::path tex_without_lualatex(const fs::path& at) {
  fs::create_directories(at);
  for (const char* name : {"xelatex", "pdflatex", "kpsewhich"}) {
    fs::create_symlink(fs::path("/usr/bin") / name, at / name);
  }
  return at;
}

json put_json(const ProjectService& s, const std::string& path, const json& body, int status) {
  auto res = s.server->client().Put(path.c_str(), body.dump(), "application/json");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, status) << path << " " << res->body;
  return json::parse(res->body);
}

TEST(TexRoutes, EngineOfProject) {
  fs::path bin;
  ProjectService s({{"main.tex", "\\documentclass{article}\n\\usepackage{luatexja}\n"
                                 "\\begin{document}x\\end{document}\n"}},
                   [&](std::map<std::string, std::string>& env) {
                     bin = tex_without_lualatex(fs::path(env["PATH"]).parent_path() / "tex");
                     env["PATH"] = bin.string();  // /bin is /usr/bin on Debian
                   });
  // lualatex is wanted but not installed: xelatex runs and the reply says why.
  json missing = s.server->get_json("/api/p/p/engine");
  EXPECT_EQ(missing, json::parse(R"({"mode":"auto","program":"xelatex","reason":{"detail":"luatexja",
      "kind":"preamble"},"source":"missing","switchable":true,"wanted":"lualatex"})"));

  // A saved pdflatex is found and used.
  json saved = put_json(s, "/api/p/p/engine", {{"mode", "pdflatex"}}, 200);
  EXPECT_EQ(saved["source"], "user");
  EXPECT_EQ(saved["program"], "pdflatex");
  EXPECT_TRUE(saved["reason"].is_null());
  // Only the exact names are accepted.
  for (const char* mode : {"XeLaTeX", " xelatex", "xetex"}) {
    json refused = put_json(s, "/api/p/p/engine", {{"mode", mode}}, 400);
    EXPECT_EQ(refused["code"], "engine.unknown");
    EXPECT_EQ(refused["params"]["engine"], mode);
  }
  // A hand-written alias is used as the engine, shown as written.
  write_text(s.home.data / "projects" / "p.json", R"({"engine":"xetex"})");
  json alias = s.server->get_json("/api/p/p/engine");
  EXPECT_EQ(alias["mode"], "xetex");
  EXPECT_EQ(alias["program"], "xelatex");
  EXPECT_EQ(alias["source"], "user");
  // "auto" clears the engine and keeps a saved entry.
  write_text(s.home.data / "projects" / "p.json", R"({"engine":"platex","entry":"main.tex"})");
  json cleared = put_json(s, "/api/p/p/engine", {{"mode", "auto"}}, 200);
  EXPECT_EQ(cleared["mode"], "auto");
  EXPECT_EQ(json::parse(read_text(s.home.data / "projects" / "p.json"))["entry"], "main.tex");
  // Template previews are read-only even when they do not exist; unknown projects are 404.
  EXPECT_EQ(put_json(s, "/api/p/~nothing/engine", {{"mode", "auto"}}, 403)["code"], "preview.readOnly");
  EXPECT_EQ(s.get("/api/p/none/engine")->status, 404);
  // An archived project may not switch.
  write_text(s.root / ".quor-archived", "");
  EXPECT_EQ(s.server->get_json("/api/p/p/engine")["switchable"], false);
  EXPECT_EQ(put_json(s, "/api/p/p/engine", {{"mode", "auto"}}, 403)["code"],
            "project.archivedReadOnly");
}

TEST(TexRoutes, FixedEngineWithoutTex) {
  ProjectService s(std::vector<std::pair<std::string, std::string>>{
      {"main.tex", "\\documentclass{ctexart}\n"}});
  EXPECT_EQ(s.server->get_json("/api/p/p/engine"),
            json::parse(R"({"mode":"auto","program":"mock","source":"fixed","switchable":false})"));
  json saved = put_json(s, "/api/p/p/engine", {{"mode", "lualatex"}}, 200);
  EXPECT_EQ(saved, json::parse(
                       R"({"mode":"lualatex","program":"mock","source":"fixed","switchable":false})"));
}

// A failed build whose class patch of \@combinedblfloats fails names the line in its reply; the
// fix of that line makes the next build succeed.
TEST(TexRoutes, FailedPatchOfABuildNamesTheLineToFix) {
  ProjectService s({{"main.tex", "\\documentclass{oldcls}\n\\begin{document}\nx\n\\end{document}\n"},
                    {"oldcls.cls",
                     "\\NeedsTeXFormat{LaTeX2e}\n\\LoadClass{article}\n\\RequirePackage{etoolbox}\n"
                     "\\patchcmd{\\@combinedblfloats}{\\box\\@outputbox}{\\unvbox\\@outputbox}{}"
                     "{\\errmessage{\\noexpand patch failed}}\n"}},
                   [](std::map<std::string, std::string>& env) {
                     env["PATH"] = "/usr/bin:/bin";
                     // Room for a compile with a cold cache on a loaded machine.
                     write_text(fs::path(env["QUOR_HOME"]) / "settings.json",
                                R"({"timeoutSecs":1800})");
                   });
  auto failed = s.post("/api/p/p/build?wait=1", json::object());
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->status, 200) << failed->body;
  EXPECT_EQ(body_of(failed)["ok"], false);
  EXPECT_EQ(body_of(failed)["compat"],
            json::parse(R"([{"id":"combinedblfloats","file":"oldcls.cls","line":4}])"))
      << failed->body;
  auto fix = s.post("/api/p/p/compat", {{"id", "combinedblfloats"}, {"file", "oldcls.cls"}});
  ASSERT_TRUE(fix);
  ASSERT_EQ(fix->status, 200) << fix->body;
  auto fixed = s.post("/api/p/p/build?wait=1", json::object());
  ASSERT_TRUE(fixed);
  EXPECT_EQ(body_of(fixed)["ok"], true) << fixed->body;
  EXPECT_FALSE(body_of(fixed).contains("compat")) << fixed->body;
}

TEST(TexRoutes, CompatFixRewritesFileAndKeepsVersion) {
  const std::string cls =
      "\\patchcmd{\\@combinedblfloats}{a}{b}{}{\\errmessage{\\noexpand patch failed}}\r\n"
      "\\patchcmd{\\@combinedblfloats}{c}{d}{}{\\errmessage{\\noexpand patch failed}}";
  ProjectService s({{"main.tex", "\\documentclass{old}\n\\usepackage{CJKutf8} % legacy\n"
                                 "\\begin{document}中文\\end{document}\n"},
                    {"old.cls", cls}});
  auto post = [&](const json& body) { return s.post("/api/p/p/compat", body); };
  // A second name of the file outside the project: a rewrite in place would change it too.
  fs::path other_name = s.home.dir.path / "old-link.cls";
  fs::create_hard_link(s.root / "old.cls", other_name);

  auto res = post({{"id", "combinedblfloats"}, {"file", "old.cls"}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res), json::parse(R"({"changed":2,"ok":true})"));
  std::string comment = " % Quor: LaTeX 2021+ changed \\@combinedblfloats; skip the patch instead of failing";
  EXPECT_EQ(read_text(s.root / "old.cls"),
            "\\patchcmd{\\@combinedblfloats}{a}{b}{}{}" + comment + "\r\n"
            "\\patchcmd{\\@combinedblfloats}{c}{d}{}{}" + comment);
  EXPECT_EQ(read_text(other_name), cls);
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(s.root)) files += entry.is_regular_file();
  EXPECT_EQ(files, 2u);
  // The text before the repair is a version of the file.
  json versions = s.server->get_json("/api/p/p/history?path=old.cls");
  ASSERT_EQ(versions["versions"].size(), 1u) << versions.dump();

  res = post({{"id", "cjkutf8"}, {"file", "main.tex"}});
  ASSERT_EQ(res->status, 200) << res->body;
  std::string main = read_text(s.root / "main.tex");
  EXPECT_NE(main.find("\\DeclareDocumentEnvironment{CJK*}{omm}{}{}\\usepackage[scheme=plain]{ctex}"
                      " % legacy % Quor: CJK/CJKutf8 is pdfLaTeX-only"),
            std::string::npos)
      << main;

  struct Case {
    json body;
    int status;
    const char* code;
  };
  const Case refusals[] = {
      {{{"id", "cjkutf8"}, {"file", "main.tex"}}, 400, "compat.nothing"},
      {{{"id", "foo"}, {"file", "main.tex"}}, 400, "compat.unknown"},
      {{{"id", "cjkutf8"}, {"file", "../outside.tex"}}, 400, "path.parent"},
      {{{"id", "cjkutf8"}, {"file", "gone.tex"}}, 400, "file.readFailed"},
      {{{"id", "cjkutf8"}}, 422, "request.badBody"},
  };
  for (const Case& c : refusals) {
    auto r = post(c.body);
    EXPECT_EQ(r->status, c.status) << c.body.dump() << r->body;
    EXPECT_EQ(body_of(r)["code"], c.code) << c.body.dump();
  }
  EXPECT_EQ(body_of(post({{"id", "foo"}, {"file", "main.tex"}}))["message"], "不认识的修复项：foo");
}

struct LibraryCase {
  ProjectService s{std::vector<std::pair<std::string, std::string>>{{"main.tex", "x"}}};
  fs::path library = s.home.data / "quires";
  httplib::Result switch_to(const json& body) { return s.post("/api/settings/library", body); }
};

TEST(TexRoutes, LibrarySwitchMovesAndRefuses) {
  LibraryCase c;
  write_text(c.library / "q" / "main.tex", "q");
  write_text(c.library / ".templates" / "t" / "main.tex", "t");
  write_text(c.library / ".hidden" / "h", "h");
  write_text(c.library / "loose.txt", "l");
  fs::path target = c.s.home.dir.path / "new";
  write_text(target / "q" / "taken", "already here");

  struct Refusal {
    json body;
    int status;
    const char* code;
  };
  const Refusal refusals[] = {
      {{{"path", "relative/lib"}}, 400, "folder.notAbsolute"},
      {{{"path", c.library.string()}}, 400, "settings.librarySame"},
      {{{"path", (c.library / "sub").string()}}, 400, "settings.libraryNested"},
      {{{"path", c.library.parent_path().string()}}, 400, "settings.libraryNested"},
      {{{"path", "/proc/quor-cannot-create"}}, 400, "settings.libraryCreateFailed"},
  };
  for (const Refusal& r : refusals) {
    auto res = c.switch_to(r.body);
    EXPECT_EQ(res->status, r.status) << r.body.dump() << res->body;
    EXPECT_EQ(body_of(res)["code"], r.code) << r.body.dump();
  }
  EXPECT_TRUE(fs::is_directory(c.library / "sub"));  // created before it was refused

  EXPECT_EQ(c.s.get("/api/p/p/project")->status, 200);  // registered in the old library
  auto res = c.switch_to({{"path", target.string() + "/"}, {"moveProjects", true}});
  ASSERT_EQ(res->status, 200) << res->body;
  json reply = body_of(res);
  EXPECT_EQ(reply["library"], fs::canonical(target).string());
  EXPECT_EQ(reply["moved"], 3);  // p, .templates, sub
  EXPECT_EQ(reply["left"], json::array({"q"}));
  EXPECT_TRUE(fs::exists(target / "p" / "main.tex"));
  EXPECT_TRUE(fs::exists(target / ".templates" / "t" / "main.tex"));
  EXPECT_TRUE(fs::exists(c.library / ".hidden" / "h"));
  EXPECT_TRUE(fs::exists(c.library / "loose.txt"));
  EXPECT_EQ(read_text(target / "q" / "taken"), "already here");
  EXPECT_EQ(json::parse(read_text(c.s.home.data / "settings.json"))["library"],
            fs::canonical(target).string());
  EXPECT_EQ(c.s.server->get_json("/api/settings")["env"]["library"], fs::canonical(target).string());
  EXPECT_EQ(c.s.get("/api/p/p/project")->status, 200);  // found again in the new library

  // Back to the default without moving: stored as null, nothing moves.
  res = c.switch_to({{"path", "  "}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["moved"], 0);
  EXPECT_EQ(body_of(res)["left"], json::array());
  EXPECT_TRUE(json::parse(read_text(c.s.home.data / "settings.json"))["library"].is_null());
  EXPECT_TRUE(fs::exists(target / "p"));
}

// settings.json that cannot be written: the switch fails and no project folder has moved.
TEST(TexRoutes, LibrarySwitchWithUnwritableSettingsMovesNothing) {
  LibraryCase c;
  fs::path target = c.s.home.dir.path / "new";
  // The data folder as a read-only bind mount over itself: settings.json cannot be replaced.
  fs::path data = c.s.home.data;
  ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0) << "bind mount";
  int remounted = mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  if (remounted != 0) umount(data.c_str());
  ASSERT_EQ(remounted, 0) << "read-only remount";
  auto res = c.switch_to({{"path", target.string()}, {"moveProjects", true}});
  umount(data.c_str());
  ASSERT_EQ(res->status, 500) << res->body;
  EXPECT_EQ(body_of(res)["code"], "settings.saveFailed");
  EXPECT_TRUE(body_of(res)["params"].contains("detail"));
  EXPECT_TRUE(fs::exists(c.library / "p" / "main.tex"));
  EXPECT_FALSE(fs::exists(target / "p"));
  EXPECT_EQ(c.s.server->get_json("/api/settings")["env"]["library"],
            fs::canonical(c.library).string());
}

TEST(TexRoutes, MirrorProbeCandidates) {
  ServiceHome home;
  fs::path tlnet = home.dir.path / "tlnet";
  write_text(tlnet / "tlpkg" / "texlive.tlpdb", "name x\n");
  // A tlmgr that names the local folder as its repository.
  write_text(home.bin / "tlmgr", "#!/bin/sh\necho 'Default package repository (repository): " +
                                     tlnet.string() + "'\n");
  fs::permissions(home.bin / "tlmgr", fs::perms::owner_all);
  auto server = home.start();
  ASSERT_TRUE(server->serving());
  auto probe = [&](const json& body) {
    auto res = server->client().Post("/api/settings/mirrors/probe", body.dump(), "application/json");
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  };
  // No curl on this PATH: every URL is null, local folders answer 0.
  json plain = probe(json::object());
  EXPECT_EQ(plain.size(), 9u) << plain.dump();
  EXPECT_TRUE(plain["ctan"].is_null());
  EXPECT_EQ(plain["tlmgr"], 0);
  json custom = probe({{"custom", "  " + tlnet.string() + "  "}});
  EXPECT_EQ(custom["custom"], 0);
  for (const std::string& bad : {std::string("relative/tlnet"), std::string("https://a b"), std::string(600, 'x'),
                                 home.dir.path.string()}) {
    EXPECT_FALSE(probe({{"custom", bad}}).contains("custom")) << bad;
  }
}

}  // namespace
}  // namespace quor_test
