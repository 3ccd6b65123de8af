// The maintenance routes of the user's own TeX over HTTP on 127.0.0.1: tlmgr's check and update
// of itself, an install that needs an administrator, and the MiKTeX maintenance and console.
// tlmgr, pkexec and the MiKTeX tools are scripts that record their arguments, since no machine
// here has MiKTeX or the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server_fixture.h"
#include "test_support.h"

namespace quor_test {
namespace {

// Scripts that append "<name> <args>" to `calls` and act as `control` says for that call: the
// file named after the call (blanks and slashes as "_") with ".out" is printed, ".sleep" gives
// the seconds to wait and ".rc" the exit status. Only absolute tools, so any PATH will do.
struct FakeTools {
  fs::path control;
  fs::path calls;

  explicit FakeTools(const fs::path& dir) : control(dir / "control"), calls(dir / "calls") {
    fs::create_directories(control);
  }
  void add(const fs::path& bin, const std::string& name) const {
    fs::create_directories(bin);
    write_text(bin / name,
               "#!/bin/sh\nn=${0##*/}\necho \"$n $*\" >> '" + calls.string() +
                   "'\nf='" + control.string() + "'/$(echo \"$n $*\" | /usr/bin/tr ' /' '__')\n"
                   "[ -f \"$f.out\" ] && /bin/cat \"$f.out\"\n"
                   "[ -f \"$f.sleep\" ] && /bin/sleep $(/bin/cat \"$f.sleep\")\n"
                   "while [ -f \"$f.hold\" ]; do /bin/sleep 0.05; done\n"
                   "[ -f \"$f.rc\" ] && exit $(/bin/cat \"$f.rc\")\nexit 0\n");
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  // What the call `call` ("tlmgr update --self") prints and how it exits.
  void on(std::string call, const std::string& out, int rc = 0, int sleep = 0) const {
    for (char& c : call) {
      if (c == ' ' || c == '/') c = '_';
    }
    write_text(control / (call + ".out"), out);
    write_text(control / (call + ".rc"), std::to_string(rc));
    fs::remove(control / (call + ".sleep"));
    if (sleep > 0) write_text(control / (call + ".sleep"), std::to_string(sleep));
  }
  void reset() const {
    fs::remove_all(control);
    fs::create_directories(control);
    fs::remove(calls);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = fs::exists(calls) ? read_text(calls) : "";
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
};

httplib::Result post(const ServerProcess& server, const std::string& path) {
  return server.client().Post(path.c_str(), "", "application/json");
}

// A TeX Live laid out as an installation (root/bin/<platform>) with a fake own TeX and a fake
// tlmgr (and pkexec) beside it; the service runs with that folder as its PATH.
struct OwnTexLive {
  ServiceHome home;
  fs::path root = home.dir.path / "tl";
  fs::path bin = root / "bin" / "x86_64-linux";
  FakeTools tools{home.dir.path};
  std::unique_ptr<ServerProcess> server;

  // `queue`: the text of the install queue the service starts with, when given.
  explicit OwnTexLive(bool writable = true, const std::string& queue = "") {
    if (!queue.empty()) write_text(home.data / "case" / "queue.json", queue);
    write_fake_tex(bin, "2024/11/01");
    fs::create_directories(root / "texmf-dist");
    if (writable) {
      fs::create_directories(root / "tlpkg");
    } else {
      write_text(root / "tlpkg", "");  // nothing can be created inside it
    }
    tools.add(bin, "tlmgr");
    tools.add(bin, "pkexec");
    auto env = home.env();
    env["PATH"] = bin.string();
    server = std::make_unique<ServerProcess>(home.dir.path, env);
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }
};

constexpr const char* kStaleListing =
    "location-url\thttp://example.invalid/tlnet\ntotal-bytes\t100\nend-of-header\n"
    "texlive.infra.x86_64-linux\tu\t71000\t72000\t100\t-\t-\t-\t-\t-\n"
    "texlive.infra\tu\t71000\t72000\t100\t-\t-\t-\t-\t-\nend-of-updates\n";

TEST(TlmgrRoutes, StatusOfTheOwnTexLive) {
  OwnTexLive tl;
  const std::string list_call = "tlmgr --machine-readable update --self --list";
  struct Case {
    const char* name;
    std::string out;
    int rc;
    json want;
  };
  const std::vector<Case> cases = {
      {"update listed", kStaleListing, 0,
       {{"state", "stale"}, {"admin", false}, {"local", 71000}, {"remote", 72000}}},
      {"only other packages", "end-of-header\ntexlive.infra\td\t1\t2\nfoo\tu\t1\t2\nend-of-updates\n",
       0, {{"state", "current"}, {"admin", false}}},
      {"tlmgr fails", "tlmgr: cannot contact the repository\n", 2,
       {{"state", "unknown"}, {"admin", false},
        {"detail", "tlmgr: cannot contact the repository"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl.tools.reset();
    tl.tools.on(list_call, c.out, c.rc);
    EXPECT_EQ(tl.server->get_json("/api/tex/tlmgr"), c.want);
    // The download source "tlmgr" follows tlmgr's own repository setting.
    EXPECT_EQ(tl.tools.lines(), std::vector<std::string>{list_call});
  }
  // A chosen download source is handed to tlmgr.
  put_settings(*tl.server, {{"mirror", "custom"}, {"customMirror", " http://127.0.0.1:9/tlnet "}});
  tl.tools.reset();
  tl.server->get_json("/api/tex/tlmgr");
  EXPECT_EQ(tl.tools.lines(),
            std::vector<std::string>{
                "tlmgr --machine-readable --repository http://127.0.0.1:9/tlnet update --self --list"});
}

TEST(TlmgrRoutes, SelfUpdateReports) {
  OwnTexLive tl;
  struct Case {
    const char* name;
    std::string out;
    int rc;
    bool ok, offline, updated;
  };
  const std::vector<Case> cases = {
      {"updated", "tlmgr: package repository http://example.invalid\nupdate of texlive.infra done\n",
       0, true, false, true},
      {"nothing to do", "tlmgr: no self-updates for tlmgr available\n", 0, true, false, false},
      {"network down", "tlmgr: Could not resolve host example.invalid\n", 1, false, true, false},
      {"other failure", "tlmgr: disk full\n", 1, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tl.tools.reset();
    tl.tools.on("tlmgr update --self", c.out, c.rc);
    auto res = post(*tl.server, "/api/tex/tlmgr/update");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json report = json::parse(res->body);
    EXPECT_EQ(report["ok"], c.ok);
    EXPECT_EQ(report["offline"], c.offline);
    EXPECT_EQ(report["tlmgrUpdated"], c.updated);
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_EQ(report["admin"], false);
    EXPECT_EQ(report["also"], json::array());
    EXPECT_NE(report["log"].get<std::string>().find(c.out.substr(0, c.out.find('\n'))),
              std::string::npos);
    std::vector<std::string> calls = tl.tools.lines();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "tlmgr update --self"), calls.end());
    for (const std::string& call : calls) EXPECT_EQ(call.find("--repository"), std::string::npos);
  }
  // The keys come out in their fixed order.
  tl.tools.on("tlmgr update --self", "done\n", 0);
  std::string body = post(*tl.server, "/api/tex/tlmgr/update")->body;
  EXPECT_TRUE(body.starts_with(R"({"ok":true,"cancelled":false,"admin":false,"offline":false,"log":)"))
      << body;
  EXPECT_TRUE(body.ends_with(R"(,"archive":null,"repoYear":null,"also":[],"tlmgrUpdated":true})"))
      << body;
}

TEST(TlmgrRoutes, OneTreeChangeAtATime) {
  OwnTexLive tl;
  tl.tools.on("tlmgr update --self", "slow\n", 0, 2);
  auto first = std::async(std::launch::async, [&] { return post(*tl.server, "/api/tex/tlmgr/update"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(tl.tools.calls); }));
  // Neither a second self-update nor a MiKTeX maintenance runs beside it.
  for (const char* path : {"/api/tex/tlmgr/update", "/api/tex/miktex/update"}) {
    auto busy = post(*tl.server, path);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 409) << path;
    EXPECT_EQ(body_of(busy)["code"], "case.busy");
    EXPECT_EQ(body_of(busy)["message"], "已有一次安装在进行");
  }
  EXPECT_EQ(first.get()->status, 200);
  tl.tools.on("tlmgr update --self", "quick\n", 0);
  EXPECT_EQ(post(*tl.server, "/api/tex/tlmgr/update")->status, 200);
}

TEST(TlmgrRoutes, TreeNeedingAnAdministrator) {
  OwnTexLive tl(false);
  tl.tools.on("tlmgr --machine-readable update --self --list", "end-of-updates\n", 0);
  EXPECT_EQ(tl.server->get_json("/api/tex/tlmgr"), json({{"state", "current"}, {"admin", true}}));
  // The update goes through the administrator prompt, which the user dismisses.
  tl.tools.reset();
  tl.tools.on("pkexec " + (tl.bin / "tlmgr").string() + " update --self",
              "Error executing command as another user: Request dismissed\n", 126);
  auto res = post(*tl.server, "/api/tex/tlmgr/update");
  ASSERT_EQ(res->status, 200) << res->body;
  json report = body_of(res);
  EXPECT_EQ(report["admin"], true);
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["cancelled"], true);
  EXPECT_EQ(report["offline"], false);
  EXPECT_EQ(tl.tools.lines().at(0), "pkexec " + (tl.bin / "tlmgr").string() + " update --self");
}

// An automatic install into an installation that needs an administrator is refused before
// anything runs; the same install asked for by the user goes through the administrator prompt.
TEST(TlmgrRoutes, AutomaticInstallNeedingAnAdministrator) {
  OwnTexLive tl(false, R"({"packages":{"ytableau":["p"]},"files":{},"updated":0})");
  auto install = [&](bool automatic) {
    json body = {{"packages", {"ytableau"}}, {"auto", automatic}};
    return tl.server->client().Post("/api/case/install", body.dump(), "application/json");
  };
  auto refused = install(true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409) << refused->body;
  EXPECT_EQ(body_of(refused)["code"], "case.autoNeedsAdmin");
  for (const std::string& call : tl.tools.lines()) {
    EXPECT_EQ(call.find("install"), std::string::npos) << call;
  }
  auto asked = install(false);
  ASSERT_TRUE(asked);
  ASSERT_EQ(asked->status, 200) << asked->body;
  EXPECT_EQ(body_of(asked)["admin"], true);
  EXPECT_EQ(body_of(asked)["ok"], true) << asked->body;
  std::vector<std::string> calls = tl.tools.lines();
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "pkexec " + (tl.bin / "tlmgr").string() + " install ytableau"),
            calls.end());
}

TEST(TlmgrRoutes, DoesNotApply) {
  // An own TeX without tlmgr.
  {
    ServiceHome home;
    write_fake_tex(home.bin, "2024/11/01");
    auto server = home.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
    EXPECT_EQ(server->get_json("/api/tex/tlmgr"), json({{"state", "na"}}));
    auto res = post(*server, "/api/tex/tlmgr/update");
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(body_of(res)["code"], "case.installFailed");
    EXPECT_EQ(body_of(res)["params"]["detail"], "找不到 tlmgr：本机 TeX 不是 TeX Live？");
  }
  // The built-in TeX, even with an own TeX Live and its tlmgr on the PATH.
  ServiceHome home;
  fs::path program = install_with_builtin_tex(home.dir.path / "app");
  fs::path bin = home.dir.path / "tl" / "bin" / "x86_64-linux";
  FakeTools tools(home.dir.path);
  write_fake_tex(bin, "2024/11/01");
  tools.add(bin, "tlmgr");
  auto env = home.env();
  env["PATH"] = bin.string();
  env["QUOR_TEX"] = "bundled";
  ServerProcess server(home.dir.path, env, program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  EXPECT_EQ(server.get_json("/api/tex/tlmgr"), json({{"state", "na"}}));
  auto res = post(server, "/api/tex/tlmgr/update");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(body_of(res)["code"], "case.unmanaged");
  EXPECT_EQ(body_of(res)["message"], "用的是内置 TeX，用不着更新 tlmgr");
  EXPECT_TRUE(tools.lines().empty());
}

// A service whose PATH is one folder holding a fake own TeX and the given fake MiKTeX tools.
struct MiktexHome {
  ServiceHome home;
  FakeTools tools{home.dir.path};
  std::unique_ptr<ServerProcess> server;
  explicit MiktexHome(const std::vector<std::string>& names) {
    write_fake_tex(home.bin, "2023/01/01");
    for (const std::string& name : names) tools.add(home.bin, name);
    server = home.start();
    EXPECT_TRUE(server->serving()) << server->stderr_text();
  }
};

TEST(MiktexRoutes, StepsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> tools;
    std::vector<std::pair<std::string, std::string>> outputs;  // call, printed text (status 1)
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"one tool", {"miktex", "mpm", "initexmf"}, {{"miktex formats build", "format failed"}},
       {"miktex packages update-package-database", "miktex packages update",
        "miktex fndb refresh", "miktex formats build"}},
      {"older miktex", {"miktex", "mpm", "initexmf"},
       {{"miktex packages update-package-database", "Unknown topic: packages"}},
       {"miktex packages update-package-database", "mpm --update-db", "mpm --update",
        "initexmf --update-fndb", "initexmf --dump"}},
      {"mpm without initexmf", {"mpm"}, {}, {"mpm --update-db", "mpm --update"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MiktexHome m(c.tools);
    for (const auto& [call, out] : c.outputs) m.tools.on(call, out + "\n", 1);
    EXPECT_EQ(m.server->get_json("/api/tex")["own"]["kernel"], "2023-01-01");
    // The update brings a newer kernel, which the answer's TeX status shows.
    write_fake_tex(m.home.bin, "2025/06/01");
    auto res = post(*m.server, "/api/tex/miktex/update");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    json reply = body_of(res);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["tex"]["own"]["kernel"], "2025-06-01");
    EXPECT_EQ(m.tools.lines(), c.calls);
    std::string log = reply["log"];
    EXPECT_TRUE(log.starts_with("> " + c.calls[0] + "\n")) << log;
    for (const std::string& call : c.calls) EXPECT_NE(log.find("> " + call + "\n"), std::string::npos);
    // A step's output follows its own line, whatever its exit status.
    for (const auto& [call, out] : c.outputs) {
      EXPECT_NE(log.find("> " + call + "\n" + out), std::string::npos) << log;
    }
  }
}

TEST(MiktexRoutes, FailedPackageUpdates) {
  MiktexHome m({"miktex"});
  struct Case {
    std::string out;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"ERROR: Permission Denied", "tex.miktex.admin"},
      {"fatal: Could not resolve host: miktex.org", "tex.miktex.offline"},
      {"this MiKTeX is too old, please upgrade", "tex.miktex.tooOld"},
      {"something else broke", "tex.miktex.failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    m.tools.reset();
    m.tools.on("miktex packages update", c.out + "\n", 1);
    auto res = post(*m.server, "/api/tex/miktex/update");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 502);
    json body = body_of(res);
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["message"], "MiKTeX 更新失败");
    EXPECT_EQ(body["params"]["log"],
              "> miktex packages update-package-database\n\n> miktex packages update\n" + c.out);
    // Nothing runs after a failed package update.
    EXPECT_EQ(m.tools.lines().size(), 2u);
  }
  // The flag is down again after failures: the next maintenance runs.
  m.tools.reset();
  EXPECT_EQ(post(*m.server, "/api/tex/miktex/update")->status, 200);
}

TEST(MiktexRoutes, NoToolsAndTheConsole) {
  MiktexHome none({});
  auto res = post(*none.server, "/api/tex/miktex/update");
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(body_of(res)["code"], "tex.miktex.noTool");
  EXPECT_EQ(body_of(res)["params"]["log"], "");
  auto console = post(*none.server, "/api/tex/miktex/console");
  EXPECT_EQ(console->status, 404);
  EXPECT_EQ(body_of(console)["code"], "tex.miktex.noConsole");
  EXPECT_EQ(body_of(console)["message"], "找不到 MiKTeX Console");

  // The console is started and not waited for: the reply comes while it still runs.
  MiktexHome with({"miktex-console"});
  // The fake console runs until the test lets it go: a route that waited for it would not answer.
  with.tools.on("miktex-console ", "", 0);
  fs::path hold = with.tools.control / "miktex-console_.hold";
  write_text(hold, "");
  auto opened = post(*with.server, "/api/tex/miktex/console");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body, R"({"ok":true})");
  EXPECT_TRUE(eventually([&] { return with.tools.lines() == std::vector<std::string>{"miktex-console "}; }));
  fs::remove(hold);
}

}  // namespace
}  // namespace quor_test
