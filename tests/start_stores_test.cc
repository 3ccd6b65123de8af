// The stores start-up reads into AppState: the AI configuration, the install queue, the
// file-index cache and the outside folders. None of them ever fails; a bad file is empty.
#include <gtest/gtest.h>

#include "core/aiconfig.h"
#include "core/file_index.h"
#include "core/folders.h"
#include "core/queue.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

using quor::KeyStorage;

// Keeps the order of the models, since the position of the default one is what the callers
// compare.
std::vector<std::string> model_ids(const quor::Config& config) {
  std::vector<std::string> ids;
  for (const quor::Model& m : config.models) ids.push_back(m.id);
  return ids;
}

json model(const std::string& id) {
  return {{"id", id}, {"service", "s"}, {"name", id}, {"model", id}};
}

// The older form names its default in defaultModel; loading expresses that choice by order alone,
// with the default first.
TEST(StartStores, AiConfigOlderFormPutsDefaultModelFirst) {
  TempDir dir;
  struct Case {
    json file;
    std::vector<std::string> ids;
  };
  json service = {{"id", "s"}, {"name", "S"}, {"baseUrl", "http://127.0.0.1:1/v1"}};
  // Choosing "c" from a, b, c gives c, a, b: the chosen model moves to the front and the others
  // keep their order, where a swap would give c, b, a. An unknown id or a number in defaultModel
  // leaves the order alone. Three cases have no services, yet their models still load.
  for (const Case& c : std::vector<Case>{
           {{{"services", {service}}, {"models", {model("a"), model("b")}}, {"defaultModel", "b"}},
            {"b", "a"}},
           {{{"models", {model("a"), model("b"), model("c")}}, {"defaultModel", "c"}},
            {"c", "a", "b"}},
           {{{"models", {model("a"), model("b")}}, {"defaultModel", "zz"}}, {"a", "b"}},
           {{{"models", {model("a"), model("b")}}, {"defaultModel", 2}}, {"a", "b"}},
       }) {
    std::string text = c.file.dump(2);
    write_text(dir.path / "ai.json", text);
    quor::Config config = quor::load_ai_config(dir.path);
    EXPECT_EQ(model_ids(config), c.ids) << text;
    EXPECT_TRUE(config.verify);
    // Loading must not rewrite the file in the newer form, so the text is compared byte for byte.
    EXPECT_EQ(read_text(dir.path / "ai.json"), text);
  }
}

TEST(StartStores, AiConfigReadsFieldsAndFallsBackWhole) {
  TempDir dir;
  write_text(dir.path / "ai.json", R"({
    "services": [{"id": "s", "name": "S", "baseUrl": "u", "key": {"file": null}},
                 {"id": "t", "name": "T", "baseUrl": "v"}],
    "models": [{"id": "m", "service": "s", "name": "M", "model": "gpt", "vision": true,
                "other": [1]}],
    "verify": false, "unknown": {}})");
  // The unknown keys, "other" in a model and "unknown" at the top, do not make the file bad.
  quor::Config config = quor::load_ai_config(dir.path);
  ASSERT_EQ(config.services.size(), 2u);
  EXPECT_EQ(config.services[0].key, KeyStorage::file);
  // A service without a key entry reads as none, while the object form {"file": null} above
  // selects file.
  EXPECT_EQ(config.services[1].key, KeyStorage::none);
  EXPECT_EQ(config.services[0].base_url, "u");
  ASSERT_EQ(config.models.size(), 1u);
  EXPECT_TRUE(config.models[0].vision);
  EXPECT_FALSE(config.verify);

  // One misfit drops the whole configuration: a service without name and baseUrl, a model without
  // service, an unknown key storage, a null verify or a repeated verify.
  for (const char* bad : {"not json", R"({"services": {}})", R"({"services": [{"id": "s"}]})",
                          R"({"models": [{"id": "m", "name": "M", "model": "x"}]})",
                          R"({"services": [{"id": "s", "name": "S", "baseUrl": "u",
                                            "key": "vault"}]})",
                          R"({"verify": null})", R"({"verify": true, "verify": false})"}) {
    write_text(dir.path / "ai.json", bad);
    quor::Config fallback = quor::load_ai_config(dir.path);
    EXPECT_TRUE(fallback.services.empty()) << bad;
    EXPECT_TRUE(fallback.models.empty()) << bad;
    // True is the default here, not a value saved from the file: the last text also says false.
    EXPECT_TRUE(fallback.verify) << bad;
  }
}

TEST(StartStores, QueueReadsPartialFilesAndRefusesBadOnes) {
  TempDir dir;
  fs::path path = dir.path / "case" / "queue.json";
  write_text(path, R"({"files": {"a.sty": ["p1", "p2"]}})");
  quor::QueueStore store = quor::load_queue(path);
  EXPECT_EQ(store.path, path);
  EXPECT_TRUE(store.queue.packages.empty());
  EXPECT_EQ(store.queue.files.at("a.sty"), (std::vector<std::string>{"p1", "p2"}));
  // Fields missing from the file take their defaults: no packages and an update time of 0.
  EXPECT_EQ(store.queue.updated, 0u);

  // The queue may also be an array, read by position: packages come first and updated third. A
  // package with an empty list still counts as present.
  write_text(path, R"([{"ctex": []}, {}, 17])");
  store = quor::load_queue(path);
  EXPECT_EQ(store.queue.packages.count("ctex"), 1u);
  EXPECT_EQ(store.queue.updated, 17u);

  // Refused are a number where a string belongs, a negative or fractional updated, text after the
  // closing brace, and an array with a fourth element.
  for (const char* bad : {R"({"packages": {"x": [1]}})", R"({"updated": -1})",
                          R"({"updated": 1.5})", R"({"files": {}} trailing)", "[{}, {}, 1, 2]"}) {
    write_text(path, bad);
    store = quor::load_queue(path);
    EXPECT_TRUE(store.queue.packages.empty() && store.queue.files.empty()) << bad;
    EXPECT_EQ(store.queue.updated, 0u) << bad;
  }
}

TEST(StartStores, FileIndexCacheIsAllOrNothing) {
  TempDir dir;
  fs::path path = dir.path / "file-index-v1.json";
  write_text(path, R"({"a.sty": "apkg", "b.sty": null})");
  quor::FileIndexCache cache = quor::load_file_index_cache(path);
  ASSERT_EQ(cache.entries.size(), 2u);
  EXPECT_EQ(cache.entries.at("a.sty"), std::optional<std::string>("apkg"));
  // A null value is kept as an entry holding nullopt, which differs from a missing key: at() would
  // throw for that.
  EXPECT_EQ(cache.entries.at("b.sty"), std::nullopt);

  // The number under b.sty also discards the well-formed a.sty entry.
  write_text(path, R"({"a.sty": "apkg", "b.sty": 3})");
  EXPECT_TRUE(quor::load_file_index_cache(path).entries.empty());
}

TEST(StartStores, FoldersNeedEveryElementToFit) {
  TempDir dir;
  fs::path path = dir.path / "folders.json";
  // The second element's extra "note" is ignored, and the first one's missing "archived" reads as
  // false.
  write_text(path, R"([{"id": "@a", "path": "/x/a"},
                       {"id": "@b", "path": "/x/b", "archived": true, "note": 1}])");
  quor::FolderList list = quor::load_folders(path);
  ASSERT_EQ(list.folders.size(), 2u);
  EXPECT_EQ(list.folders[0].path, fs::path("/x/a"));
  EXPECT_FALSE(list.folders[0].archived);
  EXPECT_TRUE(list.folders[1].archived);

  // An object in place of the array, an unclosed array, an element without path and a string for
  // archived each empty the list, even where "@a" itself is well formed.
  for (const char* bad : {"{}", R"([{"id": "@a", "path": "/x/a"})",
                          R"([{"id": "@a", "path": "/x/a"}, {"id": "@b"}])",
                          R"([{"id": "@a", "path": "/x/a", "archived": "yes"}])"}) {
    write_text(path, bad);
    EXPECT_TRUE(quor::load_folders(path).folders.empty()) << bad;
  }
}

}  // namespace
}  // namespace quor_test
