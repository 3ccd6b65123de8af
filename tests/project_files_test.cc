// Project files the service meets in a careless or hostile world, over HTTP against quor-server:
// FIFOs and device links in a project's place of a file, a project folder renamed under a
// running service, and links swapped while requests use them.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quor_test {
namespace {

// A client that gives up after a few seconds: a route that blocks on a file fails the test
// instead of holding it.
httplib::Client quick_client(const ServerProcess& server) {
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(5, 0);
  c.set_write_timeout(5, 0);
  return c;
}

// Files that are not regular files: a FIFO nobody writes to, a link to a device that never ends,
// and a folder. Reading, serving and saving them answer at once with a failure, and nothing of a
// device is ever sent.
TEST(ProjectFiles, NonRegularFilesAreRefusedWithoutBlocking) {
  ProjectService p({{"main.tex", "x"}}, nullptr);
  ASSERT_EQ(mkfifo((p.root / "pipe.tex").c_str(), 0644), 0);
  fs::create_directories(p.root / "sub" / "dev");
  fs::create_symlink("/dev/zero", p.root / "sub" / "dev" / "zero.tex");
  fs::create_directories(p.root / "folder.tex");
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"GET", "/api/p/p/file?path=pipe.tex", 404, "file.readFailed"},
      {"GET", "/api/p/p/raw?path=pipe.tex", 404, "file.readFailed"},
      {"PUT", "pipe.tex", 500, "file.writeFailed"},
      {"GET", "/api/p/p/file?path=folder.tex", 404, "file.readFailed"},
      {"PUT", "folder.tex", 500, "file.writeFailed"},
      // A device reached through a link leaves the project: refused before it is opened.
      {"GET", "/api/p/p/raw?path=sub/dev/zero.tex", 400, "path.outside"},
  };
  httplib::Client client = quick_client(*p.server);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    httplib::Result res =
        std::string(c.method) == "GET"
            ? client.Get(c.path.c_str())
            : client.Put("/api/p/p/file", json{{"path", c.path}, {"content", "new"}}.dump(),
                         "application/json");
    ASSERT_TRUE(res) << "no reply in time";
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_EQ(body_of(res)["code"], c.code) << res->body;
  }
  struct stat st;
  ASSERT_EQ(lstat((p.root / "pipe.tex").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the save replaced the FIFO";
}

// The main-file marker of a project read from a FIFO or a device would hang or flood the project
// list of the whole library; the list comes at once, with those projects in it.
TEST(ProjectFiles, ProjectListSurvivesAMarkerThatIsNotAFile) {
  ServiceHome home;
  fs::path library = home.data / "quires";
  fs::create_directories(library / "fifo");
  ASSERT_EQ(mkfifo((library / "fifo" / "00README.json").c_str(), 0644), 0);
  write_text(library / "fifo" / "paper.tex", "\\documentclass{article}\n");
  fs::create_directories(library / "zero");
  fs::create_symlink("/dev/zero", library / "zero" / "00README.json");
  write_text(library / "plain" / "main.tex", "\\documentclass{article}\n");
  auto server = home.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();

  auto res = quick_client(*server).Get("/api/projects");
  ASSERT_TRUE(res) << "no reply in time";
  ASSERT_EQ(res->status, 200) << res->body;
  std::map<std::string, json> entries;
  for (const json& row : body_of(res)) entries[row["id"]] = row["entry"];
  EXPECT_EQ(entries, (std::map<std::string, json>{
                         {"fifo", "paper.tex"}, {"plain", "main.tex"}, {"zero", nullptr}}));
}

// A request that looked the project up before its folder was renamed (the registry keeps the old
// root) never brings the old folder back: every writing route answers "project.notFound".
TEST(ProjectFiles, NoWriteRecreatesAProjectFolderThatIsGone) {
  ProjectService p({{"main.tex", "x"}}, nullptr);
  ASSERT_EQ(p.get("/api/p/p/file?path=main.tex")->status, 200);
  fs::rename(p.root, p.root.parent_path() / "moved");

  struct Case {
    const char* what;
    std::function<httplib::Result()> send;
  };
  const Case cases[] = {
      {"save", [&] {
         return p.server->client().Put(
             "/api/p/p/file", json{{"path", "sub/new.tex"}, {"content", "x"}}.dump(),
             "application/json");
       }},
      {"new file", [&] { return p.post("/api/p/p/fs/new", {{"path", "a/b.tex"}}); }},
      {"new folder", [&] { return p.post("/api/p/p/fs/new", {{"path", "d"}, {"dir", true}}); }},
      {"rename", [&] { return p.post("/api/p/p/fs/rename", {{"from", "main.tex"}, {"to", "x/m.tex"}}); }},
      {"duplicate", [&] { return p.post("/api/p/p/fs/duplicate", {{"path", "main.tex"}}); }},
      {"delete", [&] { return p.post("/api/p/p/fs/delete", {{"path", "main.tex"}}); }},
      {"read", [&] { return p.get("/api/p/p/file?path=main.tex"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Result res = c.send();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << res->body;
    EXPECT_EQ(body_of(res)["code"], "project.notFound") << res->body;
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.root)));
  }
  EXPECT_EQ(read_text(p.root.parent_path() / "moved" / "main.tex"), "x");
}

// A link inside the project flipped between a folder of the project and one outside while reads
// and saves go through it: nothing outside is ever read or written.
TEST(ProjectFiles, ALinkSwappedDuringRequestsNeverLeadsOutside) {
  ProjectService p({{"inside/secret.txt", "inside"}}, nullptr);
  TempDir outside_dir;
  fs::path outside = outside_dir.path;
  write_text(outside / "secret.txt", "OUTSIDE");
  fs::create_directory_symlink("inside", p.root / "flip");

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    fs::path temp = p.root / "flip.next";
    for (bool out = true; !stop; out = !out) {
      std::error_code ec;
      fs::remove(temp, ec);
      fs::create_directory_symlink(out ? outside : fs::path("inside"), temp, ec);
      fs::rename(temp, p.root / "flip", ec);
    }
  });
  int served = 0;
  httplib::Client client = p.server->client();
  for (int i = 0; i < 300; ++i) {
    auto raw = client.Get("/api/p/p/raw?path=flip/secret.txt");
    ASSERT_TRUE(raw);
    if (raw->status == 200) {
      ++served;
      EXPECT_EQ(raw->body, "inside");
    }
    auto put = client.Put("/api/p/p/file",
                          json{{"path", "flip/new" + std::to_string(i) + ".tex"}, {"content", "x"}}.dump(),
                          "application/json");
    ASSERT_TRUE(put);
  }
  stop = true;
  flipper.join();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"secret.txt"});
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace quor_test
