// The symbol index over HTTP against quor-server, on a thesis-like project: chapters through
// \input, \include, \subfile and \import, labels, a .bib file, and a link to a file elsewhere.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quor_test {
namespace {

TEST(SymbolsRoute, ThesisOutlineLabelsAndBibliography) {
  ServiceHome home;
  fs::path root = home.data / "quires" / "thesis";
  fs::create_directories(root.parent_path());
  fs::copy(QUOR_SOURCE_DIR "/tests/fixtures/thesis", root, fs::copy_options::recursive);
  TempDir outside;
  write_text(outside.path / "secret.tex", "\\chapter{Secret}\\label{secret}\n");
  fs::create_symlink(outside.path / "secret.tex", root / "chapters/leak.tex");
  auto server = home.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();

  auto res = server->client().Get("/api/p/thesis/symbols");
  ASSERT_EQ(res->status, 200) << res->body;
  // Members keep their declared order, so the raw text is compared.
  nlohmann::ordered_json index = nlohmann::ordered_json::parse(res->body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : index.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"outline", "labels", "bib"}));
  EXPECT_EQ(index["outline"].size(), 9u);
  EXPECT_EQ(index["outline"][4].dump(),
            R"({"level":2,"title":"Data collection","file":"chapters/method.tex","line":3})");
  std::vector<std::string> labels;
  for (const auto& label : index["labels"]) labels.push_back(label["key"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"sec:extra", "sec:motivation", "sec:tex-way",
                                              "ch:method", "ch:results", "ch:intro"}));
  EXPECT_EQ(index["bib"].dump(),
            R"([{"key":"knuth1984","type":"book","title":"The TeXbook","author":"Donald E. Knuth",)"
            R"("year":"1984","file":"refs.bib","line":1},{"key":"lamport1994","type":"article",)"
            R"("title":"A Document Preparation System","author":"Nobody","year":"1994",)"
            R"("file":"refs.bib","line":10}])");
  EXPECT_EQ(res->body.find("ecret"), std::string::npos);

  res = server->client().Get("/api/p/nothing/symbols");
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(body_of(res)["code"], "project.notFound");
}

}  // namespace
}  // namespace quor_test
