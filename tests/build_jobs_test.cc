// Builds over HTTP: the build route with its flags, compile slots and wait, the job events, the
// job table and its routes. The placeholder compiler ("mock", no TeX on PATH) shows the
// bookkeeping quickly; Debian's TeX Live shows real compiles.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "build_fixture.h"

namespace quor_test {
namespace {

constexpr const char* kTexPath = "/usr/bin:/bin";

const char* kGoodDoc = "\\documentclass{article}\n\\begin{document}\nHello.\n\\end{document}\n";

TEST(BuildRoute, RefusalsAndTheWaitParameter) {
  BuildLibrary lib({{"p", {{"main.tex", kGoodDoc}}}, {"empty", {{"notes.txt", "x"}}}});
  auto missing = lib.post("/api/p/nothing/build");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(body_of(missing)["code"], "project.notFound");
  auto no_tex = lib.post("/api/p/empty/build?wait=1");
  EXPECT_EQ(no_tex->status, 400);
  EXPECT_EQ(body_of(no_tex)["code"], "build.noTex");
  EXPECT_EQ(body_of(no_tex)["message"], "项目里没有找到 .tex 文件");

  struct Case {
    std::string query;
    bool waits;
  };
  for (const Case& c : std::vector<Case>{{"wait=0", false}, {"wait=false", false}, {"", false},
                                         {"wait", true}, {"wait=", true}, {"wait=1", true},
                                         {"wait=true", true}, {"wait=False", true}}) {
    auto res = lib.post("/api/p/p/build?" + c.query);
    ASSERT_TRUE(res) << c.query;
    if (c.waits) {
      ASSERT_EQ(res->status, 200) << c.query << res->body;
      json reply = body_of(res);
      EXPECT_EQ(reply["ok"], true) << c.query;
      EXPECT_EQ(reply["pdf"], true) << c.query;
      EXPECT_EQ(reply["engine"], "mock") << c.query;
      EXPECT_EQ(reply["entry"], "main.tex") << c.query;
    } else {
      ASSERT_EQ(res->status, 202) << c.query << res->body;
      EXPECT_TRUE(body_of(res).contains("queued")) << c.query;
    }
    // Let a started build end so that the next case begins from an idle project.
    ASSERT_TRUE(eventually([&] { return lib.server->get_json("/api/p/p/jobs")["running"] == false; }));
  }
}

// The folder of the build folders, whose locks compiles wait for, is this user's alone, also when
// it was made open to others before: no other user can open a build folder and hold its lock.
TEST(BuildRoute, TheBuildFoldersAreThisUsersAlone) {
  BuildLibrary lib({{"p", {{"main.tex", kGoodDoc}}}});
  const fs::path press = lib.home.data / "press";
  fs::create_directories(press);
  fs::permissions(press, fs::perms(0755));
  EXPECT_EQ(lib.build_and_wait("p")["ok"], true);
  EXPECT_EQ(fs::status(press).permissions(), fs::perms::owner_all);
}

TEST(BuildRoute, EventsOfOneJobInOrder) {
  BuildLibrary lib({{"p", {{"main.tex", kGoodDoc}}}});
  EventLog log(*lib.server);
  json reply = lib.build_and_wait("p");
  ASSERT_TRUE(eventually([&] { return log.count("job.end") == 1; }));
  std::vector<std::string> types;
  for (const json& event : log.snapshot()) {
    EXPECT_EQ(event["projectId"], "p");
    EXPECT_EQ(event["jobId"], reply["jobId"]);
    types.push_back(event["type"]);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"job.started", "job.log", "job.issues", "job.done", "job.end"}));
  json done = log.snapshot()[3];
  EXPECT_EQ(done["engine"], "mock");
  EXPECT_TRUE(done["ms"].is_number_unsigned());
  EXPECT_EQ(log.snapshot()[4].size(), 3u);  // job.end: type, jobId, projectId
}

// A document whose error's context carries the system's text of a full disk, built on a disk with
// room: the answer names its own error, not the disk.
TEST(BuildRoute, ADocumentsOwnWordsAreNoFullDisk) {
  BuildLibrary lib({{"p", {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                        "\\undefinedcommand The backup log said: No space left on "
                                        "device\n\\end{document}\n"}}}},
                   kTexPath);
  json reply = lib.build_and_wait("p");
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["reason"], "failed");
  EXPECT_EQ(reply["error"].get<std::string>().find("磁盘"), std::string::npos) << reply["error"];
  ASSERT_FALSE(reply["errors"].empty()) << reply.dump();
  EXPECT_TRUE(reply["errors"][0].get<std::string>().starts_with(
      "main.tex:3: Undefined control sequence"))
      << reply["errors"];
}

TEST(JobRoutes, TableOfFiveListPdfLogAndExport) {
  BuildLibrary lib({{"p", {{"chapters/main.tex", kGoodDoc}}}});
  // Before any build.
  EXPECT_EQ(lib.server->get_json("/api/p/p/jobs"), json::parse(R"({"jobs":[],"running":false})"));
  EXPECT_EQ(body_of(lib.get("/api/p/p/log/latest"))["code"], "job.notFound");
  EXPECT_EQ(body_of(lib.get("/api/p/p/pdf/latest"))["code"], "pdf.none");

  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(lib.build_and_wait("p", "wait=1&file=chapters/main.tex")["jobId"]);
  std::string rows;
  for (size_t i = 5; i >= 1; --i) {
    if (!rows.empty()) rows += ",";
    rows += R"({"entry":"chapters/main.tex","jobId":")" + ids[i] + R"(","ok":true,"pdf":true})";
  }
  EXPECT_EQ(lib.get("/api/p/p/jobs")->body, R"({"jobs":[)" + rows + R"(],"running":false})");
  // The first job is gone with its folder.
  EXPECT_EQ(lib.get("/api/p/p/log/" + ids[0])->status, 404);
  EXPECT_EQ(body_of(lib.get("/api/p/p/pdf/" + ids[0]))["code"], "pdf.none");
  EXPECT_EQ(body_of(lib.post("/api/p/p/export/" + ids[0]))["code"], "pdf.none");
  size_t folders = 0;
  for (const auto& press : fs::directory_iterator(lib.home.data / "press")) {
    for (const auto& job : fs::directory_iterator(press)) {
      EXPECT_NE(job.path().filename(), ids[0]);
      ++folders;
    }
  }
  EXPECT_EQ(folders, 5u);

  auto log = lib.get("/api/p/p/log/latest");
  EXPECT_EQ(log->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(log->body.ends_with("\n\n[ok=true]"));
  auto pdf = lib.get("/api/p/p/pdf/" + ids[3]);
  EXPECT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_TRUE(pdf->body.starts_with("%PDF-"));

  // Export writes main.pdf at the top of the project; a link of that name is replaced, and what
  // it pointed to is left alone.
  write_text(lib.home.dir.path / "elsewhere.txt", "keep");
  fs::create_symlink(lib.home.dir.path / "elsewhere.txt", lib.root("p") / "main.pdf");
  auto exported = lib.post("/api/p/p/export/latest");
  ASSERT_EQ(exported->status, 200) << exported->body;
  EXPECT_EQ(body_of(exported), json({{"path", "main.pdf"}}));
  EXPECT_FALSE(fs::is_symlink(lib.root("p") / "main.pdf"));
  EXPECT_TRUE(read_text(lib.root("p") / "main.pdf").starts_with("%PDF-"));
  EXPECT_EQ(read_text(lib.home.dir.path / "elsewhere.txt"), "keep");

  // The PDF removed from disk: read failure with the error text.
  fs::remove(lib.home.data / "press" / fs::directory_iterator(lib.home.data / "press")->path().filename() /
             ids[5] / "main.pdf");
  json unreadable = body_of(lib.get("/api/p/p/pdf/latest"));
  EXPECT_EQ(unreadable["code"], "pdf.readFailed");
  EXPECT_EQ(unreadable["message"], "读取 PDF 失败: " + unreadable["params"]["detail"].get<std::string>());

  // An archived project refuses the export and writes nothing.
  fs::remove(lib.root("p") / "main.pdf");
  write_text(lib.root("p") / ".quor-archived", "");
  auto archived = lib.post("/api/p/p/export/" + ids[3]);
  EXPECT_EQ(archived->status, 403);
  EXPECT_EQ(body_of(archived)["code"], "project.archivedReadOnly");
  EXPECT_FALSE(fs::exists(lib.root("p") / "main.pdf"));
}

}  // namespace
// A PDF that the export cannot write into the project, for want of room or on a read-only file
// system, is refused with the system's text and advice for that folder, not for the source.
TEST(BuildRoute, AnExportRefusedForRoomOrAReadOnlyFolderGetsAdvice) {
  // The mounts are the test's own: its mount namespace is entered before the service starts, so
  // the service sees what is mounted later and nothing else does.
  const fs::path probe = fs::path(std::getenv("HOME")) / "namespace-probe";
  fs::create_directories(probe);
  TestMount entered = TestMount::tmpfs(probe, 1 << 20);
  if (!entered.mounted()) GTEST_SKIP() << "no file system of the test's own: " << entered.why();
  BuildLibrary lib({{"full", {{"main.tex", kGoodDoc}}}, {"fixed", {{"main.tex", kGoodDoc}}}});
  struct Case {
    std::string project;
    bool read_only;
    std::string text;
    std::string advice;
  } cases[] = {{"full", false, "No space left on device", " 所在的磁盘上腾出空间，再导出；不用改源码"},
               {"fixed", true, "Read-only file system", " 所在的文件系统重新挂成可写的，再导出；不用改源码"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    ASSERT_TRUE(lib.build_and_wait(c.project).value("ok", false));
    const fs::path root = lib.root(c.project);
    TestMount disk = c.read_only ? TestMount::read_only(root) : TestMount::tmpfs(root, 1 << 20);
    ASSERT_TRUE(disk.mounted()) << disk.why();
    if (!c.read_only) {
      ASSERT_TRUE(fill_file_system(root));
    }
    auto refused = lib.post("/api/p/" + c.project + "/export/latest");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 500) << refused->body;
    json body = body_of(refused);
    EXPECT_EQ(body["code"], "export.writeFailed");
    EXPECT_EQ(body["params"]["detail"], c.text);
    EXPECT_EQ(body["params"]["hint"], (c.read_only ? "把 " : "在 ") + root.string() + c.advice)
        << body.dump();
  }
}

}  // namespace quor_test
