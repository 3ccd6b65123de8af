// The SyncTeX routes over HTTP on jobs built by the service itself.
#include <gtest/gtest.h>

#include "build_fixture.h"
#include "built_font_map.h"

namespace {

using namespace quor_test;

// Each test builds an in-memory project through the service, waits for the build to end, and only
// then queries its SyncTeX routes, since both "latest" and the returned job id need a finished
// job. One test follows source lines to rectangles on the page and back, then checks failing
// requests. The other pins the reply for a build without SyncTeX data.
constexpr const char* kTexPath = "/usr/bin:/bin";

const ProjectFiles kBook = {
    {"main.tex",
     "\\documentclass{article}\n"
     "\\begin{document}\n"
     "A first paragraph, on one source line of its own.\n"
     "\n"
     "\\input{chapters/one}\n"
     "\\newpage\n"
     "The second page starts with this paragraph on line seven.\n"
     "\\end{document}\n"},
    {"chapters/one.tex", "Text of the chapter file, written on its first line.\n"},
};

TEST(SyncTexHttp, ViewAndEditOnTheLatestJob) {
  BuildLibrary lib({{"book", kBook}}, kTexPath, json::object(), with_built_font_map());
  json built = lib.build_and_wait("book");
  ASSERT_EQ(built.value("ok", false), true) << built.dump();

  const struct {
    const char* file;
    int line;
    int page;
  } lines[] = {{"main.tex", 3, 1}, {"chapters/one.tex", 1, 1}, {"main.tex", 7, 2}};
  for (const auto& l : lines) {
    // The alias and the explicit id must name the same job, so both get identical checks.
    for (const std::string& job : {std::string("latest"), built["jobId"].get<std::string>()}) {
      auto view = lib.get("/api/p/book/synctex/" + job + "/view?file=" + l.file +
                          "&line=" + std::to_string(l.line));
      ASSERT_TRUE(view);
      ASSERT_EQ(view->status, 200) << view->body;
      json spot = json::parse(view->body);
      EXPECT_EQ(spot["page"], l.page) << view->body;
      ASSERT_TRUE(spot["w"].get<double>() > 100 && spot["h"].get<double>() > 5) << view->body;
      // The centre keeps the click clear of neighbouring lines: x 100 with w 300 gives 250.
      double x = spot["x"].get<double>() + spot["w"].get<double>() / 2;
      double y = spot["y"].get<double>() + spot["h"].get<double>() / 2;
      auto edit = lib.get("/api/p/book/synctex/" + job + "/edit?page=" +
                          std::to_string(l.page) + "&x=" + std::to_string(x) +
                          "&y=" + std::to_string(y));
      ASSERT_TRUE(edit);
      EXPECT_EQ(edit->status, 200) << edit->body;
      // Comparing raw text also fixes key order and spacing, as in {"file":"main.tex","line":3}.
      EXPECT_EQ(edit->body, std::string("{\"file\":\"") + l.file +
                                "\",\"line\":" + std::to_string(l.line) + "}");
    }
  }

  // A negative line counts as missing, "./main.tex" does not match "main.tex", and page 9 lies
  // beyond this two-page document.
  const struct {
    std::string path;
    int status;
    std::string code;
  } errors[] = {
      {"/api/p/book/synctex/latest/edit?page=1&x=1", 400, "request.missingParam"},
      {"/api/p/book/synctex/latest/view?file=main.tex&line=-1", 400, "request.missingParam"},
      {"/api/p/book/synctex/j1/view?file=main.tex&line=1", 404, "pdf.none"},
      {"/api/p/nobook/synctex/latest/view?file=main.tex&line=1", 404, "project.notFound"},
      {"/api/p/book/synctex/latest/view?file=./main.tex&line=1", 404, "synctex.noSpot"},
      {"/api/p/book/synctex/latest/edit?page=9&x=1&y=1", 404, "synctex.noSource"},
  };
  for (const auto& e : errors) {
    auto res = lib.get(e.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, e.status) << e.path << " " << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], e.code) << e.path;
  }
}

TEST(SyncTexHttp, MockCompilerHasNoSyncTex) {
  BuildLibrary lib({{"m", {{"main.tex", "\\documentclass{article}\n"}}}});
  json built = lib.build_and_wait("m");
  // The build itself must succeed, so the 501 below stems from the engine and not from a failed
  // job.
  ASSERT_EQ(built.value("ok", false), true) << built.dump();
  auto res = lib.get("/api/p/m/synctex/latest/edit?page=1&x=1&y=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 501);
  EXPECT_EQ(res->body,
            R"({"code":"synctex.unavailable","message":"这次编译没有 SyncTeX 数据（引擎 mock）","params":{"engine":"mock"}})");
}

}  // namespace
