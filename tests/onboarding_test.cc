// Onboarding over HTTP: the kind a start works out from the data directory, and the record
// POST /api/onboarding/done writes.
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace quor_test {
namespace {

TEST(Onboarding, KindFollowsRecordAndTracesOfEarlierVersions) {
  struct Case {
    std::string name;
    std::function<void(const ServiceHome&)> prepare;
    json kind;
    json previous;
  };
  auto file = [](std::string rel, std::string text) {
    return [rel, text](const ServiceHome& h) { write_text(h.data / rel, text); };
  };
  auto folder = [](std::string rel) {
    return [rel](const ServiceHome& h) { fs::create_directories(h.data / rel); };
  };
  const std::vector<Case> cases = {
      {"empty data directory", [](const ServiceHome&) {}, "fresh", nullptr},
      {"settings.json", file("settings.json", "{}"), "upgrade", nullptr},
      {"folders.json", file("folders.json", "[]"), "upgrade", nullptr},
      {"appearance", folder("appearance"), "upgrade", nullptr},
      {"press", folder("press"), "upgrade", nullptr},
      {"case", folder("case"), "upgrade", nullptr},
      {"a project in the library", folder("quires/thesis"), "upgrade", nullptr},
      {"hidden folder is no project", folder("quires/.git"), "fresh", nullptr},
      {"current version", file("onboarding.json", R"({"seen": "0.0.4"})"), nullptr, "0.0.4"},
      {"current beside traces", file("onboarding.json", R"({"seen": "0.0.4", "x": 1})"),
       nullptr, "0.0.4"},
      {"ignored value repeats a key",
       file("onboarding.json", R"({"seen":"0.0.4","other":[1,{"a":1,"a":2}]})"), nullptr,
       "0.0.4"},
      {"other version", file("onboarding.json", R"({"seen": "0.0.3"})"), "upgrade", "0.0.3"},
      {"array form", file("onboarding.json", R"(["0.0.2"])"), "upgrade", "0.0.2"},
      {"seen is a number", file("onboarding.json", R"({"seen": 4})"), "fresh", nullptr},
      {"seen is null", file("onboarding.json", R"({"seen": null})"), "fresh", nullptr},
      {"empty object", file("onboarding.json", "{}"), "fresh", nullptr},
      {"seen twice", file("onboarding.json", R"({"seen": "0.0.4", "seen": "0.0.4"})"), "fresh",
       nullptr},
      {"text after the record", file("onboarding.json", R"({"seen": "0.0.4"} x)"), "fresh",
       nullptr},
      {"not JSON", file("onboarding.json", "seen"), "fresh", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceHome h;
    c.prepare(h);
    auto server = h.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
    json reply = server->get_json("/api/onboarding");
    EXPECT_EQ(reply, (json{{"kind", c.kind}, {"previous", c.previous}, {"version", "0.0.4"}}));
  }
}

TEST(Onboarding, DoneWritesExactRecordAndMarksCurrent) {
  ServiceHome h;
  write_text(h.data / "onboarding.json", R"({"seen": "0.0.1"})");
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();

  for (int round = 0; round < 2; ++round) {
    auto res = server->client().Post("/api/onboarding/done", "ignored", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::parse(res->body), (json{{"ok", true}}));
  }
  EXPECT_EQ(read_text(h.data / "onboarding.json"), "{\n  \"seen\": \"0.0.4\"\n}");
  for (const auto& entry : fs::directory_iterator(h.data))
    EXPECT_EQ(entry.path().filename().string().find("onboarding.tmp"), std::string::npos);
  EXPECT_EQ(server->get_json("/api/onboarding"),
            (json{{"kind", nullptr}, {"previous", "0.0.1"}, {"version", "0.0.4"}}));
}

TEST(Onboarding, DoneThatCannotWriteKeepsTheKind) {
  ServiceHome h;
  auto server = h.start();
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  // A non-empty folder in the record's place: the rename over it fails.
  fs::create_directories(h.data / "onboarding.json" / "inside");

  auto res = server->client().Post("/api/onboarding/done", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  json error = json::parse(res->body);
  EXPECT_EQ(error["code"], "onboarding.saveFailed");
  std::string detail = error["params"]["detail"];
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(error["message"], "引导记录保存失败：" + detail);
  EXPECT_EQ(server->get_json("/api/onboarding")["kind"], "fresh");
}

}  // namespace
}  // namespace quor_test
