// Outside folders over HTTP against quor-server: registering, listing, archiving, revealing and
// removing them, the file that keeps them across a restart, and the folder chooser.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "server_fixture.h"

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
