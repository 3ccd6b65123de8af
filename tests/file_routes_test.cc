// Saving files, version history, raw bytes and the change stamp, over HTTP against quor-server
// with a library project in a fresh QUOR_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/paths.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

// The project "p" holding main.tex ("hello\n") unless other files are given.
struct ProjectServer : ProjectService {
  // The default applies only when no list is given; an explicit empty list makes a project without
  // files.
  explicit ProjectServer(const std::vector<std::pair<std::string, std::string>>& files = {
                             {"main.tex", "hello\n"}})
      : ProjectService(files) {}

  // Sends the body exactly as given, so a test can leave out `base` or `keep`, or send a value of
  // the wrong kind.
  httplib::Result put(const json& body) const {
    return server->client().Put("/api/p/p/file", body.dump(), "application/json");
  }
  // The stored versions of one path, newest first. The path is encoded here, so callers pass it as
  // plain text.
  json versions(const std::string& file) const {
    auto res = get("/api/p/p/history?path=" + quor::percent_encode_path(file));
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body)["versions"];
  }
  // `query` brings its own "?"; without it the reply has a tree fingerprint but a null mtime.
  json stat(const std::string& query = "") const {
    auto res = get("/api/p/p/stat" + query);
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  }
};

TEST(FileSave, ChangeTokenDecidesConflicts) {
  ProjectServer p;
  json first = p.server->get_json("/api/p/p/stat?path=main.tex");
  // The token is the file's modification time in milliseconds. The client sends it back as `base`
  // to say which state of the file its text was edited from.
  uint64_t token = first["mtime"];

  // A stale base is refused with the current token, and nothing changes.
  auto stale = p.put({{"path", "main.tex"}, {"content", "lost"}, {"base", token - 1}});
  ASSERT_EQ(stale->status, 409) << stale->body;
  EXPECT_EQ(body_of(stale),
            (json{{"code", "file.changedOnDisk"},
                  {"message", "文件在别处被改过了"},
                  {"params", {{"mtime", token}, {"path", "main.tex"}}}}));
  EXPECT_EQ(read_text(p.root / "main.tex"), "hello\n");
  // A refused save must not leave a version behind either.
  EXPECT_TRUE(p.versions("main.tex").empty());

  // The matching base writes, and the reply carries the new token.
  auto ok = p.put({{"path", "main.tex"}, {"content", "second"}, {"base", token}});
  ASSERT_EQ(ok->status, 200) << ok->body;
  json reply = body_of(ok);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["path"], "main.tex");
  // The token in the reply has to equal what stat reports, or the client's next save with it would
  // be refused as a conflict.
  EXPECT_EQ(reply["mtime"], p.stat("?path=main.tex")["mtime"]);
  EXPECT_EQ(read_text(p.root / "main.tex"), "second");

  // Without a base whatever is on disk is overwritten; a null base means none.
  write_text(p.root / "main.tex", "edited elsewhere");
  auto blind = p.put({{"path", "main.tex"}, {"content", "third"}, {"base", nullptr}});
  EXPECT_EQ(blind->status, 200) << blind->body;
  EXPECT_EQ(read_text(p.root / "main.tex"), "third");

  // A file that does not exist never conflicts; its folders are created; the path text is
  // echoed as sent, leading "/" included.
  auto fresh = p.put({{"path", "/a/b/c.tex"}, {"content", "new"}, {"base", 1}});
  // The base of 1 matches nothing, yet the save goes through: without a file there is no token to
  // compare it with.
  ASSERT_EQ(fresh->status, 200) << fresh->body;
  EXPECT_EQ(body_of(fresh)["path"], "/a/b/c.tex");
  EXPECT_EQ(read_text(p.root / "a/b/c.tex"), "new");
  // A save stores the text it replaces, not the one it writes, so a file's first save adds nothing
  // to the history.
  EXPECT_TRUE(p.versions("/a/b/c.tex").empty());
}

TEST(FileSave, ReplacesAtomicallyKeepingModeAndLinks) {
  ProjectServer p({{"real.tex", "old"}, {"script.sh", "#!/bin/sh\n"}});
  // An unusual mode, so that a replacement file created with default permissions would show up in
  // the check below.
  fs::permissions(p.root / "script.sh", fs::perms(0751));
  fs::create_symlink("real.tex", p.root / "link.tex");

  ASSERT_EQ(p.put({{"path", "script.sh"}, {"content", "#!/bin/sh\nexit 0\n"}})->status, 200);
  EXPECT_EQ(fs::status(p.root / "script.sh").permissions(), fs::perms(0751));

  // Saving through a link changes its target and leaves the link a link.
  ASSERT_EQ(p.put({{"path", "link.tex"}, {"content", "via link"}})->status, 200);
  EXPECT_TRUE(fs::is_symlink(p.root / "link.tex"));
  EXPECT_EQ(read_text(p.root / "real.tex"), "via link");

  // A file with a second hard link is written in place, so both names keep sharing one file and
  // both show the new text.
  fs::create_hard_link(p.root / "script.sh", p.root / "held.sh");
  ASSERT_EQ(p.put({{"path", "script.sh"}, {"content", "#!/bin/sh\nexit 1\n"}})->status, 200);
  EXPECT_EQ(read_text(p.root / "held.sh"), "#!/bin/sh\nexit 1\n");
  EXPECT_EQ(read_text(p.root / "script.sh"), "#!/bin/sh\nexit 1\n");
  // Removed so that the exact listing below holds just the project's own three names.
  fs::remove(p.root / "held.sh");

  // No temporary file is left behind.
  std::vector<std::string> names;
  // Directory order is unspecified, hence the sort. Comparing the whole list also shows that the
  // saves above put no history entry beside the files.
  for (const auto& e : fs::directory_iterator(p.root)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"link.tex", "real.tex", "script.sh"}));

  // A folder in the file's place fails the write with the system's text.
  fs::create_directories(p.root / "dir.tex");
  auto res = p.put({{"path", "dir.tex"}, {"content", "x"}});
  ASSERT_EQ(res->status, 500) << res->body;
  json err = body_of(res);
  EXPECT_EQ(err["code"], "file.writeFailed");
  // The detail is the system's own text and differs between machines, so the expected message is
  // put together from the reply.
  EXPECT_EQ(err["message"], "写入失败: " + err["params"]["detail"].get<std::string>());
  EXPECT_TRUE(fs::is_directory(p.root / "dir.tex"));
}

TEST(FileSave, HistoryThrottleKeepAndForcedVersions) {
  ProjectServer p({{"main.tex", "v1"}, {"bin.dat", std::string("\xff\xfe", 2)}});
  // Each save may store the text it replaces. This one stores "v1"; the next is throttled, so "v2"
  // is never kept; the one with `keep` stores "v3"; the last changes nothing. That leaves "v3" and
  // "v1", newest first.
  ASSERT_EQ(p.put({{"path", "main.tex"}, {"content", "v2"}})->status, 200);
  // Within five minutes of the first version only `keep` stores another one.
  ASSERT_EQ(p.put({{"path", "main.tex"}, {"content", "v3"}})->status, 200);
  ASSERT_EQ(p.put({{"path", "main.tex"}, {"content", "v4"}, {"keep", true}})->status, 200);
  // An unchanged text is written again without a version.
  ASSERT_EQ(p.put({{"path", "main.tex"}, {"content", "v4"}, {"keep", true}})->status, 200);

  json versions = p.versions("main.tex");
  ASSERT_EQ(versions.size(), 2u) << versions;
  EXPECT_GT(versions[0]["id"].get<uint64_t>(), versions[1]["id"].get<uint64_t>());
  // The size in bytes of the stored text, here "v3".
  EXPECT_EQ(versions[0]["size"], 2);
  // Fetches one version by its id and checks that the reply names the same id. The path has to
  // match as well, since versions are looked up per file.
  auto text_of = [&](const json& v, const std::string& file = "main.tex") {
    auto res = p.get("/api/p/p/history/" + std::to_string(v["id"].get<uint64_t>()) +
                     "?path=" + file);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(body_of(res)["id"], v["id"]);
    return body_of(res)["content"].get<std::string>();
  };
  EXPECT_EQ(text_of(versions[0]), "v3");
  EXPECT_EQ(text_of(versions[1]), "v1");
  // The history key is the path text as sent.
  EXPECT_TRUE(p.versions("./main.tex").empty());

  // Old bytes that are not UTF-8 are replaced without a version.
  ASSERT_EQ(p.put({{"path", "bin.dat"}, {"content", "text"}})->status, 200);
  EXPECT_TRUE(p.versions("bin.dat").empty());

  // Forced versions ignore the throttle but not an unchanged text, and the store keeps 100.
  auto same = p.post("/api/p/p/history", {{"path", "main.tex"}, {"content", "v3"}});
  // The file on disk holds "v4" by now, but "v3" is the newest stored version. Unchanged therefore
  // means equal to that version, not to the file, and the reply is a null id with status 200.
  EXPECT_EQ(body_of(same), (json{{"id", nullptr}}));
  // Texts "0" to "100" make 101 versions, one over the limit, so the oldest, "0", is dropped. The
  // numeric id shows that each one was stored, although they come within moments of each other.
  for (int i = 0; i < 101; ++i) {
    auto res = p.post("/api/p/p/history", {{"path", "notes.tex"}, {"content", std::to_string(i)}});
    ASSERT_EQ(res->status, 200) << res->body;
    ASSERT_TRUE(body_of(res)["id"].is_number()) << i;
  }
  json kept = p.versions("notes.tex");
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(text_of(kept[0], "notes.tex"), "100");
  EXPECT_EQ(text_of(kept[99], "notes.tex"), "1");
  EXPECT_FALSE(fs::exists(p.root / "notes.tex"));  // only the history was written
}

TEST(FileSave, RefusalsOfEveryRoute) {
  ProjectServer p;
  // One request and the refusal it must get; `body` is not sent for a GET.
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string code;
  };
  const json file_body = {{"path", "../x.tex"}, {"content", ""}};
  // Some rows fix which rule answers. The path "../x.tex" is refused with 400 when saving or
  // listing, but asking for a single version under it is a plain 404. The ids "12x" and "-1" are
  // refused although the path is good. The string with a NUL is given its length of 3, as it would
  // otherwise end after "a".
  std::vector<Case> cases = {
      {"PUT", "/api/p/none/file", {{"path", "a"}, {"content", ""}}, 404, "project.notFound"},
      {"PUT", "/api/p/p%00/file", {{"path", "a"}, {"content", ""}}, 404, "project.notFound"},
      {"PUT", "/api/p/p/file", file_body, 400, "path.parent"},
      {"PUT", "/api/p/p/file", {{"path", std::string("a\0b", 3)}, {"content", ""}}, 400,
       "path.invalid"},
      {"PUT", "/api/p/p/file", {{"path", "a"}}, 422, "request.badBody"},
      {"PUT", "/api/p/p/file", {{"path", "a"}, {"content", ""}, {"base", -1}}, 422,
       "request.badBody"},
      {"POST", "/api/p/p/history", file_body, 400, "path.parent"},
      {"GET", "/api/p/p/history?path=../x.tex", nullptr, 400, "path.parent"},
      {"GET", "/api/p/p/history", nullptr, 400, "request.missingParam"},
      {"GET", "/api/p/p/history?path=a%00b", nullptr, 400, "path.invalid"},
      {"GET", "/api/p/p/history/123?path=../x.tex", nullptr, 404, "history.notFound"},
      {"GET", "/api/p/p/history/123?path=a%00b", nullptr, 400, "path.invalid"},
      {"GET", "/api/p/p/history/123", nullptr, 400, "request.missingParam"},
      {"GET", "/api/p/p/history/12x?path=main.tex", nullptr, 400, "request.badBody"},
      {"GET", "/api/p/p/history/-1?path=main.tex", nullptr, 400, "request.badBody"},
      {"GET", "/api/p/p/raw", nullptr, 400, "request.missingParam"},
      {"GET", "/api/p/p/raw?path=../x", nullptr, 400, "path.parent"},
      {"GET", "/api/p/p/raw?path=nothing.png", nullptr, 404, "file.readFailed"},
      {"GET", "/api/p/none/stat", nullptr, 404, "project.notFound"},
      {"GET", "/api/p/p/stat?path=a/../b", nullptr, 400, "path.parent"},
  };
  // A status alone would not tell the refusals apart, as several share 400, so the code is
  // compared too.
  for (const Case& c : cases) {
    auto client = p.server->client();
    httplib::Result res =
        c.method == "GET"    ? client.Get(c.path.c_str())
        : c.method == "POST" ? client.Post(c.path.c_str(), c.body.dump(), "application/json")
                             : client.Put(c.path.c_str(), c.body.dump(), "application/json");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << res->body;
    EXPECT_EQ(body_of(res)["code"], c.code) << c.method << " " << c.path;
  }
  auto missing = p.get("/api/p/p/history");
  EXPECT_EQ(body_of(missing)["message"], "缺少 path");
  EXPECT_EQ(body_of(missing)["params"], (json{{"names", "path"}}));
  // This is where "../x.tex" would have landed, one level above the project folder.
  EXPECT_FALSE(fs::exists(p.root.parent_path() / "x.tex"));
}

TEST(FileSave, ArchivedProjectRefusesWritesButReads) {
  ProjectServer p;
  // An empty marker file is enough to archive the project. It is written while the server runs, so
  // the state has to be picked up without a restart.
  write_text(p.root / ".quor-archived", "");
  json refused = {{"code", "project.archivedReadOnly"},
                  {"message", "已归档的项目是只读的，要修改请先取消归档"},
                  {"params", json::object()}};
  auto put = p.put({{"path", "main.tex"}, {"content", "no"}});
  EXPECT_EQ(put->status, 403);
  EXPECT_EQ(body_of(put), refused);
  auto post = p.post("/api/p/p/history", {{"path", "main.tex"}, {"content", "no"}});
  EXPECT_EQ(post->status, 403);
  EXPECT_EQ(body_of(post), refused);
  for (const char* route : {"new", "rename", "duplicate", "delete"}) {
    // One body with the fields of all four routes, so the same request fits each of them and only
    // the archive can be the reason for the refusal.
    auto res = p.post(std::string("/api/p/p/fs/") + route,
                      {{"path", "main.tex"}, {"from", "main.tex"}, {"to", "x.tex"}});
    EXPECT_EQ(res->status, 403) << route;
    EXPECT_EQ(body_of(res), refused) << route;
  }
  EXPECT_EQ(read_text(p.root / "main.tex"), "hello\n");
  EXPECT_EQ(p.get("/api/p/p/raw?path=main.tex")->body, "hello\n");
  EXPECT_EQ(p.get("/api/p/p/history?path=main.tex")->status, 200);
  EXPECT_EQ(p.get("/api/p/p/stat")->status, 200);
}

TEST(RawFile, BytesAndHeaders) {
  // The length of 10 is needed because the bytes contain a NUL, where a plain literal would stop
  // after 8. The NUL and 0xff also show that the body passes through without text conversion.
  std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
  ProjectServer p({{"main.tex", "hello\n"}, {"fig/figure.PNG", png}, {"README", "r"},
                   {"a.svg", "<svg/>"}, {"v1.0/notes", "n"}});
  struct Case {
    std::string path, type, body;
  };
  // The type comes from the extension, whatever its case. "README" has none, and in "v1.0/notes"
  // the dot belongs to the folder, so both fall back to the general type.
  for (const Case& c : std::vector<Case>{{"fig/figure.PNG", "image/png", png},
                                         {"README", "application/octet-stream", "r"},
                                         {"a.svg", "image/svg+xml", "<svg/>"},
                                         {"/main.tex", "application/octet-stream", "hello\n"},
                                         {"v1.0/notes", "application/octet-stream", "n"}}) {
    auto res = p.get("/api/p/p/raw?path=" + quor::percent_encode_path(c.path));
    ASSERT_EQ(res->status, 200) << c.path << res->body;
    EXPECT_EQ(res->body, c.body) << c.path;
    // A second Content-Type header would go unseen by get_header_value, which returns just one.
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    // Sent with each type, not just SVG. A browser that opens a.svg as a page then runs no script
    // in it, while inline styles still work.
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"),
              "sandbox; default-src 'none'; style-src 'unsafe-inline'");
  }
  // The folder exists but has no bytes to give, so it is reported like a missing file.
  auto folder = p.get("/api/p/p/raw?path=fig");
  ASSERT_EQ(folder->status, 404);
  json err = body_of(folder);
  EXPECT_EQ(err["code"], "file.readFailed");
  EXPECT_EQ(err["message"], "读取失败: " + err["params"]["detail"].get<std::string>());
}

TEST(ChangeStamp, TreeFingerprintVectors) {
  // The fingerprints are fixed strings, so a change to how the tree is hashed fails here even if
  // it is consistent with itself. A project with no files still has one.
  ProjectServer empty(std::vector<std::pair<std::string, std::string>>{});
  EXPECT_EQ(empty.stat(), (json{{"mtime", nullptr}, {"tree", "bd60acb658c79e45"}}));

  ProjectServer p;
  EXPECT_EQ(p.stat()["tree"], "911dba70bc903dae");
  // A missing file is no error: the helper expects status 200, and the null token says there is
  // nothing there.
  EXPECT_EQ(p.stat("?path=missing.tex")["mtime"], nullptr);

  // Content edits and skipped folders leave the tree alone; the file's token moves.
  json before = p.stat("?path=main.tex");
  // Access and modification time are both set to 1000 s, which must come back as a token of 1000 *
  // 1000 = 1000000 ms. A fixed time also spares the test from waiting for the clock to move.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  utimensat(AT_FDCWD, (p.root / "main.tex").c_str(), old_times, 0);
  write_text(p.root / ".git/HEAD", "ref");
  write_text(p.root / "node_modules/x.js", "");
  json edited = p.stat("?path=main.tex");
  EXPECT_EQ(edited["tree"], "911dba70bc903dae");
  EXPECT_EQ(edited["mtime"], 1000000);
  EXPECT_NE(edited["mtime"], before["mtime"]);

  // A new name, a new folder or a file turned folder changes it.
  fs::rename(p.root / "main.tex", p.root / "Main.tex");
  // Only the case of one letter differs, so names are fingerprinted exactly as written.
  std::string renamed = p.stat()["tree"];
  EXPECT_NE(renamed, "911dba70bc903dae");
  fs::create_directories(p.root / "figs");
  // Compared with the value just before, so the empty folder alone has to make the difference.
  EXPECT_NE(p.stat()["tree"], renamed);
}

}  // namespace
}  // namespace quor_test
