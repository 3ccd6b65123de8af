/*
 * Calls the content type lookup and the file read route directly, with no server in between. The
 * route tests share a fixture that lays out a small library in a temporary folder: a valid text
 * file, one that is not UTF-8 and a folder. Its helper checks the status and parses the body, so
 * the tests look only at the JSON fields.
 */
#include "library/fileread.h"

#include <stdlib.h>


#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/fail.h"
#include "core/hash.h"
#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

TEST(MimeForPath, Table) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"photo.JPG", "image/jpeg"},   {"a.jpeg", "image/jpeg"},
      {"fonts/A.Woff2", "font/woff2"}, {"x.woff", "font/woff"},
      {"f.ttc", "font/collection"},  {"d.svg", "image/svg+xml"},
      {"doc.pdf", "application/pdf"}, {"p.png", "image/png"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"v1.2/logo", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
  };
  // For "v1.2/logo" the text after the last dot is "2/logo", which matches no extension;
  // "archive.tar.gz" is judged by "gz" alone.
  for (const auto& c : cases) EXPECT_EQ(mime_for_path(c.path), c.type) << c.path;
}

struct FileGet : ::testing::Test {
  TempDir dir;
  AppState state;
  fs::path root;
  void SetUp() override {
    state.library = dir.path / "library";
    state.press_path = dir.path / "press";
    root = state.library / "paper";
    write_text(root / "main.tex", "\\documentclass{article}中文");
    // The byte 0xFF never occurs in valid UTF-8, so this file exists but cannot be read as text.
    write_text(root / "bad.tex", "bad \xFF");
    fs::create_directories(root / "figs");
  }
  json get(std::string_view id, const std::string* path, int status) {
    Reply reply = handle_file_get(state, id, path);
    EXPECT_EQ(reply.status, status) << reply.body;
    return json::parse(reply.body);
  }
};

TEST_F(FileGet, ReadsTextWithItsChangeToken) {
  // The doubled leading slash still finds the file, while the reply must give it back unchanged.
  std::string path = "//main.tex";
  json body = get("paper", &path, 200);
  EXPECT_EQ(body["content"], "\\documentclass{article}中文");
  EXPECT_EQ(body["mtime"], *mtime_ms(root / "main.tex"));
  EXPECT_EQ(body["path"], "//main.tex");
  // Compares the raw text, since looking keys up in parsed JSON says nothing about their order.
  EXPECT_EQ(handle_file_get(state, "paper", &path).body.rfind("{\"content\"", 0), 0u);
}

TEST_F(FileGet, Failures) {
  std::string any = "main.tex";
  // With both faults present the unknown project wins, so the id is checked before the missing
  // parameter.
  EXPECT_EQ(get("nope", nullptr, 404)["code"], "project.notFound");
  EXPECT_EQ(get("nope", &any, 404)["code"], "project.notFound");
  json missing = get("paper", nullptr, 400);
  EXPECT_EQ(missing["code"], "request.missingParam");
  EXPECT_EQ(missing["message"], "缺少 path");
  EXPECT_EQ(missing["params"], json({{"names", "path"}}));

  std::string parent = "a/../b.tex";
  EXPECT_EQ(get("paper", &parent, 400)["code"], "path.parent");
  // These get past the path check and fail at the read, hence 404 and not 400.
  for (std::string unreadable : {"bad.tex", "figs", "", "missing.tex"}) {
    json body = get("paper", &unreadable, 404);
    EXPECT_EQ(body["code"], "file.readFailed") << unreadable;
    EXPECT_EQ(body["message"], "读取失败: " + body["params"]["detail"].get<std::string>());
  }
}

}  // namespace
}  // namespace quor
