// Outside folders over HTTP against quor-server: registering, listing, archiving, revealing and
// removing them (never while one compiles), the file that keeps them across a restart, and the
// folder chooser.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "build_fixture.h"

namespace quor_test {
namespace {

struct Folders {
  ServiceHome home;
  fs::path library = home.data / "quires";
  fs::path list_file = home.data / "folders.json";
  TempDir disk;  // folders outside the library
  std::unique_ptr<ServerProcess> server;

  void start() {
    server = home.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
  }
  fs::path make(const std::string& rel, bool with_tex = true) {
    fs::path folder = disk.path / rel;
    fs::create_directories(folder);
    if (with_tex) write_text(folder / "main.tex", "\\documentclass{article}\n");
    return folder;
  }
  httplib::Result add(const std::string& path) const {
    return server->client().Post("/api/folders", json{{"path", path}}.dump(), "application/json");
  }
  httplib::Result remove(const std::string& id) const {
    return server->client().Delete(("/api/folders/" + id).c_str());
  }
  std::vector<std::string> listed_ids() const {
    std::vector<std::string> ids;
    for (const json& row : server->get_json("/api/projects")) ids.push_back(row["id"]);
    return ids;
  }
};

json error_of(const std::string& code, const std::string& message) {
  return json{{"code", code}, {"message", message}, {"params", json::object()}};
}

TEST(OutsideFolders, AddListArchiveRevealRemoveAcrossRestart) {
  Folders s;
  fs::path thesis = s.make("one/thesis");
  s.make("two/thesis");
  s.make("Paper");
  fs::create_directories(s.library / "inlib");
  write_text(s.library / "inlib/main.tex", "x");
  s.start();

  auto res = s.add("  " + thesis.string() + "/ ");
  ASSERT_EQ(res->status, 201) << res->body;
  EXPECT_EQ(body_of(res), (json{{"id", "@thesis"}}));
  // The same folder again is the same registration.
  res = s.add(thesis.string());
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(body_of(res), (json{{"id", "@thesis"}}));
  EXPECT_EQ(s.add((s.disk.path / "two/thesis").string())->body, R"({"id":"@thesis-2"})");
  EXPECT_EQ(s.add((s.disk.path / "Paper").string())->body, R"({"id":"@Paper"})");
  EXPECT_EQ(s.add((s.library / "inlib").string())->status, 200);
  EXPECT_EQ(body_of(s.add((s.library / "inlib").string())), (json{{"id", "inlib"}}));

  std::vector<std::string> ids = s.listed_ids();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"@Paper", "@thesis", "@thesis-2", "inlib"}));

  res =
      s.server->client().Post("/api/p/@thesis/archive", R"({"archived":true})", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_NE(read_text(s.list_file).find("\"archived\": true"), std::string::npos);

  write_fake(s.home.bin / "gdbus", s.home.dir.path / "gdbus.log", 0);
  res = s.server->client().Post("/api/p/@thesis-2/reveal", "{}", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  std::vector<std::string> argv = recorded(s.home.dir.path / "gdbus.log");
  ASSERT_FALSE(argv.empty());
  EXPECT_EQ(argv[argv.size() - 2], "['file://" + (s.disk.path / "two/thesis").string() + "']");

  res = s.remove("@Paper");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res), (json{{"ok", true}}));
  EXPECT_TRUE(fs::exists(s.disk.path / "Paper/main.tex"));
  EXPECT_EQ(s.remove("@Paper")->status, 404);
  EXPECT_EQ(s.remove("inlib")->status, 404);

  s.server.reset();
  s.start();
  json list = s.server->get_json("/api/projects");
  std::map<std::string, json> rows;
  for (const json& row : list) rows[row["id"]] = row;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows["@thesis"]["folder"]);
  EXPECT_TRUE(rows["@thesis"]["archived"]);
  EXPECT_EQ(rows["@thesis"]["path"], thesis.string());
  EXPECT_FALSE(rows["@thesis-2"]["archived"]);
  EXPECT_FALSE(rows["inlib"]["folder"]);
  EXPECT_EQ(s.server->get_json("/api/p/@thesis-2/project")["entry"], "main.tex");
}

TEST(OutsideFolders, RefusedPaths) {
  Folders s;
  s.make("deep/a/b/c/d");
  write_text(s.disk.path / "deep/a/b/c/d/x.tex", "");
  fs::remove(s.disk.path / "deep/a/b/c/d/main.tex");
  write_text(s.disk.path / "file.tex", "");
  fs::create_directories(s.library);
  fs::create_directories(s.home.home / "papers/mine");
  write_text(s.home.home / "papers/mine/a.tex", "");
  s.start();
  struct Case {
    std::string path;
    int status;
    json body;
  } cases[] = {
      {"relative/path", 400, error_of("folder.notAbsolute", "请填完整路径，如 /Users/你/论文")},
      {"~", 400, error_of("folder.notAbsolute", "请填完整路径，如 /Users/你/论文")},
      {"", 400, error_of("folder.notAbsolute", "请填完整路径，如 /Users/你/论文")},
      {s.library.string(), 400,
       error_of("folder.isLibrary", "这是项目库本身，里面的项目已经在列表里了")},
      {(s.disk.path / "missing").string(), 400, error_of("folder.notFound", "找不到这个文件夹")},
      {(s.disk.path / "file.tex").string(), 400, error_of("folder.notDir", "这不是一个文件夹")},
      {(s.disk.path / "deep").string(), 400,
       error_of("folder.noTex", "这个文件夹里没有 .tex 文件")},
      {"~/papers/mine", 201, json{{"id", "@mine"}}},
      {(s.disk.path / "deep/a").string(), 201, json{{"id", "@a"}}},
  };
  for (const Case& c : cases) {
    auto res = s.add(c.path);
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_EQ(body_of(res), c.body) << c.path;
  }
}

TEST(OutsideFolders, FailedSaveLeavesTheListAsTheFileHasIt) {
  Folders s;
  fs::path a = s.make("a");
  fs::path b = s.make("b");
  s.start();
  ASSERT_EQ(s.add(a.string())->status, 201);
  // From now on the list cannot be written: a folder stands where the temporary file is renamed.
  std::string kept = read_text(s.list_file);
  fs::remove(s.list_file);
  fs::create_directories(s.list_file / "x");
  auto res = s.add(b.string());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res)["code"], "folder.saveList");
  res = s.remove("@a");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(body_of(res)["code"], "folder.saveList");
  res = s.server->client().Post("/api/p/@a/archive", R"({"archived":true})", "application/json");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(s.listed_ids(), (std::vector<std::string>{"@a"}));
  EXPECT_EQ(s.server->get_json("/api/p/@a/project")["archived"], false);
  EXPECT_EQ(s.server->client().Get("/api/p/@b/project")->status, 404);

  fs::remove_all(s.list_file);
  write_text(s.list_file, kept);
  EXPECT_EQ(body_of(s.add(b.string())), (json{{"id", "@b"}}));
}

TEST(OutsideFolders, HandEditedFileIsKeptAside) {
  Folders s;
  write_text(s.list_file, "[{\"id\": \"@x\", \"path\": \"/x\"},]  // my notes");
  fs::path a = s.make("a");
  s.start();
  EXPECT_TRUE(s.listed_ids().empty());
  ASSERT_EQ(s.add(a.string())->status, 201);
  std::vector<std::string> aside;
  for (const auto& item : fs::directory_iterator(s.home.data)) {
    std::string name = item.path().filename().string();
    if (name.starts_with("folders.json.bad-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(s.home.data / aside[0]),
            "[{\"id\": \"@x\", \"path\": \"/x\"},]  // my notes");
}

// A document that stops at the end of every pass until the file gate-<pass>.txt appears in its
// folder, so that each moment of a real build can be held while the removal is tried. The pass
// number is counted in the aux file (which therefore changes every pass: the build runs its five
// passes), and the citation makes BibTeX run after the first.
const char* kGatedDoc = R"(\documentclass{article}
\begin{document}
Text \cite{knuth}.
\bibliographystyle{plain}
\bibliography{refs}
\makeatletter
\ifdefined\passno\else\gdef\passno{0}\fi
\xdef\passno{\the\numexpr\passno+1\relax}
\immediate\write\@auxout{\gdef\string\passno{\passno}}
\newread\gate
\def\waitgate{\openin\gate=gate-\passno.txt\relax
  \ifeof\gate\expandafter\waitgate\else\closein\gate\fi}
\waitgate
\end{document}
)";

const char* kRefs = "@book{knuth, author={Donald Knuth}, title={The TeXbook}, year={1984}}\n";

// One compile slot; the library project "blocker" holds it until hold.txt appears.
const char* kBlockerDoc = R"(\documentclass{article}
\begin{document}
Blocking.
\newread\gate
\def\waitgate{\openin\gate=hold.txt\relax\ifeof\gate\expandafter\waitgate\else\closein\gate\fi}
\waitgate
\end{document}
)";

// A service with the real TeX on its PATH, one compile slot and a compile limit that allows for a
// cold cache on a loaded machine.
void start_with_tex(Folders& s) {
  write_text(s.home.data / "settings.json", R"({"parallel": 1, "timeoutSecs": 1800})");
  auto env = s.home.env();
  env["PATH"] = "/usr/bin:/bin";
  s.server = std::make_unique<ServerProcess>(s.home.dir.path, env);
  ASSERT_TRUE(s.server->serving()) << s.server->stderr_text();
}

void write_gated(const fs::path& folder) {
  write_text(folder / "main.tex", kGatedDoc);
  write_text(folder / "refs.bib", kRefs);
}

httplib::Result start_build(const Folders& s, const std::string& id) {
  auto client = s.server->client();
  client.set_read_timeout(300, 0);
  return client.Post(("/api/p/" + id + "/build").c_str(), "", "application/json");
}

// The events of one project, in order.
std::vector<json> events_of(EventLog& events, const std::string& id) {
  std::vector<json> out;
  for (const json& e : events.snapshot()) {
    if (e.value("projectId", "") == id) out.push_back(e);
  }
  return out;
}

// Follows the job of `id` (gated in `folder`) to its end: `moment` is called when a pass has
// started and holds at its end, and after BibTeX while the next pass is held, and then the pass
// is let go. Answers whether the job ended with job.done.
bool drive_gated_job(EventLog& events, const std::string& id, const fs::path& folder,
                     const std::function<void(const std::string&)>& moment) {
  size_t seen = 0;
  while (true) {
    if (!eventually([&] { return events_of(events, id).size() > seen; })) {
      ADD_FAILURE() << id << ": no event after " << seen;
      return false;
    }
    std::vector<json> list = events_of(events, id);
    for (; seen < list.size(); ++seen) {
      const json& e = list[seen];
      if (e["type"] == "job.end") {
        return std::any_of(list.begin(), list.end(),
                           [](const json& x) { return x["type"] == "job.done"; });
      }
      if (e["type"] != "job.progress") continue;
      if (e["step"] == "pass") {
        int pass = e["pass"];
        moment("pass " + std::to_string(pass));
        write_text(folder / ("gate-" + std::to_string(pass) + ".txt"), "");
      } else if (e["step"] == "bib") {
        moment("bib");
      }
    }
  }
}

TEST(OutsideFolders, NeverRemovedWhileItCompiles) {
  Folders s;
  fs::path paper = s.make("paper", false);
  write_gated(paper);
  write_text(s.library / "blocker/main.tex", kBlockerDoc);
  start_with_tex(s);
  ASSERT_EQ(body_of(s.add(paper.string())), (json{{"id", "@paper"}}));
  EventLog events(*s.server);
  std::vector<std::string> moments;
  auto refused = [&](const std::string& moment) {
    moments.push_back(moment);
    auto res = s.remove("@paper");
    EXPECT_EQ(res->status, 409) << moment << " " << res->body;
    EXPECT_EQ(body_of(res), error_of("folder.busy", "正在编译，稍后再移出")) << moment;
  };

  // Waiting for the only compile slot, which the other project holds.
  ASSERT_EQ(start_build(s, "blocker")->status, 202);
  ASSERT_TRUE(eventually([&] { return !events_of(events, "blocker").empty(); }));
  ASSERT_EQ(start_build(s, "@paper")->status, 202);
  refused("queued");
  write_text(s.library / "blocker/hold.txt", "");

  bool done = drive_gated_job(events, "@paper", paper, refused);
  EXPECT_TRUE(done) << s.server->client().Get("/api/p/@paper/log/latest")->body;
  EXPECT_EQ(moments, (std::vector<std::string>{"queued", "pass 1", "bib", "pass 2", "pass 3",
                                               "pass 4", "pass 5"}));
  EXPECT_NE(read_text(s.list_file).find("@paper"), std::string::npos);

  // Once the build task has let go, the folder can be removed.
  ASSERT_TRUE(eventually(
      [&] { return s.server->get_json("/api/p/@paper/jobs")["running"] == false; }));
  EXPECT_EQ(s.remove("@paper")->status, 200);
  EXPECT_EQ(s.server->client().Get("/api/p/@paper/jobs")->status, 404);
}

// A folder registered before the library came to hold it is one folder open under two ids, with
// one build folder: while it compiles under its library id, the registration is not dropped
// (nor the build folder under the running compile emptied).
TEST(OutsideFolders, NotRemovedWhileTheSameFolderCompilesUnderAnotherId) {
  Folders s;
  fs::path paper = s.library / "paper";
  write_gated(paper);
  write_text(s.list_file,
             json::array({{{"id", "@paper"}, {"path", paper.string()}}}).dump());
  start_with_tex(s);
  ASSERT_EQ(s.server->client().Get("/api/p/@paper/jobs")->status, 200);
  EventLog events(*s.server);
  ASSERT_EQ(start_build(s, "paper")->status, 202);
  std::vector<std::string> moments;
  bool done = drive_gated_job(events, "paper", paper, [&](const std::string& moment) {
    moments.push_back(moment);
    auto res = s.remove("@paper");
    EXPECT_EQ(res->status, 409) << moment << " " << res->body;
  });
  EXPECT_TRUE(done) << s.server->client().Get("/api/p/paper/log/latest")->body;
  EXPECT_EQ(moments.size(), 6u);
  ASSERT_TRUE(
      eventually([&] { return s.server->get_json("/api/p/paper/jobs")["running"] == false; }));
  EXPECT_EQ(s.remove("@paper")->status, 200);
}

TEST(FolderPick, ZenityAnswers) {
  Folders s;
  s.start();
  struct Case {
    std::string script;  // the fake zenity's body; none: no zenity at all
    int status;
    json body;
  } cases[] = {
      {"", 501, json()},
      {"printf '/home/u/my thesis\\n'; echo 'Gtk-WARNING: noise' >&2; exit 0", 200,
       json{{"path", "/home/u/my thesis"}}},
      {"exit 1", 200, json{{"path", nullptr}}},
      {"echo 'cannot open display' >&2; exit 1", 501,
       json{{"code", "folder.pickFailed"},
            {"message", "选择框出错: cannot open display"},
            {"params", {{"detail", "cannot open display"}}}}},
  };
  for (const Case& c : cases) {
    fs::remove(s.home.bin / "zenity");
    if (!c.script.empty()) {
      write_text(s.home.bin / "zenity", "#!/bin/sh\n" + c.script + "\n");
      fs::permissions(s.home.bin / "zenity", fs::perms::owner_all);
    }
    auto res = s.server->client().Post("/api/folders/pick", "", "application/json");
    EXPECT_EQ(res->status, c.status) << c.script;
    if (c.body.is_null()) {
      EXPECT_EQ(body_of(res)["code"], "folder.pickOpen");
    } else {
      EXPECT_EQ(body_of(res), c.body) << c.script;
    }
  }
}

}  // namespace
}  // namespace quor_test
