#include "core/storeread.h"

#include <gtest/gtest.h>

#include "core/aiconfig.h"
#include "core/folders.h"
#include "core/onboarding.h"
#include "test_support.h"

namespace quor {
namespace {

using quor_test::TempDir;
using quor_test::write_text;

// A key repeated inside a value the record ignores is harmless; a record's own key given twice
// makes the record unusable, at the top level and in nested records alike.
TEST(StoreRead, OnlyTheRecordsOwnKeysMustNotRepeat) {
  TempDir dir;
  const std::filesystem::path onboarding = dir.path / "onboarding.json";
  struct Case {
    std::string text;
    std::optional<std::string> seen;
  };
  const std::vector<Case> cases = {
      {R"({"seen":"0.0.4","other":[1,{"a":1,"a":2}]})", "0.0.4"},
      {R"({"other":1,"other":2,"seen":"0.0.4"})", "0.0.4"},
      {R"({"seen":"0.0.4","seen":"0.0.4"})", std::nullopt},
      {R"({"seen":null,"seen":"0.0.4"})", std::nullopt},
      {R"({"seen":"0.0.4","other":[1,{"a":1,"a":2}]} x)", std::nullopt},
      {R"({"seen":"0.0.4","other":[1,{"a":1,"a":}]})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(onboarding, c.text);
    EXPECT_EQ(read_onboarding_seen(onboarding), c.seen);
  }

  const std::filesystem::path folders = dir.path / "folders.json";
  struct FolderCase {
    std::string text;
    size_t count;
  };
  const std::vector<FolderCase> folder_cases = {
      {R"([{"id":"@a","path":"/x","note":{"k":1,"k":2}},{"id":"@b","path":"/y"}])", 2},
      {R"([{"id":"@a","path":"/x"},{"id":"@b","path":"/y","path":"/z"}])", 0},
      {R"([{"id":"@a","path":"/x","archived":false,"archived":true}])", 0},
  };
  for (const FolderCase& c : folder_cases) {
    SCOPED_TRACE(c.text);
    write_text(folders, c.text);
    EXPECT_EQ(load_folders(folders).folders.size(), c.count);
  }

  // Two levels down: a service record inside ai.json.
  write_text(dir.path / "ai.json",
             R"({"services":[{"id":"s","name":"S","baseUrl":"http://h","x":{"y":1,"y":1}}],)"
             R"("verify":false})");
  Config kept = load_ai_config(dir.path);
  ASSERT_EQ(kept.services.size(), 1u);
  EXPECT_EQ(kept.services[0].name, "S");
  EXPECT_FALSE(kept.verify);
  write_text(dir.path / "ai.json",
             R"({"services":[{"id":"s","name":"S","name":"T","baseUrl":"http://h"}],)"
             R"("verify":false})");
  Config refused = load_ai_config(dir.path);
  EXPECT_TRUE(refused.services.empty());
  EXPECT_TRUE(refused.verify);
}

}  // namespace
}  // namespace quor
