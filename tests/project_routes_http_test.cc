// The project routes over HTTP against quor-server in a fresh QUOR_HOME: list and creation,
// information, rename, archive, reveal, the main-file preference and the editor's file read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.h"
#include "library/history.h"
#include "core/project.h"
#include "core/runner.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

using namespace std::chrono_literals;

// Builds the whole error body a route answers with, so a comparison pins the code, the message
// text and the params together. Without params the body must still carry an empty object under
// "params"; a missing key fails the comparison.
json error_of(const std::string& code, const std::string& message, json params = json::object()) {
  return json{{"code", code}, {"message", message}, {"params", params}};
}

// Sets the modification time of `path` to `age` before now.
void age_by(const fs::path& path, std::chrono::seconds age) {
  // The file clock is the one last_write_time takes, so no conversion is needed. The call works on
  // folders as well as on files.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// A home folder with the server not yet running, so that a test can put projects, preferences and
// folders.json in place before start(). The library path is built from `home` and must be declared
// after it; `server` is declared last and so is destroyed before the home it runs in.
struct Service {
  ServiceHome home;
  fs::path library = home.data / "quires";
  std::unique_ptr<ServerProcess> server;

  // Must come before any request, since `server` is null until then. It returns void because
  // ASSERT_TRUE can only be used in a function that returns nothing.
  void start() {
    server = home.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
  }
  // The request helpers take the path already escaped: a test that wants a NUL or a space in it
  // writes %00 or %20 itself.
  httplib::Result get(const std::string& path) const { return server->client().Get(path.c_str()); }
  httplib::Result post(const std::string& path, const json& body) const {
    return server->client().Post(path.c_str(), body.dump(), "application/json");
  }
  httplib::Result put(const std::string& path, const json& body) const {
    return server->client().Put(path.c_str(), body.dump(), "application/json");
  }
  // Returns the id the service chose, which is also the name of the folder in the library. It may
  // differ from the name asked for: "My Thesis" gives "My-Thesis". The status is checked with
  // EXPECT because a function that returns a value cannot use ASSERT.
  std::string create(const std::string& name) const {
    auto res = post("/api/projects", {{"name", name}});
    EXPECT_EQ(res->status, 201) << res->body;
    return body_of(res)["id"];
  }
  // The preference file is named after the id, not the path of the project, so a rename has to
  // move it.
  fs::path prefs(const std::string& id) const { return home.data / "projects" / (id + ".json"); }
};

TEST(ProjectCreate, NamesFoldersAndFirstFile) {
  Service s;
  s.start();
  EXPECT_EQ(s.create("My Thesis"), "My-Thesis");
  // The blanks around the name are trimmed first, so this is the same name as above; its folder is
  // taken and the id gets "-2".
  EXPECT_EQ(s.create("  My Thesis "), "My-Thesis-2");
  for (std::string id : {"My-Thesis", "My-Thesis-2"}) {
    std::string text = read_text(s.library / id / "main.tex");
    // Both projects carry the same title: it comes from the trimmed name, not from the id with its
    // hyphen and number.
    EXPECT_NE(text.find("\\title{My Thesis}\n"), std::string::npos) << text;
    EXPECT_EQ(json::parse(read_text(s.prefs(id))), (json{{"engine", "xelatex"}}));
  }
  // Blank and punctuation-only names fall back to "untitled"; the title keeps the name less the
  // TeX special characters.
  EXPECT_EQ(s.create("   "), "untitled");
  // Nothing in this name is fit for a folder, so it falls back to "untitled", which the blank name
  // above already took. In the title "#", "$" and "%" are dropped and "!" stays.
  EXPECT_EQ(s.create("#$%!"), "untitled-2");
  EXPECT_NE(read_text(s.library / "untitled-2" / "main.tex").find("\\title{!}\n"),
            std::string::npos);

  std::string forty_han;
  // Forty characters of three UTF-8 bytes each, 120 bytes in all: the limit of 40 counts
  // characters, and the id keeps them as they are.
  for (int i = 0; i < 40; ++i) forty_han += "论";
  EXPECT_EQ(s.create(forty_han), forty_han);

  struct Refused {
    std::string name;
    json error;
  };
  // One character over the limit, once in ASCII and once in Han characters: both report a count of
  // 41, although the second name is 123 bytes long. The last name is built with its length, 3,
  // because a plain literal would end at the NUL and become the valid name "a".
  for (const Refused& c : std::vector<Refused>{
           {std::string(41, 'a'), error_of("name.tooLong", "名称太长（41 字），最多 40 字",
                                           {{"count", 41}, {"max", 40}})},
           {forty_han + "论", error_of("name.tooLong", "名称太长（41 字），最多 40 字",
                                       {{"count", 41}, {"max", 40}})},
           {std::string("a\0b", 3), error_of("name.invalid", "名称不合法")},
       }) {
    auto res = s.post("/api/projects", {{"name", c.name}});
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(body_of(res), c.error);
  }
  // Nothing was created for the refused names.
  size_t folders = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(s.library)) ++folders;
  // The five accepted names: My-Thesis, My-Thesis-2, untitled, untitled-2 and the forty Han
  // characters. The iterator does not descend, so files inside the projects do not count.
  EXPECT_EQ(folders, 5u);
}

TEST(ProjectCreate, MainTexCompilesWithXelatex) {
  Service s;
  s.start();
  // A name with a non-ASCII letter and a space, so the title in the generated file needs a
  // compiler and font setup that can handle it.
  std::string id = s.create("Übung 1");
  fs::path root = s.library / id;
  // The generated main.tex is compiled untouched in its own folder. With nonstopmode TeX does not
  // wait for input at an error, and with halt-on-error the first error ends the run as a failure.
  quor::Command xelatex{"xelatex",
                        {"-interaction=nonstopmode", "-halt-on-error", "main.tex"},
                        root,
                        {{"PATH", "/usr/bin:/bin"}, {"HOME", s.home.home.string()}}};
  // The limit is a point in time on the steady clock, fifteen minutes from here. run.ok() is
  // checked first because the result can be read only when there is one; its `success` then tells
  // how xelatex ended.
  auto run = quor::run_limited(xelatex, std::chrono::steady_clock::now() + 15min);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->success) << run->output;
  EXPECT_GT(fs::file_size(root / "main.pdf"), 1000u);
}

TEST(ProjectList, OrderEntriesAndFlags) {
  Service s;
  fs::path outside = s.home.dir.path / "outside" / "paper";
  write_text(outside / "paper.tex", "\\documentclass{article}\n");
  // Two folders outside the library, listed before the server starts. The path of "@gone" is never
  // created, so its row has to come from this record alone.
  write_text(
      s.home.data / "folders.json",
      json::array(
          {{{"id", "@gone"}, {"path", (s.home.dir.path / "gone").string()}, {"archived", true}},
           {{"id", "@paper"}, {"path", outside.string()}}})
          .dump());
  // "old" has an old folder but a fresh .tex file; "new" a fresher folder but older sources.
  write_text(s.library / "old" / "main.tex", "x");
  write_text(s.library / "old" / "chapters" / "b.tex", "x");
  write_text(s.library / "new" / "thesis.tex", "x");
  write_text(s.library / "new" / ".quor-archived", "");
  // The ages are set after the files are written, since creating a file in a folder sets the
  // folder's time to now. Changing a file's time leaves its folder's time alone.
  age_by(s.library / "new" / "thesis.tex", 3h);
  age_by(s.library / "old", 2h);
  age_by(s.library / "new", 1h);
  age_by(outside / "paper.tex", 5h);
  age_by(outside, 5h);
  // Not projects: a hidden folder, an "@" folder, a plain file, a link to a folder.
  fs::create_directories(s.library / ".hidden");
  fs::create_directories(s.library / "@x");
  write_text(s.library / "notes.txt", "x");
  fs::create_directory_symlink(s.library / "old", s.library / "link");
  // A saved entry preference replaces the detected main file in the list.
  write_text(s.prefs("old"), R"({"entry": "chapters/b.tex"})");
  s.start();

  json list = s.server->get_json("/api/projects");
  std::vector<std::string> ids;
  for (const json& row : list) ids.push_back(row["id"]);
  // By folder time alone "new" (1 h) would come before "old" (2 h). The .tex files just written in
  // "old" make it the freshest, "@paper" follows at 5 h, and "@gone", with a time of 0, comes
  // last. The hidden folder, "@x", notes.txt and the link have no row.
  EXPECT_EQ(ids, (std::vector<std::string>{"old", "new", "@paper", "@gone"}));
  // Stops the test here if a row is missing, since the checks below index the list.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["entry"], "chapters/b.tex");
  EXPECT_EQ(list[1]["entry"], "thesis.tex");
  EXPECT_EQ(list[1]["archived"], true);
  // Keys come in the row's own order, not sorted.
  auto ordered = nlohmann::ordered_json::parse(s.get("/api/projects")->body);
  // The default json type sorts its keys, so the order can be seen only through ordered_json,
  // which keeps the order of the text.
  std::vector<std::string> keys;
  for (const auto& item : ordered[2].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "entry", "modified", "folder",
                                            "missing", "archived"}));
  // The name of an outside folder is the last part of its path, not its id with the "@".
  EXPECT_EQ(list[2]["name"], "paper");
  EXPECT_EQ(list[2]["folder"], true);
  EXPECT_EQ(list[2]["entry"], "paper.tex");
  // A folder that no longer exists keeps its row: id, path and archived flag come from
  // folders.json and the name from the last part of the path, while the entry is null and the time
  // 0.
  EXPECT_EQ(list[3], (json{{"id", "@gone"},
                           {"name", "gone"},
                           {"path", (s.home.dir.path / "gone").string()},
                           {"entry", nullptr},
                           {"modified", 0},
                           {"folder", true},
                           {"missing", true},
                           {"archived", true}}));
}

TEST(ProjectList, EmptyLibraryIsEmptyArray) {
  Service s;
  s.start();
  // A home without projects answers an empty array, not null and not an error.
  EXPECT_EQ(s.server->get_json("/api/projects"), json::array());
}

TEST(ProjectInfo, FilesFlagsAndNames) {
  Service s;
  fs::path outside = s.home.dir.path / "My Paper";
  write_text(outside / "main.tex", "x");
  write_text(s.home.data / "folders.json",
             json::array({{{"id", "@my-paper"}, {"path", outside.string()}}}).dump());
  fs::path root = s.library / "p";
  write_text(root / "z.tex", "\\documentclass{article}\n");
  write_text(root / "b" / "a.tex", "x");
  write_text(root / "node_modules" / "x.js", "x");
  // Two folders without a file in them: they must be listed too, as the file tree shows folders as
  // entries of their own.
  fs::create_directories(root / "a" / "sub");
  s.start();

  json info = s.server->get_json("/api/p/p/project");
  // The whole body is compared, so an extra key or file fails. The list is sorted by path with a
  // folder before its contents, node_modules is left out, and z.tex is the entry because it has
  // the \documentclass line that b/a.tex lacks. The root is the canonical path, with links in the
  // temporary folder's path resolved.
  EXPECT_EQ(info, (json{{"archived", false},
                        {"entry", "z.tex"},
                        {"files", json::array({{{"dir", true}, {"path", "a"}},
                                               {{"dir", true}, {"path", "a/sub"}},
                                               {{"dir", true}, {"path", "b"}},
                                               {{"dir", false}, {"path", "b/a.tex"}},
                                               {{"dir", false}, {"path", "z.tex"}}})},
                        {"folder", false},
                        {"id", "p"},
                        {"name", "p"},
                        {"preview", false},
                        {"root", fs::canonical(root).string()}}));
  json folder = s.server->get_json("/api/p/@my-paper/project");
  EXPECT_EQ(folder["name"], "My Paper");
  EXPECT_EQ(folder["folder"], true);
  // This main.tex holds only "x", with no \documentclass, and is still found as the main file.
  EXPECT_EQ(folder["entry"], "main.tex");
  // An unknown library id, an unknown outside id and an id with a NUL in it all get the same
  // answer.
  for (std::string path : {"/api/p/nope/project", "/api/p/@nope/project", "/api/p/a%00b/project"}) {
    auto res = s.get(path);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(body_of(res), error_of("project.notFound", "没有这个项目")) << path;
  }
}

TEST(ProjectArchive, ArchivedProjectsRefuseWrites) {
  Service s;
  write_text(s.library / "p" / "main.tex", "hello\n");
  fs::path outside = s.home.dir.path / "outside";
  write_text(outside / "main.tex", "x");
  fs::path folders_json = s.home.data / "folders.json";
  write_text(folders_json, json::array({{{"id", "@o"}, {"path", outside.string()}}}).dump());
  s.start();

  for (int round = 0; round < 2; ++round) {  // archiving twice succeeds both times
    auto res = s.post("/api/p/p/archive", {{"archived", true}});
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_of(res), (json{{"archived", true}}));
  }
  // For a project in the library the archived flag is this empty marker file inside its folder.
  EXPECT_TRUE(fs::is_regular_file(s.library / "p" / ".quor-archived"));
  EXPECT_EQ(s.server->get_json("/api/p/p/project")["archived"], true);
  for (const json& row : s.server->get_json("/api/projects")) {
    // The right side is itself a comparison: true for "p" and false for "@o", so archiving one
    // project must not mark the other.
    EXPECT_EQ(row["archived"], row["id"] == "p") << row;
  }

  json read_only = error_of("project.archivedReadOnly", "已归档的项目是只读的，要修改请先取消归档");
  auto entry = s.put("/api/p/p/entry", {{"entry", "main.tex"}});
  EXPECT_EQ(entry->status, 403);
  EXPECT_EQ(body_of(entry), read_only);
  auto file = s.put("/api/p/p/file", {{"path", "main.tex"}, {"content", "changed"}});
  EXPECT_EQ(file->status, 403);
  EXPECT_EQ(body_of(file), read_only);
  EXPECT_EQ(read_text(s.library / "p" / "main.tex"), "hello\n");
  // Reading still works.
  EXPECT_EQ(s.server->get_json("/api/p/p/file?path=main.tex")["content"], "hello\n");

  for (int round = 0; round < 2; ++round) {
    auto res = s.post("/api/p/p/archive", {{"archived", false}});
    EXPECT_EQ(res->status, 200) << res->body;
  }
  // Clearing the flag deletes the marker, and the same write that was refused with 403 above now
  // succeeds.
  EXPECT_FALSE(fs::exists(s.library / "p" / ".quor-archived"));
  EXPECT_EQ(s.put("/api/p/p/entry", {{"entry", "main.tex"}})->status, 200);

  // Outside folders keep the flag in folders.json; the unchanged value writes nothing.
  fs::remove(folders_json);
  // "@o" is not archived, so this changes nothing. folders.json was removed just before, which
  // makes any write visible: the file would be back.
  EXPECT_EQ(s.post("/api/p/@o/archive", {{"archived", false}})->status, 200);
  EXPECT_FALSE(fs::exists(folders_json));
  // A real change writes the file anew, with the id and path the running service still knows
  // although the file was gone.
  EXPECT_EQ(s.post("/api/p/@o/archive", {{"archived", true}})->status, 200);
  EXPECT_EQ(
      json::parse(read_text(folders_json)),
      json::parse(
          json::array({{{"id", "@o"}, {"path", outside.string()}, {"archived", true}}}).dump()));
  // The flag kept in folders.json refuses writes just as the marker file does.
  EXPECT_EQ(s.put("/api/p/@o/entry", {{"entry", "main.tex"}})->status, 403);

  // An id with "~" is simply not found here, while the rename and entry routes answer it with 403
  // "preview.readOnly".
  for (std::string id : {"nope", "@nope", "~tpl"}) {
    auto res = s.post("/api/p/" + id + "/archive", {{"archived", true}});
    EXPECT_EQ(res->status, 404) << id;
    EXPECT_EQ(body_of(res), error_of("project.notFound", "没有这个项目")) << id;
  }
}

TEST(ProjectRename, Outcomes) {
  Service s;
  write_text(s.library / "thesis" / "main.tex", "x");
  write_text(s.library / "other" / "main.tex", "x");
  write_text(s.library / "Taken" / "main.tex", "x");
  s.start();

  struct Case {
    std::string id;
    std::string name;
    int status;
    json body;
  };
  json not_found = error_of("project.notFound", "没有这个项目");
  // The cases run in order against one library. No folders.json is written, so "@folder" and
  // "~tpl" exist nowhere: they are refused for the form of their id, not looked up. An unknown
  // project answers 400 on this route, where the others answer 404.
  for (const Case& c : std::vector<Case>{
           {"thesis", " thesis ", 200, {{"id", "thesis"}}},  // same folder name: nothing changes
           {"other", "Taken", 200, {{"id", "Taken-2"}}},     // a taken name gets "-2"
           {"@folder", "x", 400, error_of("rename.folder", "本地文件夹请在访达里改名")},
           {"~tpl", "x", 403,
            error_of("preview.readOnly", "模板预览是只读的，要修改请先用这个模板新建项目")},
           {"nope", "x", 400, not_found},
           {"a%00b", "x", 400, not_found},
           {"thesis", std::string(41, 'x'), 400,
            error_of("name.tooLong", "名称太长（41 字），最多 40 字",
                     {{"count", 41}, {"max", 40}})},
           {"thesis", std::string("a\0b", 3), 400, error_of("name.invalid", "名称不合法")},
       }) {
    auto res = s.post("/api/p/" + c.id + "/rename", {{"name", c.name}});
    EXPECT_EQ(res->status, c.status) << c.id << " " << res->body;
    EXPECT_EQ(body_of(res), c.body) << c.id;
  }
  EXPECT_TRUE(fs::is_directory(s.library / "thesis"));
  EXPECT_TRUE(fs::is_directory(s.library / "Taken-2"));
  // "other" was moved to "Taken-2", not copied, and the project that already held the name "Taken"
  // was left in place.
  EXPECT_FALSE(fs::exists(s.library / "other"));
  EXPECT_EQ(s.get("/api/p/nope/project")->status, 404);
}

TEST(ProjectRename, CarriesPreferencesHistoryAndLastGood) {
  Service s;
  fs::path old_root = s.library / "draft";
  write_text(old_root / "main.tex", "\\documentclass{article}\n");
  write_text(old_root / "body.tex", "\\documentclass{article}\n");
  write_text(s.prefs("draft"), R"({"engine": "lualatex", "entry": "body.tex"})");
  fs::path history = s.home.data / "history";
  // History and last good output are stored under names derived from the canonical root, not the
  // id. The old names must be worked out now, while the folder exists, because canonical() fails
  // on a path that is gone.
  fs::path old_history = quor::history_dir(history, fs::canonical(old_root));
  ASSERT_TRUE(quor::snapshot_file(old_history, "main.tex", "first text", true));
  fs::path lastgood = s.home.data / "lastgood";
  write_text(lastgood / quor::hash_path_hex(fs::canonical(old_root)) / "layout.json", "[]");
  // A history left at the new place by a project that is gone is replaced, not merged.
  fs::path new_root_path = fs::canonical(s.library) / "Final-Version";
  // The new folder does not exist yet, so its path is built from the canonical library and the id
  // that "Final Version" will get.
  write_text(quor::history_dir(history, new_root_path) / "stale", "x");
  s.start();
  // The first lookup registers the project under its old id.
  EXPECT_EQ(s.server->get_json("/api/p/draft/project")["entry"], "body.tex");

  auto res = s.post("/api/p/draft/rename", {{"name", "Final Version"}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res), (json{{"id", "Final-Version"}}));

  fs::path new_root = fs::canonical(new_root_path);
  EXPECT_FALSE(fs::exists(old_root));
  EXPECT_FALSE(fs::exists(s.prefs("draft")));
  // Both keys arrive unchanged under the new id, so the rename moves the preferences instead of
  // writing fresh ones.
  EXPECT_EQ(json::parse(read_text(s.prefs("Final-Version"))),
            (json{{"engine", "lualatex"}, {"entry", "body.tex"}}));
  fs::path new_history = quor::history_dir(history, new_root);
  auto versions = quor::list_versions(new_history, "main.tex");
  // Exactly the version stored before the rename. The check also guards the use of versions[0]
  // below.
  ASSERT_EQ(versions.size(), 1u);
  std::string text;
  // read_version returns an error that tests false on success, and puts the stored text into
  // `text`.
  EXPECT_FALSE(quor::read_version(new_history, "main.tex", versions[0].id, text));
  EXPECT_EQ(text, "first text");
  EXPECT_FALSE(fs::exists(new_history / "stale"));
  EXPECT_FALSE(fs::exists(old_history));
  EXPECT_TRUE(fs::exists(lastgood / quor::hash_path_hex(new_root) / "layout.json"));

  // The old id is gone from the registry; the new one opens at its new root.
  EXPECT_EQ(s.get("/api/p/draft/project")->status, 404);
  // The answer has to show the new root and the carried main file; a registry that still held the
  // old root would fail here.
  json info = s.server->get_json("/api/p/Final-Version/project");
  EXPECT_EQ(info["root"], new_root.string());
  EXPECT_EQ(info["entry"], "body.tex");
}

TEST(ProjectEntry, StoresClearsAndRefuses) {
  Service s;
  fs::path root = s.library / "p";
  write_text(root / "main.tex", "\\documentclass{article}\n");
  write_text(root / "chapters" / "ch1.tex", "x");
  write_text(root / "notes.md", "x");
  write_text(s.prefs("p"), R"({"engine": "pdflatex"})");
  s.start();

  struct Case {
    json entry;
    int status;
    json body;
  };
  // The first entry is trimmed, loses its leading slash and has its backslash turned into a slash:
  // " /chapters\ch1.tex " is stored as "chapters/ch1.tex". notes.md exists, so only its extension
  // is refused. "a/../main.tex" is refused for its "..", although main.tex exists. The last one is
  // 14 bytes long: 8, the NUL, and 5 more.
  for (const Case& c : std::vector<Case>{
           {" /chapters\\ch1.tex ", 200, {{"entry", "chapters/ch1.tex"}}},
           {"notes.md", 400, error_of("entry.notTex", "只有 .tex 文件才能设为主文件")},
           {"missing.tex", 404,
            error_of("file.notFound", "文件不存在：missing.tex", {{"path", "missing.tex"}})},
           {"a/../main.tex", 400, error_of("path.parent", "路径非法：包含上级目录")},
           {std::string("main.tex\0x.tex", 14), 400, error_of("path.invalid", "路径非法")},
       }) {
    auto res = s.put("/api/p/p/entry", {{"entry", c.entry}});
    EXPECT_EQ(res->status, c.status) << c.entry << " " << res->body;
    EXPECT_EQ(body_of(res), c.body) << c.entry;
  }
  // The refusals left the stored entry and the engine alone.
  EXPECT_EQ(json::parse(read_text(s.prefs("p"))),
            (json{{"engine", "pdflatex"}, {"entry", "chapters/ch1.tex"}}));
  EXPECT_EQ(s.server->get_json("/api/p/p/project")["entry"], "chapters/ch1.tex");

  // A blank entry clears the preference and answers the detected main file.
  auto cleared = s.put("/api/p/p/entry", {{"entry", "  "}});
  EXPECT_EQ(body_of(cleared), (json{{"entry", "main.tex"}}));
  // The key is removed, not stored as a blank, and the engine stays.
  EXPECT_EQ(json::parse(read_text(s.prefs("p"))), (json{{"engine", "pdflatex"}}));

  // No template of this name exists, yet the answer is 403 and not 404: the "~" alone decides.
  auto preview = s.put("/api/p/~nothing/entry", {{"entry", "main.tex"}});
  EXPECT_EQ(preview->status, 403);
  EXPECT_EQ(body_of(preview)["code"], "preview.readOnly");
  EXPECT_EQ(s.put("/api/p/nope/entry", {{"entry", "main.tex"}})->status, 404);
}

TEST(ProjectFile, ReadsTextWithChangeToken) {
  Service s;
  fs::path root = s.library / "p";
  write_text(root / "main.tex", "héllo\n");
  // Two bytes that are not valid UTF-8, so the file exists but cannot be given to the editor as
  // text.
  write_text(root / "bad.tex", "\xff\xfe");
  s.start();

  json file = s.server->get_json("/api/p/p/file?path=/main.tex");
  EXPECT_EQ(file["content"], "héllo\n");
  // The leading slash is accepted, and the path comes back as it was asked for, unlike in the
  // entry route, which stores it without the slash.
  EXPECT_EQ(file["path"], "/main.tex");
  // The change token is the file's modification time in milliseconds.
  EXPECT_EQ(file["mtime"], *quor::mtime_ms(root / "main.tex"));

  struct Case {
    std::string query;
    int status;
    std::string code;
  };
  // An empty path and a missing one differ: the first is a read that fails, 404, the second a
  // request without its parameter, 400.
  for (const Case& c : std::vector<Case>{
           {"?path=bad.tex", 404, "file.readFailed"},
           {"?path=", 404, "file.readFailed"},
           {"?path=a/../main.tex", 400, "path.parent"},
           {"?path=main.tex%00.png", 400, "path.invalid"},
           {"", 400, "request.missingParam"},
       }) {
    auto res = s.get("/api/p/p/file" + c.query);
    EXPECT_EQ(res->status, c.status) << c.query;
    EXPECT_EQ(body_of(res)["code"], c.code) << c.query;
  }
  EXPECT_EQ(body_of(s.get("/api/p/p/file"))["params"], (json{{"names", "path"}}));
  EXPECT_EQ(s.get("/api/p/nope/file")->status, 404);
}

TEST(ProjectReveal, RunsTheFileManagerWithArgvOnly) {
  Service s;
  fs::path root = s.library / "p";
  write_text(root / "it's a file.tex", "x");
  fs::path gdbus_log = s.home.dir.path / "gdbus.log";
  fs::path xdg_log = s.home.dir.path / "xdg.log";
  write_fake(s.home.bin / "gdbus", gdbus_log, 0);
  s.start();

  auto res = s.post("/api/p/p/reveal?path=it%27s%20a%20file.tex", json::object());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res), (json{{"ok", true}}));
  // The apostrophe is escaped as %27 as well as the spaces as %20. The URI goes to gdbus inside
  // single quotes, where a bare apostrophe would end the string early.
  std::string uri = "file://" + fs::canonical(root).string() + "/it%27s%20a%20file.tex";
  // The recorded arguments show that the name reaches gdbus as one argument, without a shell
  // splitting it. The empty last one is the startup id that ShowItems takes.
  EXPECT_EQ(
      recorded(gdbus_log),
      (std::vector<std::string>{"call", "--session", "--dest", "org.freedesktop.FileManager1",
                                "--object-path", "/org/freedesktop/FileManager1", "--method",
                                "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""}));

  // Without an answer on D-Bus the containing folder is opened, detached, never the item.
  write_fake(s.home.bin / "gdbus", gdbus_log, 1);
  // gdbus now exits with 1, which sends the service on to xdg-open. setsid, which starts a program
  // in a session of its own, is linked in beside the fakes.
  write_fake(s.home.bin / "xdg-open", xdg_log, 0);
  fs::create_symlink("/usr/bin/setsid", s.home.bin / "setsid");
  res = s.post("/api/p/p/reveal", json::object());
  ASSERT_EQ(res->status, 200) << res->body;
  // Without a path the item to show is the project folder itself, so the folder opened is the
  // library that contains it.
  EXPECT_EQ(recorded(xdg_log), (std::vector<std::string>{fs::canonical(s.library).string()}));

  // Nothing to run at all.
  fs::remove(s.home.bin / "gdbus");
  fs::remove(s.home.bin / "xdg-open");
  // setsid is still there, so the failure has to be reported although the program that would
  // launch xdg-open exists.
  res = s.post("/api/p/p/reveal", json::object());
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(body_of(res)["code"], "folder.revealFailed");

  // Neither program exists any more, and still the answer is 400 and not 500: the path is checked
  // before anything is run.
  res = s.post("/api/p/p/reveal?path=a/../x", json::object());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res), error_of("path.parent", "路径非法：包含上级目录"));
  res = s.post("/api/p/p/reveal?path=a%00b", json::object());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res), error_of("path.invalid", "路径非法"));
  EXPECT_EQ(s.post("/api/p/nope/reveal", json::object())->status, 404);
}

}  // namespace
}  // namespace quor_test
