/*
 * Checks the user's template store in three steps: the text of template.json, the listing built
 * from it, and the copying of a template's files to a destination. Each test that touches files
 * builds its store in a temporary folder, so the tests share no state and can run in any order.
 * Within a copy test the order does matter, because later calls reuse the destination that an
 * earlier call left behind. Those repeats show when a failed copy leaves the old destination alone
 * and when it leaves none.
 */
#include "templates/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fail.h"
#include "test_support.h"
#include "templates/copy.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;
using quor_test::write_text;

// Pastes its arguments into the JSON unescaped. That lets `created` be any number text, such as -5
// or 1.5, and lets `extra` append keys after a leading comma, even one that is already there.
std::string meta_text(const std::string& name, const std::string& created,
                      const std::string& extra = "") {
  return R"({"name":")" + name + R"(","entry":"main.tex","created":)" + created +
         R"(,"source":"zip","files":1,"bytes":2,"packages":[],"fonts":[])" + extra + "}";
}

// The class book matters: a template without a usable category is then guessed to be a "thesis".
void add_template(const fs::path& store, const std::string& id, const std::string& meta) {
  write_text(store / id / "template.json", meta);
  write_text(store / id / "files" / "main.tex", "\\documentclass{book}\n");
}

TEST(TemplateMeta, ReadingRules) {
  TempDir dir;
  struct Case {
    std::string text;
    bool readable;
  };
  // 18446744073709551616 is 2^64, one above the largest uint64_t; the parser yields it as a
  // floating-point number, which the range check refuses. A null category reads as absent, but a
  // missing `fonts` list makes the whole record unreadable. An unknown key such as `author` is
  // ignored, while a second `name` is an error.
  const Case cases[] = {
      {meta_text("a", "5"), true},
      {meta_text("a", "5", R"(,"author":"x")"), true},
      {meta_text("a", "5", R"(,"category":null)"), true},
      {meta_text("a", "-5"), false},
      {meta_text("a", "1.5"), false},
      {meta_text("a", "18446744073709551616"), false},
      {meta_text("a", "5", R"(,"name":"b")"), false},
      {R"({"name":"a","entry":"main.tex","created":1,"source":"zip","files":1,"bytes":2,"packages":[1],"fonts":[]})",
       false},
      {R"({"name":"a","entry":"main.tex","created":1,"source":"zip","files":1,"bytes":2,"packages":[]})",
       false},
      {"[1,2]", false},
      {meta_text("a", "5") + "x", false},
  };
  for (const Case& c : cases) {
    write_text(dir.path / "template.json", c.text);
    EXPECT_EQ(read_template_meta(dir.path).has_value(), c.readable) << c.text;
  }
}

TEST(TemplateMeta, WriterFormat) {
  Meta meta;
  meta.name = "论文 \"q\"";
  meta.entry = "main.tex";
  meta.created = 7;
  meta.source = "project";
  meta.files = 1;
  meta.bytes = 10;
  meta.packages = {"a", "b"};
  EXPECT_EQ(write_template_meta(meta),
            "{\n  \"name\": \"论文 \\\"q\\\"\",\n  \"entry\": \"main.tex\",\n  \"created\": 7,\n"
            "  \"source\": \"project\",\n  \"files\": 1,\n  \"bytes\": 10,\n  \"packages\": [\n"
            "    \"a\",\n    \"b\"\n  ],\n  \"fonts\": []\n}");
  meta.category = "paper";
  EXPECT_NE(write_template_meta(meta).find("\"name\": \"论文 \\\"q\\\"\",\n  \"category\": \"paper\",\n"),
            std::string::npos);
}

TEST(TemplateStore, ListingOrderAndSkips) {
  TempDir dir;
  fs::path store = dir.path / ".templates";
  // The store folder does not exist yet, which counts as an empty store: only the eleven built-ins
  // are listed.
  EXPECT_EQ(list_templates(store).size(), 11u);
  add_template(store, "old", meta_text("Old", "100"));
  add_template(store, "new", meta_text("New", "200"));
  add_template(store, "mid", meta_text("Mid", "150", R"(,"category":"Paper")"));
  add_template(store, "sl", meta_text("Sl", "120", R"(,"category":"slides")"));
  // With 300 this would be the newest template and come first if the leading dot did not make its
  // id invalid.
  add_template(store, ".incoming-1", meta_text("Hidden", "300"));
  add_template(store, "nofonts", R"({"name":"a","entry":"main.tex","created":1,"source":"zip","files":1,"bytes":2,"packages":[]})");
  // The metadata is readable here, but `files` is a plain file, so opening it as a folder fails
  // and the template is skipped.
  write_text(store / "plainfiles" / "template.json", meta_text("P", "1"));
  write_text(store / "plainfiles" / "files", "not a folder");
  write_text(store / "afile", meta_text("F", "1"));
  std::vector<TemplateInfo> list = list_templates(store);
  // Four readable user templates plus eleven built-ins. The user templates come first, sorted by
  // `created` as 200, 150, 120, 100, and the built-ins fill places 4 to 14.
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list[0].id, "new");
  EXPECT_EQ(list[1].id, "mid");
  EXPECT_EQ(list[1].category, "thesis");  // "Paper" is no category: guessed from \documentclass{book}
  EXPECT_EQ(list[2].id, "sl");
  EXPECT_EQ(list[2].category, "slides");
  EXPECT_EQ(list[3].id, "old");
  EXPECT_EQ(list[4].id, "builtin:article-zh");
  EXPECT_EQ(list[14].id, "builtin:poster");
  EXPECT_EQ(template_info_json(list[0]).dump(),
            R"({"id":"new","builtin":false,"name":"New","category":"thesis","entry":"main.tex","created":200,"source":"zip","files":1,"bytes":2,"packages":[],"fonts":[]})");
}

TEST(TemplateCopy, LimitsLinksAndHiddenFolders) {
  TempDir dir;
  fs::path store = dir.path / ".templates";
  fs::path files = store / "t" / "files";
  write_text(files / "main.tex", "x");
  write_text(files / ".latexmkrc", "x");
  write_text(files / ".git" / "HEAD", "x");
  write_text(files / "node_modules" / "a.js", "x");
  write_text(dir.path / "secret.txt", "secret");
  fs::create_symlink(dir.path / "secret.txt", files / "link.txt");
  // This link leads to a folder that contains the store itself, so following it would copy the
  // template into its own copy again.
  fs::create_directory_symlink(dir.path, files / "linkdir");
  ASSERT_EQ(::mkfifo((files / "pipe.tex").c_str(), 0600), 0);  // skipped, never waited on
  ::chmod((files / "main.tex").c_str(), 04755);
  fs::path deep = files;
  // Eight nested folders are the deepest allowed, so the leaf inside the eighth must still be
  // copied.
  for (int i = 1; i <= 8; ++i) deep /= "d";
  write_text(deep / "leaf.txt", "x");
  ASSERT_TRUE(materialize_template(store, "t", dir.path / "out"));
  fs::path out = dir.path / "out";
  EXPECT_TRUE(fs::exists(out / ".latexmkrc"));
  EXPECT_FALSE(fs::exists(out / ".git"));
  EXPECT_FALSE(fs::exists(out / "node_modules"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "link.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "linkdir")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "pipe.tex")));
  EXPECT_TRUE(fs::exists(out / "d/d/d/d/d/d/d/d/leaf.txt"));
  struct stat st;
  ASSERT_EQ(::stat((out / "main.tex").c_str(), &st), 0);
  // The set-user-id bit of 04755 is dropped, while the execute bits survive the copy.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The level alone breaks the limit, even with no file in it. The destination still holds the
  // first, successful copy at this point, and the failed one must leave nothing of it.
  fs::create_directories(deep / "d");  // a ninth level, empty
  Status deeper = materialize_template(store, "t", out);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.fail().code, "template.tooDeep");
  EXPECT_EQ(deeper.fail().params["max"], 8);
  EXPECT_FALSE(fs::exists(out));
}

// The "files" folder of a template is never reached through a link: such a template is not
// found, and nothing is copied from where the link leads.
TEST(TemplateCopy, FilesFolderLinkIsNotFollowed) {
  TempDir dir;
  fs::path store = dir.path / ".templates";
  write_text(dir.path / "elsewhere" / "main.tex", "x");
  fs::create_directories(store / "t");
  fs::create_directory_symlink(dir.path / "elsewhere", store / "t" / "files");
  Status copied = materialize_template(store, "t", dir.path / "out");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.fail().code, "template.notFound");
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(TemplateCopy, ExactlyAThousandFilesAndNotOneMore) {
  TempDir dir;
  fs::path store = dir.path / ".templates";
  // The files are empty, so the count is the only limit this test can reach.
  for (int i = 0; i < 1000; ++i) write_text(store / "t" / "files" / std::to_string(i), "");
  ASSERT_TRUE(materialize_template(store, "t", dir.path / "out"));
  write_text(store / "t" / "files" / "one-more", "");
  Status s = materialize_template(store, "t", dir.path / "out");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.fail().code, "template.tooMany");
  EXPECT_EQ(s.fail().params["max"], 1000);
  EXPECT_FALSE(fs::exists(dir.path / "out"));
}

TEST(TemplateCopy, NotFoundAndFreshDestination) {
  TempDir dir;
  fs::path store = dir.path / ".templates";
  fs::create_directories(store / "nofiles");
  write_text(dir.path / "out" / "old.txt", "old");
  // An unknown built-in, an id with a slash, a hidden name, a folder without `files` and an empty
  // id all end in the same error.
  for (const char* id : {"builtin:nope", "a/b", ".hidden", "nofiles", ""}) {
    Status s = materialize_template(store, id, dir.path / "out");
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.fail().code, "template.notFound");
  }
  EXPECT_TRUE(fs::exists(dir.path / "out" / "old.txt"));  // untouched by a failed lookup
  ASSERT_TRUE(materialize_template(store, "builtin:thesis-zh", dir.path / "out"));
  // A successful copy replaces the destination instead of merging into it, so files from before
  // are gone.
  EXPECT_FALSE(fs::exists(dir.path / "out" / "old.txt"));
  EXPECT_TRUE(fs::exists(dir.path / "out" / "front" / "cover.tex"));
  EXPECT_TRUE(fs::exists(dir.path / "out" / "chapters" / "intro.tex"));
  EXPECT_TRUE(fs::is_directory(dir.path / "out" / "chapters"));
}

TEST(CountTemplateFile, CountBeforeSize) {
  CopyTotals totals;
  // Reaching the byte limit exactly is allowed. The totals carry over to the next call, where a
  // single further byte is too much.
  EXPECT_TRUE(count_template_file(totals, kTemplateMaxBytes));
  Status big = count_template_file(totals, 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.fail().code, "template.tooBig");
  EXPECT_EQ(big.fail().params["max"], 100);
  // Both limits would be broken here, the count by a 1001st file and the size by 5 bytes; the
  // count is reported.
  totals = CopyTotals{1000, kTemplateMaxBytes + 5};
  EXPECT_EQ(count_template_file(totals, 0).fail().code, "template.tooMany");
}

}  // namespace
}  // namespace quor
