// The settings endpoints over real HTTP: quor-server in a fresh temporary home, GET, PUT and
// reveal as the settings page sends them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "server_fixture.h"

namespace quor_test {
namespace {

// The count the tests expect as the service's upper bound for "parallel". sysconf gives -1 when it
// cannot tell, so anything not above 0 becomes 1 and the range 1 to cpus is never empty.
uint64_t processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint64_t>(n) : 1;
}

// Each test gets a fresh fixture, so a home of its own and a server started on it; settings saved
// by one test are not seen by the next.
class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    server = home.start();
    // A fatal failure here makes gtest skip the test body, so the bodies can use `server` without
    // checking it again.
    ASSERT_TRUE(server->serving()) << server->stderr_text();
  }

  // The result is empty when no reply came, so a test checks it before reading status or body.
  // `type` is a parameter so that a test can send a JSON body under a wrong content type.
  httplib::Result put(const std::string& body, const char* type = "application/json") {
    return server->client().Put("/api/settings", body, type);
  }
  httplib::Result reveal(const std::string& body) {
    return server->client().Post("/api/settings/reveal", body, "application/json");
  }
  fs::path settings_file() const { return home.data / "settings.json"; }
  // Writes settings.json as another process would, with a modification time of its own: file
  // times advance in coarse steps, and the service rereads the file only when its time changes.
  void write_settings(const std::string& text) {
    // The text goes first and the time second, because writing the file would set its modification
    // time to the present again.
    write_text(settings_file(), text);
    // Static, so the count runs on through all tests of the process and no two writes get the same
    // offset. The first write is dated 3599 seconds back and the second 3598. A save by the
    // service carries the current time, about an hour later, so the next write here still differs
    // from it.
    static int writes = 0;
    fs::last_write_time(settings_file(), fs::file_time_type::clock::now() - std::chrono::hours(1) +
                                             std::chrono::seconds(++writes));
  }

  // Declared before `server`: members are destroyed in reverse order, so the server object goes
  // first while its home is still there.
  ServiceHome home;
  std::unique_ptr<ServerProcess> server;
};

TEST_F(SettingsRoutes, GetAnswersSettingsPresetsAndEnvironment) {
  auto res = server->client().Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  // Checked on the raw text, because the position of "env" as the first key is lost once the body
  // is parsed.
  EXPECT_EQ(res->body.rfind("{\"env\":", 0), 0u) << res->body.substr(0, 40);
  json reply = json::parse(res->body);

  // The full object is compared, so a setting added to or dropped from the reply fails here too.
  // Null stands for a number the user has not set; the values for that case are in "env" as
  // defaultMemory and defaultTimeout.
  EXPECT_EQ(reply["settings"],
            json::parse(R"({"autoInstall":false,"mirror":"tlmgr","customMirror":"",
      "library":null,"timeoutSecs":null,"memoryMb":null,"parallel":null,"tex":"auto",
      "updateCheck":true,"updateDownload":false,"updateSource":""})"));

  // Collected in reply order and compared as a vector below, so reordering the presets fails as
  // well as adding or removing one.
  std::vector<std::string> ids;
  for (const json& p : reply["presets"]) {
    ids.push_back(p["id"]);
    // Just the "ctan" entry is global, and its URL lacks the /CTAN prefix that the paths of the
    // others carry. A new preset has to fit one of these two shapes or this loop must change.
    EXPECT_EQ(p["region"], p["id"] == "ctan" ? "global" : "cn");
    std::string url = p["url"];
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_TRUE(
        url.ends_with(p["id"] == "ctan" ? "/systems/texlive/tlnet" : "/CTAN/systems/texlive/tlnet"))
        << url;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ctan", "tuna", "ustc", "aliyun", "huawei", "bfsu",
                                           "sjtu", "nju"}));

  const json& env = reply["env"];
  // Counted by the test itself, since the value and the upper end of parallelRange depend on the
  // machine it runs on.
  uint64_t cpus = processors();
  EXPECT_EQ(env["cpus"], cpus);
  EXPECT_EQ(env["parallelRange"], json::array({1, cpus}));
  EXPECT_EQ(env["memoryRange"], json::array({512, 65536}));
  EXPECT_EQ(env["timeoutRange"], json::array({10, 1800}));
  EXPECT_EQ(env["defaultMemory"], 4096);
  EXPECT_EQ(env["defaultTimeout"], 120);
  EXPECT_EQ(env["engine"], "mock");  // no TeX on this PATH
  EXPECT_EQ(env["bundledTex"], false);
  EXPECT_EQ(env["libraryLocked"], false);
  EXPECT_EQ(env["quorDir"], home.data.string());
  EXPECT_EQ(env["defaultLibrary"], (home.data / "quires").string());
  // The service reports the resolved path, so the expected one is resolved too; they would differ
  // if the temporary folder lay behind a symbolic link. canonical throws for a missing path, so
  // this also needs the library folder to exist by now.
  EXPECT_EQ(fs::path(env["library"].get<std::string>()), fs::canonical(home.data / "quires"));
  // No tlmgr on this PATH: the TeX Live facts are there, each unknown.
  EXPECT_EQ(env["tex"], json::parse(
                            R"({"archive":null,"texRoot":null,"texVersion":null,"tlmgrRepository":null})"));
  // The amount depends on the machine, so only its type and that it is above zero can be checked.
  EXPECT_TRUE(env["totalMemory"].is_number_unsigned());
  EXPECT_GT(env["totalMemory"].get<uint64_t>(), 0u);
}

TEST_F(SettingsRoutes, GetFollowsChangesOtherProcessesMakeExceptTheLibrary) {
  // One write changes three keys: "mirror" and "memoryMb" show that the file was reread, which
  // gives the null "library" below its meaning. Without them, a service that ignored the file
  // altogether would pass that check.
  write_settings(R"({"mirror":"tuna","library":"/elsewhere","memoryMb":2048})");
  json settings = server->get_json("/api/settings")["settings"];
  EXPECT_EQ(settings["mirror"], "tuna");
  EXPECT_EQ(settings["memoryMb"], 2048);
  EXPECT_TRUE(settings["library"].is_null());
}

// Each case starts from the defaults; a refused one leaves settings.json as it was.
TEST_F(SettingsRoutes, PutChecksRangesInOrderAndStoresWhatPasses) {
  const uint64_t cpus = processors();
  const std::string tlnet = (home.dir.path / "tlnet").string();
  // An empty tlpkg/texlive.tlpdb is enough for a folder to be accepted as a local mirror; `bare`
  // exists but lacks it and gets settings.localMirrorInvalid.
  write_text(home.dir.path / "tlnet" / "tlpkg" / "texlive.tlpdb", "");
  const std::string bare = (home.dir.path / "bare").string();
  fs::create_directories(bare);
  // Limits are tested on both sides: timeouts 9 and 1801 are refused while 10 and 1800 pass. For
  // "parallel" the bounds follow the machine: with 8 processors, 0 and 9 are refused and 8 passes.
  struct Case {
    std::string body;
    int status;
    // A body with several faults gets the code of the first check that fails. Timeout 9 with
    // memory 1 and parallel 0 gives badTimeout; memory 1 with a bad source and mirror gives
    // badMemory; a bad source with a bad mirror gives badUpdateSource. Moving a check in the
    // service can therefore break these cases.
    std::string code;  // for a refusal
    json params;       // for a refusal
    json stored;       // for a success: the keys that differ from the defaults
  } cases[] = {
      {"{}", 200, "", nullptr, json::object()},
      {R"({"timeoutSecs":9})", 400, "settings.badTimeout", {{"min", 10}, {"max", 1800}}, nullptr},
      {R"({"timeoutSecs":1801})",
       400,
       "settings.badTimeout",
       {{"min", 10}, {"max", 1800}},
       nullptr},
      {R"({"timeoutSecs":10})", 200, "", nullptr, {{"timeoutSecs", 10}}},
      {R"({"timeoutSecs":1800})", 200, "", nullptr, {{"timeoutSecs", 1800}}},
      {R"({"memoryMb":511})", 400, "settings.badMemory", {{"min", 512}, {"max", 65536}}, nullptr},
      {R"({"memoryMb":65537})", 400, "settings.badMemory", {{"min", 512}, {"max", 65536}}, nullptr},
      {R"({"memoryMb":512})", 200, "", nullptr, {{"memoryMb", 512}}},
      {R"({"memoryMb":65536})", 200, "", nullptr, {{"memoryMb", 65536}}},
      {R"({"parallel":0})", 400, "settings.badParallel", {{"min", 1}, {"max", cpus}}, nullptr},
      {R"({"parallel":)" + std::to_string(cpus + 1) + "}",
       400,
       "settings.badParallel",
       {{"min", 1}, {"max", cpus}},
       nullptr},
      {R"({"parallel":)" + std::to_string(cpus) + "}", 200, "", nullptr, {{"parallel", cpus}}},
      {R"({"timeoutSecs":9,"memoryMb":1,"parallel":0})",
       400,
       "settings.badTimeout",
       {{"min", 10}, {"max", 1800}},
       nullptr},
      {R"({"memoryMb":1,"updateSource":"http://x","mirror":"x"})",
       400,
       "settings.badMemory",
       {{"min", 512}, {"max", 65536}},
       nullptr},
      {R"({"updateSource":"   "})", 200, "", nullptr, json::object()},
      {R"({"updateSource":"https://"})", 400, "settings.badUpdateSource", json::object(), nullptr},
      {R"({"updateSource":" https://u.example/x.json "})",
       200,
       "",
       nullptr,
       {{"updateSource", "https://u.example/x.json"}}},
      {R"({"updateSource":"https://u.example/a b"})", 400, "settings.badUpdateSource",
       json::object(), nullptr},
      {R"({"updateSource":"https://u.example/a\tb"})", 400, "settings.badUpdateSource",
       json::object(), nullptr},
      {R"({"updateSource":"https://u.example/a'b"})", 400, "settings.badUpdateSource",
       json::object(), nullptr},
      {R"({"updateSource":"http://u.example/x"})", 400, "settings.badUpdateSource", json::object(),
       nullptr},
      {R"({"updateSource":"https://)" + std::string(504, 'a') + "\"}",
       200,
       "",
       nullptr,
       {{"updateSource", "https://" + std::string(504, 'a')}}},
      {R"({"updateSource":"https://)" + std::string(505, 'a') + "\"}", 400,
       "settings.badUpdateSource", json::object(), nullptr},
      {R"({"updateSource":"x","mirror":"nope"})", 400, "settings.badUpdateSource", json::object(),
       nullptr},
      {R"({"mirror":"CTAN"})", 400, "settings.badMirror", json::object(), nullptr},
      {R"({"mirror":" ctan"})", 400, "settings.badMirror", json::object(), nullptr},
      {R"({"mirror":"nju"})", 200, "", nullptr, {{"mirror", "nju"}}},
      {R"({"mirror":"custom","customMirror":"  http://m.example/tlnet  "})",
       200,
       "",
       nullptr,
       {{"mirror", "custom"}, {"customMirror", "http://m.example/tlnet"}}},
      {R"({"mirror":"custom","customMirror":")" + tlnet + "\"}",
       200,
       "",
       nullptr,
       {{"mirror", "custom"}, {"customMirror", tlnet}}},
      {R"({"mirror":"custom","customMirror":")" + bare + "\"}", 400, "settings.localMirrorInvalid",
       json::object(), nullptr},
      {R"({"mirror":"custom","customMirror":"relative/tlnet"})", 400, "settings.badCustomMirror",
       json::object(), nullptr},
      {R"({"mirror":"custom"})", 400, "settings.badCustomMirror", json::object(), nullptr},
      {R"({"mirror":"custom","customMirror":"http://a b"})", 400, "settings.badCustomMirror",
       json::object(), nullptr},
      {R"({"library":"/somewhere","autoInstall":true,"tex":"bundled"})",
       200,
       "",
       nullptr,
       {{"autoInstall", true}, {"tex", "bundled"}}},
      {R"({"updateCheck":false,"updateDownload":true,"mirror":null,"tex":null})",
       200,
       "",
       nullptr,
       {{"updateCheck", false}, {"updateDownload", true}}},
  };
  const json defaults = json::parse(R"({"autoInstall":false,"mirror":"tlmgr","customMirror":"",
      "library":null,"timeoutSecs":null,"memoryMb":null,"parallel":null,"tex":"auto",
      "updateCheck":true,"updateDownload":false,"updateSource":""})");
  // Holds no known setting, so the service reads it as all defaults. The key and the line breaks
  // make any rewrite visible: a refused update must leave exactly these bytes.
  const std::string before = "{\n  \"sentinel\": true\n}";
  for (const Case& c : cases) {
    // Cut to 100 characters because two of the bodies carry more than 500.
    SCOPED_TRACE(c.body.substr(0, 100));
    // Undoes what the previous case saved; without it, a timeout stored by one case would show up
    // in the expected settings of the next.
    write_settings(before);
    auto res = put(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    json reply = json::parse(res->body);
    if (c.status != 200) {
      EXPECT_EQ(reply["code"], c.code);
      EXPECT_EQ(reply["params"], c.params);
      EXPECT_EQ(read_text(settings_file()), before);
      continue;
    }
    json expected = defaults;
    // Overlays the differing keys on the defaults. For {"memoryMb":512}, memoryMb changes from
    // null to 512 and the other keys stay.
    expected.update(c.stored);
    EXPECT_EQ(reply, expected);
    // Reply, file and a later GET must all agree. Exact equality also means that the unknown
    // "sentinel" key is gone from the file after a save.
    EXPECT_EQ(json::parse(read_text(settings_file())), expected);
    EXPECT_EQ(server->get_json("/api/settings")["settings"], expected);
  }
}

TEST_F(SettingsRoutes, PutMessagesAndReplyOrder) {
  auto res = put(R"({"timeoutSecs":1})");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["message"], "超时超出范围");
  res = put(R"({"mirror":"custom","customMirror":"/no/such/folder"})");
  // Compared as text, so the key order and the absence of spaces count as well.
  EXPECT_EQ(res->body,
            R"({"code":"settings.localMirrorInvalid","message":"安装源地址不可用","params":{}})");
  res = put(R"({"updateSource":"ftp://x.example"})");
  EXPECT_EQ(json::parse(res->body)["message"], "版本清单地址要是 https 网址");

  res = put(R"({"timeoutSecs":30})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(
      res->body,
      R"({"autoInstall":false,"mirror":"tlmgr","customMirror":"","library":null,"timeoutSecs":30,)"
      R"("memoryMb":null,"parallel":null,"tex":"auto","updateCheck":true,"updateDownload":false,)"
      R"("updateSource":""})");
  // The three numbers tell absent (keep) from null (clear).
  EXPECT_EQ(json::parse(put(R"({"memoryMb":1024})")->body)["timeoutSecs"], 30);
  // Null clears the timeout of 30 saved above, and memoryMb, absent from this body, must still be
  // 1024 in the file afterwards.
  EXPECT_TRUE(json::parse(put(R"({"timeoutSecs":null})")->body)["timeoutSecs"].is_null());
  EXPECT_EQ(json::parse(read_text(settings_file()))["memoryMb"], 1024);
}

TEST_F(SettingsRoutes, AStoredBadMirrorBlocksUpdatesUntilOneFixesIt) {
  write_settings(R"({"mirror":"gone","autoInstall":true})");
  // The empty update is refused although it names no mirror: the checks run on the stored settings
  // with the update merged in, and "gone" is not a known mirror.
  auto res = put("{}");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(json::parse(res->body)["code"], "settings.badMirror");
  res = put(R"({"mirror":"ustc"})");
  EXPECT_EQ(res->status, 200);
  json saved = json::parse(res->body);
  EXPECT_EQ(saved["mirror"], "ustc");
  // Proves that the fix was merged into the stored file: autoInstall is false by default, so true
  // can only come from there.
  EXPECT_EQ(saved["autoInstall"], true);
}

// The status tells the kinds of refusal apart: 422 for JSON that parses but does not fit,
// including 30.0 for a whole number and a repeated key, 400 for JSON cut short, 415 for a wrong
// content type. The code is request.badBody for each of them.
TEST_F(SettingsRoutes, PutBodiesTheReaderRefuses) {
  struct {
    std::string body;
    const char* type;
    int status;
  } cases[] = {
      {R"({"timeoutSecs":30.0})", "application/json", 422},
      {R"({"timeoutSecs":-5})", "application/json", 422},
      {R"({"timeoutSecs":"30"})", "application/json", 422},
      {R"({"tex":"texlive"})", "application/json", 422},
      {R"({"mirror":"ctan","mirror":"ctan"})", "application/json", 422},
      {R"({"mirror":"ctan")", "application/json", 400},
      {R"({"mirror":"ctan"})", "text/plain", 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = put(c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(json::parse(res->body)["code"], "request.badBody");
  }
  // The home starts without a settings.json, so its absence shows that neither starting the
  // service nor a refused body writes one.
  EXPECT_FALSE(fs::exists(settings_file()));
}

TEST_F(SettingsRoutes, AFailedWriteAnswers500AndKeepsTheCache) {
  // A folder where the file should be: the rename over it fails.
  fs::create_directories(settings_file() / "occupied");
  auto res = put(R"({"autoInstall":true})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["code"], "settings.saveFailed");
  // The wording comes from the failed write and may vary, so it is only required not to be empty,
  // and the message is then built from it.
  std::string detail = reply["params"]["detail"];
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(reply["message"], "设置保存失败：" + detail);
  // Settings that did not reach the disk must not be served: GET still gives the old false, not
  // the true of the failed update.
  EXPECT_EQ(server->get_json("/api/settings")["settings"]["autoInstall"], false);
}

TEST_F(SettingsRoutes, ConcurrentUpdatesNeverLoseEachOther) {
  for (int round = 0; round < 10; ++round) {
    // The value flips each round, so a lost update leaves one key at the value of the round
    // before. Round 0 writes false, which is the default already; from round 1 on a loss shows.
    bool value = round % 2 == 1;
    std::string v = value ? "true" : "false";
    // Each thread sends one key and relies on the other being kept. If the service read, merged
    // and wrote without holding off the other request, the later write would put back the old
    // value of the first key.
    std::thread a([&] { put(R"({"autoInstall":)" + v + "}"); });
    std::thread b([&] { put(R"({"updateDownload":)" + v + "}"); });
    // Both must be joined before the file is read, and before `v`, which the threads use by
    // reference, goes out of scope.
    a.join();
    b.join();
    json settings = json::parse(read_text(settings_file()));
    ASSERT_EQ(settings["autoInstall"], value) << round;
    ASSERT_EQ(settings["updateDownload"], value) << round;
  }
}

TEST_F(SettingsRoutes, RevealMakesTheFolderReadyAndShowsIt) {
  fs::path library = server->get_json("/api/settings")["env"]["library"].get<std::string>();
  // Removed so that the check below proves that the route creates the folder again; the service
  // had made it already.
  fs::remove_all(library);
  const fs::path file_manager_log = home.dir.path / "gdbus.log";
  // Stands in for the real gdbus and records its arguments, so no file manager opens and the call
  // can be inspected.
  write_fake(home.bin / "gdbus", file_manager_log, 0);
  auto res = reveal(R"({"what":"library"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"ok", true}}));
  EXPECT_TRUE(fs::is_directory(library));
  std::vector<std::string> argv = recorded(file_manager_log);
  ASSERT_FALSE(argv.empty());
  EXPECT_NE(std::find(argv.begin(), argv.end(), "org.freedesktop.FileManager1.ShowItems"),
            argv.end());
  // Searched for within each argument, since the URI may be wrapped in further syntax there.
  EXPECT_TRUE(std::any_of(argv.begin(), argv.end(), [&](const std::string& a) {
    return a.find("file://" + library.string()) != std::string::npos;
  }));

  EXPECT_EQ(reveal(R"({"what":"appearance"})")->status, 200);
  EXPECT_TRUE(fs::is_directory(home.data / "appearance"));
  EXPECT_EQ(reveal(R"({"what":"quor"})")->status, 200);

  // Names are matched with case: "Library" is answered as if "what" were missing, with 400. A body
  // without the key at all fails earlier, in the JSON reader, with 422.
  res = reveal(R"({"what":"Library"})");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body,
            R"({"code":"request.missingParam","message":"缺少 what","params":{"names":"what"}})");

  res = reveal("{}");
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(json::parse(res->body)["params"]["detail"],
            "Failed to deserialize the JSON body into the target type: missing field `what` at "
            "line 1 column 2");
}

// A settings.json the service cannot read (a hand edit gone wrong) is kept beside the file as
// settings.json.bad-<ms> before the first save replaces it, with one line in the service's log;
// a file that reads is simply replaced.
TEST(SettingsFileKeptAside, UnreadableFileSurvivesTheFirstSave) {
  struct Case {
    const char* content;
    bool kept;
  };
  const std::vector<Case> cases = {
      {R"({"tex":"own","memoryMb":8192,)", true},  // does not parse
      {R"({"tex":"own","memoryMb":"8 GB"})", true},  // a key of the wrong type
      {R"({"tex":"own","memoryMb":8192})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // A home per case, and no fixture: the file has to be in place before the service starts, and
    // the fixture starts its server in SetUp.
    ServiceHome home;
    fs::path file = home.data / "settings.json";
    write_text(file, c.content);
    auto server = home.start();
    ASSERT_TRUE(server->serving()) << server->stderr_text();
    auto res = server->client().Put("/api/settings", R"({"mirror":"tuna"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;

    std::vector<fs::path> aside;
    for (const auto& item : fs::directory_iterator(home.data)) {
      if (item.path().filename().string().starts_with("settings.json.bad-")) {
        aside.push_back(item.path());
      }
    }
    // Holds for every case: an unreadable file must not stop the save.
    EXPECT_EQ(json::parse(read_text(file))["mirror"], "tuna");
    std::string log = server->stderr_text();
    if (c.kept) {
      ASSERT_EQ(aside.size(), 1u);
      // 18 is the length of "settings.json.bad-", so what remains is the <ms> part, which must be
      // digits only.
      std::string ms = aside[0].filename().string().substr(18);
      EXPECT_FALSE(ms.empty());
      EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
      // The copy must match byte for byte, so that the user can still recover the hand edit from
      // it.
      EXPECT_EQ(read_text(aside[0]), c.content);
      EXPECT_NE(log.find(aside[0].filename().string()), std::string::npos) << log;
      // A second save finds a file it wrote itself: nothing more is kept aside.
      res = server->client().Put("/api/settings", R"({"mirror":"ustc"})", "application/json");
      ASSERT_TRUE(res);
      size_t count = 0;
      for (const auto& item : fs::directory_iterator(home.data)) {
        // The bool adds 1 for each matching name. The total must stay 1, the copy from the first
        // save.
        count += item.path().filename().string().starts_with("settings.json.bad-");
      }
      EXPECT_EQ(count, 1u);
    } else {
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(log.find("settings.json.bad-"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace quor_test
