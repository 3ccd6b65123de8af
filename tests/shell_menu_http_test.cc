// PUT /api/shell/menu over real HTTP: every check of the menu description with its message, the
// route without a desktop shell, and a hook that fails.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/hooks.h"
#include "http_test_util.h"

namespace quor {
namespace {

using nlohmann::json;
using quor_test::client_for;
using quor_test::TestServer;

// The shell's side as the service sees it: records every description it is handed.
class RecordingMenu final : public SetMenuHook {
 public:
  // A call runs while a request is being handled, and the test body looks at received only once
  // Put has returned. The failure check comes before the push, so a failing call leaves no trace
  // in received. The "gone" detail is what the 500 answer must later carry in its params.
  Status set_menu(std::vector<MenuEntry> entries) override {
    std::lock_guard lock(mutex);
    if (fail) return add_detail(new_fail("shell.menuFailed", "菜单更新失败: gone"), "gone");
    received.push_back(std::move(entries));
    return Ok{};
  }
  std::mutex mutex;
  bool fail = false;
  // Holds one element per successful call, even for an empty menu, so a growth of exactly one
  // shows that a request reached the hook.
  std::vector<std::vector<MenuEntry>> received;
};

json menu(const char* label) { return {{"kind", "menu"}, {"label", label}}; }
// The strings are copied into the JSON value, so a caller may pass c_str() of a temporary, as the
// length cases do with repeat().
json item(const char* id, const char* label) {
  return {{"kind", "item"}, {"id", id}, {"label", label}};
}

// Repeats a whole string, not a byte: "字" times 80 is 80 characters but 240 bytes in UTF-8, which
// is how the table tells a character limit from a byte limit.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Starts with a menu because the first entry must be one, then pads with separators: 200 gives one
// menu and 199 separators. A count of 0 would still give one entry.
json entries_of(size_t count) {
  json list = json::array({menu("文件")});
  while (list.size() < count) list.push_back({{"kind", "sep"}});
  return list;
}

// Sends the table's cases through one server and one hook. Index 0 expects 204 and one more
// recorded list; another index expects 400, the exact message and nothing recorded.
TEST(ShellMenuRoute, ChecksEveryRuleInOrder) {
  TestServer server{build_routes()};
  auto hook = std::make_shared<RecordingMenu>();
  server.state->menu_setter = hook;
  httplib::Client client = client_for(server);

  struct Case {
    const char* name;
    json body;
    // Otherwise the 1-based position of the offending entry, or 201 for a list that is too long.
    int index;        // 0: accepted with 204
    const char* why;  // the refusal's reason
  };
  // Neighbouring cases bracket the limits: 200 entries pass and 201 fail, 80 characters pass and
  // 81 fail. The U+3000 label shows that blankness is not just a matter of ASCII spaces, while
  // leading spaces before real text are accepted.
  const std::vector<Case> cases = {
      {"empty list empties the bar", json::array(), 0, nullptr},
      {"200 entries", entries_of(200), 0, nullptr},
      {"201 entries, whatever they hold", json::array({json::array()}) /* replaced below */, 201,
       "项数太多"},
      {"first entry an item", json::array({item("a", "A"), menu("M")}), 1, "第一项要是 menu"},
      {"unknown kind", json::array({menu("M"), {{"kind", "submenu"}, {"label", "x"}}}), 2,
       "kind 只能是 menu / item / native / sep"},
      {"80 Chinese characters", json::array({menu("M"), item("a", repeat("字", 80).c_str())}), 0,
       nullptr},
      {"81 characters", json::array({menu("M"), item("a", repeat("字", 81).c_str())}), 2,
       "label 为空或太长"},
      {"label of spaces", json::array({menu("   ")}), 1, "label 为空或太长"},
      {"label of ideographic spaces", json::array({menu("M"), item("a", "\u3000\u3000")}), 2,
       "label 为空或太长"},
      {"leading spaces kept", json::array({menu("  文件")}), 0, nullptr},
      {"item without id", json::array({menu("M"), {{"kind", "item"}, {"label", "x"}}}), 2,
       "id 只能用字母、数字和点"},
      {"id with a hyphen", json::array({menu("M"), item("file-open", "x")}), 2,
       "id 只能用字母、数字和点"},
      {"id with a space", json::array({menu("M"), item("file open", "x")}), 2,
       "id 只能用字母、数字和点"},
      {"id of 65 characters", json::array({menu("M"), item(repeat("a", 65).c_str(), "x")}), 2,
       "id 只能用字母、数字和点"},
      {"dotted id", json::array({menu("M"), item("file.open.recent", "x")}), 0, nullptr},
      {"menu with any id or none",
       json::array({{{"kind", "menu"}, {"label", "A"}, {"id", "a b-c"}}, menu("B")}), 0, nullptr},
      {"role with a capital",
       json::array({menu("M"), {{"kind", "native"}, {"id", "Copy"}, {"label", "复制"}}}), 2,
       "不认得的系统菜单项"},
      {"native copy without label", json::array({menu("M"), {{"kind", "native"}, {"id", "copy"}}}),
       2, "label 为空或太长"},
      {"every role", json::array(), 0, nullptr},  // filled below
      {"sep with anything",
       json::array(
           {menu("M"), {{"kind", "sep"}, {"id", "-- --"}, {"label", ""}, {"accel", "nonsense"}}}),
       0, nullptr},
      {"unparsable accel",
       json::array({menu("M"),
                    {{"kind", "item"}, {"id", "a"}, {"label", "A"}, {"accel", "Hyper+Nothing+"}}}),
       0, nullptr},
      {"later entry fails after a good one",
       json::array({menu("M"), item("ok", "好"), item("", "x")}), 3, "id 只能用字母、数字和点"},
  };
  // Taken by value because the table is const and two cases have their body replaced here.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is the key, so renaming the case would send the placeholder instead. The real
    // body is one menu and 200 valid separators, leaving the count as the only ground for refusal.
    if (std::string(c.name).starts_with("201")) c.body = entries_of(201);
    // Without this step the case would send its empty list, which is also accepted, and would pass
    // without trying a single role.
    if (std::string(c.name) == "every role") {
      c.body = json::array({menu("M")});
      for (const char* role :
           {"about", "hide", "hideOthers", "showAll", "services", "minimize", "zoom", "fullscreen",
            "cut", "copy", "paste", "selectAll", "undo", "redo", "quit"}) {
        c.body.push_back({{"kind", "native"}, {"id", role}, {"label", role}});
      }
    }
    // The hook is shared by the whole table, so the count is compared with its value just before
    // the request.
    size_t before = hook->received.size();
    auto res = client.Put("/api/shell/menu", c.body.dump(), "application/json");
    ASSERT_TRUE(res);
    if (c.index == 0) {
      EXPECT_EQ(res->status, 204) << res->body;
      EXPECT_EQ(res->body, "");
      ASSERT_EQ(hook->received.size(), before + 1);
      EXPECT_EQ(hook->received.back().size(), c.body.size());
      continue;
    }
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(hook->received.size(), before) << "a refused list reached the shell";
    json error = json::parse(res->body);
    EXPECT_EQ(error["code"], "shell.menuInvalid");
    EXPECT_EQ(error["message"], "菜单第 " + std::to_string(c.index) + " 项不对：" + c.why);
    // Compares the whole object, so an extra or missing parameter fails too.
    EXPECT_EQ(error["params"], (json{{"index", c.index}, {"why", c.why}}));
  }

  // The hook gets the entries as sent: labels untrimmed, absent keys at their defaults.
  auto res = client.Put("/api/shell/menu",
                        R"([{"kind":"menu","label":"  编辑","enabled":false},
                            {"kind":"item","id":"edit.find","label":"查找","accel":"CmdOrCtrl+F"},
                            {"kind":"item","id":"edit.x","label":"X","accel":null}])",
                        "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 204);
  // A reference into the hook's list; another accepted request could reallocate received and leave
  // it dangling.
  const std::vector<MenuEntry>& got = hook->received.back();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].label, "  编辑");
  EXPECT_FALSE(got[0].enabled);
  EXPECT_EQ(got[1].accel, "CmdOrCtrl+F");
  EXPECT_TRUE(got[1].enabled);
  // An explicit null accel reads the same as a missing one.
  EXPECT_FALSE(got[2].accel.has_value());
}

TEST(ShellMenuRoute, BodyIsReadBeforeAnythingElseAndHookFailuresAre500) {
  TestServer server{build_routes()};
  httplib::Client client = client_for(server);
  // Without a desktop shell any list is accepted unchecked, but a malformed body is not.
  auto res =
      client.Put("/api/shell/menu", R"([{"kind":"item","id":"-","label":""}])", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  struct Bad {
    const char* body;
    int status;
  };
  // Still without a hook. JSON that parses but has the wrong shape gives 422, including a missing
  // kind, a null enabled and a repeated key; text that does not parse gives 400. Both share one
  // error code.
  for (Bad bad :
       {Bad{R"({"kind":"menu"})", 422}, Bad{R"([{"label":"x"}])", 422},
        Bad{R"([{"kind":"menu","label":3}])", 422}, Bad{R"([{"kind":"menu","enabled":null}])", 422},
        Bad{R"([{"kind":"menu","kind":"menu"}])", 422}, Bad{"[", 400}}) {
    SCOPED_TRACE(bad.body);
    res = client.Put("/api/shell/menu", bad.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, bad.status);
    EXPECT_EQ(json::parse(res->body)["code"], "request.badBody");
  }
  // An empty list is valid in itself, so only the content type can cause this refusal.
  res = client.Put("/api/shell/menu", "[]", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);

  auto hook = std::make_shared<RecordingMenu>();
  hook->fail = true;
  server.state->menu_setter = hook;
  // The list must pass the checks, or the answer would be 400 and the failing hook would never be
  // called.
  res = client.Put("/api/shell/menu", R"([{"kind":"menu","label":"M"}])", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  json error = json::parse(res->body);
  EXPECT_EQ(error["code"], "shell.menuFailed");
  EXPECT_EQ(error["params"]["detail"], "gone");
}

}  // namespace
}  // namespace quor
