// Talking to a model service through real curl, against the loopback fake of tests/ai-fake:
// streamed completions with fallbacks and failures, the bounds on what is read, the service test,
// the vision probe and the writing assistant's prompts. The key holds quotes and backslashes and
// must never show in a process's command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "ai/prompts.h"
#include "compile/confine.h"
#include "compile/lastgood.h"
#include "core/hash.h"
#include "ai_fake.h"
#include "server_fixture.h"

namespace quor_test {
namespace {

// A space, quotes and a backslash spoil a header or a curl setting wherever the quoting is
// incomplete, so comparing the Authorization header received by the fake with this text also
// proves the escaping.
const std::string kKey = "sk-\"quo\\ted\" key";

// The constructor registers each of these under its own name, so a test can address one by id
// straight away, as the vision test does. Calling complete() replaces this list with its own.
const char* const kModels[] = {"stream-ok", "plain",  "error-chunk",    "http-401",
                               "http-500",  "no-answer", "cut",         "bad-utf8",
                               "endless",   "reasoning-only", "slow-stream", "vision",
                               "vision-wrong", "ping"};

// A service on the fake with one model per behaviour (model id = behaviour with "-" kept) and
// the key stored; each test uses the models it names.
struct ModelServiceHome {
  // The order of these members matters: the fake is built from the home's path, and destruction
  // runs backwards, so the server goes first, then the fake, then the folders both of them use.
  ServiceHome home;
  FakeModelService fake{home.dir.path};
  std::unique_ptr<ServerProcess> server;

  explicit ModelServiceHome(const std::string& base_path = "/v1") {
    // A trap laid before the server starts: a curl that read this file would write its trace,
    // headers included, to trace.txt, and expect_key_safe fails if that file exists.
    write_text(home.home / ".curlrc", "trace-ascii = \"" + (home.home / "trace.txt").string() + "\"\n");
    fs::create_directories(home.data / "quires" / "p");
    // The class and the amsmath package given here are what the assistant test later expects to
    // find in the prompt, although its request mentions neither.
    write_text(home.data / "quires" / "p" / "main.tex",
               "\\documentclass{article}\n\\usepackage{amsmath}\n\\begin{document}\nHi\n\\end{document}\n");
    server = home.start();
    json models = json::array();
    for (const char* m : kModels)
      models.push_back({{"id", m}, {"service", "f"}, {"name", std::string("Name ") + m}, {"model", m}});
    json body = {{"services", {{{"id", "f"}, {"name", "Fake"}, {"baseUrl", fake.base(base_path)}}}},
                 {"models", models},
                 {"verify", true}};
    EXPECT_EQ(server->client().Put("/api/ai", body.dump(), "application/json")->status, 200);
    EXPECT_EQ(server->client().Put("/api/ai/services/f/key", json{{"key", kKey}}.dump(),
                                   "application/json")->status, 200);
  }
  // POST /api/ai/complete with these models first (in order; the configuration order decides
  // the fallbacks after the chosen one, so the chosen one's fallbacks are set by a PUT).
  std::vector<json> complete(const std::vector<std::string>& order) {
    // The PUT below replaces the whole model list, so models from the constructor or an earlier
    // call are gone afterwards. The request names no model, which leaves the choice to the order
    // given here. The key is not sent again; it was stored under the service id "f", which stays
    // the same.
    json models = json::array();
    for (const std::string& m : order)
      models.push_back({{"id", m}, {"service", "f"}, {"name", "Name " + m}, {"model", m}});
    json body = {{"services", {{{"id", "f"}, {"name", "Fake"}, {"baseUrl", fake.base("/v1")}}}},
                 {"models", models},
                 {"verify", true}};
    EXPECT_EQ(server->client().Put("/api/ai", body.dump(), "application/json")->status, 200);
    auto res = server->client().Post("/api/ai/complete",
                                     json{{"messages", {{{"role", "user"}, {"content", "hi"}}}}}.dump(),
                                     "application/json");
    // The status is 200 even for runs that end badly, because failures arrive as lines within the
    // stream. Callers must look at the last line to learn the outcome.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/x-ndjson; charset=utf-8");
    return ndjson_lines(res->body);
  }
  // Call this at the end of a test, since it inspects what the run left behind: the requests the
  // fake still remembers, the files on disk and the server's standard error. Requests dropped by
  // forget() are no longer examined.
  void expect_key_safe() {
    for (const json& r : fake.requests()) {
      // A request without an Authorization header skips the comparison, but the command line check
      // below applies to each request.
      if (r.contains("headers") && r["headers"].contains("Authorization")) {
        EXPECT_EQ(r["headers"]["Authorization"], "Bearer " + kKey);
      }
      EXPECT_EQ(r["keyInCmdline"], false) << r.dump();
    }
    EXPECT_FALSE(fs::exists(home.home / "trace.txt"));  // ~/.curlrc was not read
    // No file but secrets.json holds the key (the fake's own record is outside these folders).
    for (const fs::path& top : {home.data, home.home})
      for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file() && entry.path().filename() != "secrets.json") {
          // The search uses a fragment from the middle of the key, so a copy that was cut short or
          // lost its prefix is found too.
          EXPECT_EQ(read_text(entry.path()).find("quo\\ted"), std::string::npos) << entry.path();
        }
    EXPECT_EQ(server->stderr_text().find("quo\\ted"), std::string::npos);
  }
};

TEST(AiComplete, StreamsThinkAndDeltaLinesThenDone) {
  ModelServiceHome h;
  auto lines = h.complete({"stream-ok"});
  std::vector<json> want = {
      {{"t", "think"}, {"text", "hmm"}},  {{"t", "delta"}, {"text", "He"}},
      {{"t", "think"}, {"text", "more"}}, {{"t", "delta"}, {"text", "llo é"}},
      {{"t", "done"}, {"model", "Name stream-ok"}},
  };
  // Whole lines are compared, so an extra field, a merged chunk or a changed order fails. Thinking
  // and answer text may alternate, and the done line carries the model's display name rather than
  // its id.
  EXPECT_EQ(lines, want);
  auto requests = h.fake.requests();
  ASSERT_FALSE(requests.empty());
  // The fake records the body as text, so it has to be parsed once more before its fields can be
  // compared.
  json sent = json::parse(requests.back()["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "stream-ok");
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["messages"], json::parse(R"([{"content":"hi","role":"user"}])"));
  EXPECT_EQ(requests.back()["path"], "/v1/chat/completions");
  h.expect_key_safe();
}

TEST(AiComplete, FallbacksFailuresAndBounds) {
  ModelServiceHome h;
  // The cases show when a fallback is allowed: as long as nothing has reached the client. A 401
  // from the first model moves on to "plain", but "cut" has already sent a delta and
  // "reasoning-only" a think line, so both end in an error although "plain" comes next. With three
  // failing models there are two fallback lines and then the error.
  struct Case {
    std::vector<std::string> models;
    std::vector<std::string> kinds;  // "t" of each line
    std::string last_code;           // code of the final error line, or empty for done
  } cases[] = {
      {{"http-401", "plain"}, {"fallback", "delta", "done"}, ""},
      {{"error-chunk", "http-500", "no-answer"}, {"fallback", "fallback", "error"}, "ai.remote"},
      {{"cut", "plain"}, {"delta", "error"}, "ai.unreachable"},
      {{"reasoning-only", "plain"}, {"think", "error"}, "ai.empty"},
      {{"bad-utf8"}, {"error"}, "ai.unreachable"},
      {{"endless"}, {"error"}, "ai.unreachable"},
  };
  for (const Case& c : cases) {
    auto lines = h.complete(c.models);
    std::vector<std::string> kinds;
    for (const json& l : lines) kinds.push_back(l["t"]);
    EXPECT_EQ(kinds, c.kinds) << json(lines).dump();
    // An empty code needs no further check, since the comparison of kinds has already required
    // "done" as the last line.
    if (!c.last_code.empty()) {
      EXPECT_EQ(lines.back()["code"], c.last_code) << lines.back();
    }
  }
  // The first case is run again to compare its lines in full: a fallback line names both models
  // and gives the reason, with the HTTP status and the service's own wording in params.
  auto fallback = h.complete({"http-401", "plain"});
  EXPECT_EQ(fallback[0], (json{{"t", "fallback"}, {"from", "Name http-401"}, {"to", "Name plain"},
                               {"code", "ai.http"}, {"message", "模型服务返回错误"},
                               {"params", {{"status", 401}, {"detail", "invalid key"}}}}));
  EXPECT_EQ(fallback[1], (json{{"t", "delta"}, {"text", "whole answer"}}));
  auto endless = h.complete({"endless"});
  // The table saw "ai.unreachable" for this model; the detail tells that the length bound ended
  // the reply rather than a lost connection.
  EXPECT_EQ(endless.back()["params"]["detail"], "reply too long");
  // No waiting here, unlike in the test of the departed client: once the reply is complete, the
  // curl process must already be gone.
  EXPECT_TRUE(curl_children(h.server->pid()).empty());
  h.expect_key_safe();
}

TEST(AiComplete, DepartedClientEndsCurl) {
  ModelServiceHome h;
  h.complete({"stream-ok"});  // installs a configuration; then slow-stream first
  // The model is named in the request as well, and the PUT below makes it the sole one configured,
  // so no other model can answer in its place.
  json body = {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"model", "slow-stream"}};
  EXPECT_EQ(h.server->client().Put("/api/ai",
                                   json{{"services", {{{"id", "f"}, {"name", "Fake"}, {"baseUrl", h.fake.base("/v1")}}}},
                                        {"models", {{{"id", "slow-stream"}, {"service", "f"}, {"name", "S"}, {"model", "slow-stream"}}}},
                                        {"verify", true}}.dump(), "application/json")->status, 200);
  // A raw connection, closed as soon as the first line of the stream arrived.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(h.server->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string text = body.dump();
  std::string request = "POST /api/ai/complete HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(h.server->port()) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(text.size()) + "\r\n\r\n" + text;
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string received;
  bool stopped = false;
  char buffer[4096];
  while (!stopped) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<size_t>(n));
    size_t head = received.find("\r\n\r\n");
    // Reads can split the reply anywhere, so the text gathered so far is searched each time. The
    // search for "tick0" starts at the end of the headers, which proves that the body has begun to
    // flow.
    stopped = head != std::string::npos && received.find("tick0", head) != std::string::npos;
  }
  // Must be checked before the close: without a curl seen running here, finding none afterwards
  // would prove nothing.
  EXPECT_FALSE(curl_children(h.server->pid()).empty());
  close(fd);
  EXPECT_TRUE(stopped) << received;
  // The server notices the closed connection with some delay, so this polls instead of checking
  // once.
  EXPECT_TRUE(eventually([&] { return curl_children(h.server->pid()).empty(); }))
      << "curl still running after the client left";
}

TEST(AiComplete, RefusalsBeforeAnyRequest) {
  ModelServiceHome h;
  auto post = [&](const json& body) {
    return h.server->client().Post("/api/ai/complete", body.dump(), "application/json");
  };
  json png = "data:image/png;base64,AAAA";
  // Some rows also fix the order of the checks. Five images of which the last is malformed give
  // "ai.tooManyImages", so the count is tested before the format. An image is refused with
  // "ai.noVision" both for a named model and when the choice is left open, as no model is marked
  // for vision yet.
  struct Case {
    json body;
    int status;
    std::string code;
  } cases[] = {
      {{{"messages", json::array()}}, 400, "ai.badRequest"},
      {{{"messages", {{{"role", "tool"}, {"content", "x"}}}}}, 400, "ai.badRequest"},
      {{{"messages", {{{"role", "user"}, {"content", std::string(400001, 'x')}}}}}, 413, "ai.tooLarge"},
      {{{"messages", {{{"role", "assistant"}, {"content", "x"}, {"images", {png}}}}}}, 400, "ai.badRequest"},
      {{{"messages", {{{"role", "user"}, {"content", "x"}, {"images", {png, png, png, png, "bmp"}}}}}}, 400, "ai.tooManyImages"},
      {{{"messages", {{{"role", "user"}, {"content", "x"}, {"images", {"data:image/png;base64"}}}}}}, 400, "ai.badImage"},
      {{{"messages", {{{"role", "user"}, {"content", "x"}}}}, {"model", ""}}, 400, "ai.noModel"},
      {{{"messages", {{{"role", "user"}, {"content", "x"}, {"images", {png}}}}}, {"model", "plain"}}, 400, "ai.noVision"},
      {{{"messages", {{{"role", "user"}, {"content", "x"}, {"images", {png}}}}}}, 400, "ai.noVision"},
  };
  h.fake.forget();
  for (const Case& c : cases) {
    auto res = post(c.body);
    // The result is empty when the connection itself fails; stopping here keeps the next lines
    // from dereferencing it.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.code << res->body;
    EXPECT_EQ(body_of(res)["code"], c.code) << res->body;
  }
  // The other side of the length bound: 400000 characters pass, while 400001 in the table above
  // gave 413.
  auto exactly = post({{"messages", {{{"role", "user"}, {"content", std::string(400000, 'x')}}}}, {"model", "plain"}});
  EXPECT_EQ(exactly->status, 200);
}

TEST(AiServiceTest, ModelListThenChat) {
  ModelServiceHome h;
  // The fake's behaviour is chosen by the path in the base address. With a model, the
  // configuration holds just "ping"; without one, the service has nothing to chat with.
  auto put_service = [&](const std::string& path, bool with_model) {
    json models = with_model ? json{{{"id", "p"}, {"service", "f"}, {"name", "P"}, {"model", "ping"}}} : json::array();
    json body = {{"services", {{{"id", "f"}, {"name", "Fake"}, {"baseUrl", h.fake.base(path)}}}},
                 {"models", models}, {"verify", true}};
    EXPECT_EQ(h.server->client().Put("/api/ai", body.dump(), "application/json")->status, 200);
  };
  auto test = [&](const json& body) {
    return h.server->client().Post("/api/ai/services/f/test", body.dump(), "application/json");
  };
  put_service("/ok", true);
  auto res = test(json::object());
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["models"], (json{"a", "b", "c"}));
  EXPECT_EQ(body_of(res)["via"], "models");
  put_service("/unauth", true);
  res = test(json::object());
  EXPECT_EQ(res->status, 502);
  // The 401 of the service travels inside params, while the reply to the client has status 502, so
  // the two cannot be confused.
  EXPECT_EQ(body_of(res)["params"], (json{{"status", 401}, {"detail", "bad key"}}));
  put_service("/missing", true);
  h.fake.forget();
  // A name of blanks counts as no name: the chat request checked below goes to "ping", the
  // configured model. Without a usable model list the test turns to a chat, and the list it
  // returns is empty.
  res = test({{"model", "   "}});
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(body_of(res)["via"], "chat");
  EXPECT_EQ(body_of(res)["models"], json::array());
  auto requests = h.fake.requests();
  // One request for the list and one for the chat, in that order, which is why index 1 is the
  // chat.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], R"({"max_tokens":1,"messages":[{"content":"ping","role":"user"}],"model":"ping","stream":false})");
  put_service("/notjson", false);
  // No usable list and no model configured or named leaves nothing to try, so the caller gets a
  // 400 asking for a model instead of a 502.
  res = test(json::object());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res)["code"], "ai.testNeedsModel");
  EXPECT_EQ(h.server->client().Post("/api/ai/services/nope/test", "{}", "application/json")->status, 404);
  // A whole reply is read up to 32 MiB; beyond, curl is ended and the test fails.
  put_service("/missing", true);
  // The configuration holds only "ping", so this also shows that a model named in the request is
  // used without being configured.
  res = test({{"model", "endless"}});
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(body_of(res)["params"]["detail"], "reply too long");
  EXPECT_TRUE(curl_children(h.server->pid()).empty());
  // Globbing is off: an address with a bracket range is one address.
  put_service("/x[1-2]", true);
  h.fake.forget();
  res = test(json::object());
  EXPECT_EQ(res->status, 200) << res->body;
  requests = h.fake.requests();
  // Again the list and then the chat. With globbing on, curl would have expanded the range into
  // the addresses x1 and x2.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0]["path"].get<std::string>().find("x[1-2]"), std::string::npos) << requests[0];
  h.expect_key_safe();
}

TEST(AiVision, ProbeMarksTheModelThatReadsTheDigits) {
  ModelServiceHome h;
  auto res = h.server->client().Post("/api/ai/models/vision-wrong/vision", "", "application/json");
  EXPECT_EQ(res->status, 502) << res->body;
  EXPECT_EQ(body_of(res)["code"], "ai.visionWrong");
  // The reply to a wrong answer reveals the digits that were drawn, so the test can check their
  // number and that the model's answer did not contain them in the usual sentence.
  std::string expected = body_of(res)["params"]["expected"];
  EXPECT_EQ(expected.size(), 3u);
  EXPECT_NE(body_of(res)["params"]["answer"], "The number is " + expected);
  res = h.server->client().Post("/api/ai/models/vision/vision", "", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  json reply = body_of(res);
  EXPECT_EQ(reply["ok"], true);
  // Starts as false, so a model that is absent from the returned configuration fails the test as
  // well.
  bool marked = false;
  for (const json& m : reply["info"]["config"]["models"])
    if (m["id"] == "vision") marked = m["vision"];
  EXPECT_TRUE(marked);
  // The mark must also reach the disk, not just the reply. The search depends on the file being
  // written with a space after the colon.
  EXPECT_NE(read_text(h.home.data / "ai.json").find("\"vision\": true"), std::string::npos);
  EXPECT_EQ(h.server->client().Post("/api/ai/models/none/vision", "", "application/json")->status, 404);
  // Images now go to the proven model only.
  auto lines = h.server->client().Post(
      "/api/ai/complete",
      json{{"messages", {{{"role", "user"}, {"content", "x"}, {"images", {"data:image/png;base64,AA"}}}}}}.dump(),
      "application/json");
  // No model is named and "stream-ok" stands first in the list, yet the request is accepted;
  // before the probe, a request of this shape got 400 with "ai.noVision".
  EXPECT_EQ(lines->status, 200);
  h.expect_key_safe();
}

TEST(AiAssist, SendsTheExactPrompts) {
  ModelServiceHome h;
  // Leaves "plain" as the one configured model, which the assistant then uses. Its own request is
  // forgotten right after, so that index 0 below is the edit and index 1 the fix.
  h.complete({"plain"});
  h.fake.forget();
  json edit = {{"kind", "edit"}, {"file", "./main.tex"}, {"target", "Hi"}, {"preset", "concise"}};
  auto res = h.server->client().Post("/api/p/p/ai/assist", edit.dump(), "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  // The fix brings its own text, which differs from the main.tex on disk, as an editor with
  // unsaved changes would send it.
  json fix = {{"kind", "fix"}, {"file", "main.tex"}, {"text", "\\documentclass{article}\n\\begin{document}\n\\foo\n\\end{document}\n"},
              {"error", {{"message", "Undefined control sequence."}, {"context", "l.3 \\foo"}, {"line", 3}}}};
  res = h.server->client().Post("/api/p/p/ai/assist", fix.dump(), "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  auto requests = h.fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  json edit_sent = json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(edit_sent["messages"][0]["content"], std::string(quor::kEditSystemPrompt));
  EXPECT_EQ(edit_sent["messages"][0]["role"], "system");
  EXPECT_EQ(edit_sent["temperature"], 0.3);
  EXPECT_EQ(edit_sent["max_tokens"], 8192);
  std::string user = edit_sent["messages"][1]["content"];
  // Searching backwards from position 0 tests the beginning of the text. The path appears as it
  // was sent, with its "./", and the engine's value is left open.
  EXPECT_EQ(user.rfind("File: ./main.tex\nEngine: ", 0), 0u) << user;
  // Class and packages are read from the project's file. The edit sent no text before its target,
  // so the BEFORE block is present but empty.
  EXPECT_NE(user.find("Document class: article\nLoaded packages: amsmath\n\n<BEFORE>\n\n</BEFORE>\n<TARGET>\nHi\n</TARGET>\n"), std::string::npos) << user;
  json fix_sent = json::parse(requests[1]["body"].get<std::string>());
  EXPECT_EQ(fix_sent["messages"][0]["content"], std::string(quor::kFixSystemPrompt));
  EXPECT_EQ(fix_sent["temperature"], 0.1);
  // The marker goes right behind the command at which the error context "l.3 \foo" breaks off.
  EXPECT_NE(fix_sent["messages"][1]["content"].get<std::string>().find("\\foo⟨here⟩"), std::string::npos);
  res = h.server->client().Post("/api/p/p/ai/assist",
                                json{{"kind", "edit"}, {"file", "../x.tex"}, {"instruction", "x"}}.dump(),
                                "application/json");
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(body_of(res)["code"], "path.parent");
  res = h.server->client().Post("/api/p/nope/ai/assist", edit.dump(), "application/json");
  EXPECT_EQ(res->status, 404);
}

// A fix is told what changed since the last success of the very folder at the project's path:
// a snapshot left there by another folder that had the path tells nothing.
TEST(AiAssist, AFixIsComparedOnlyWithTheLastSuccessOfTheSameFolder) {
  ModelServiceHome h;
  h.complete({"plain"});
  // lastgood_dir is called in the test's own process, so that process needs the same data folder
  // as the server for both to mean the same snapshot.
  ScopedEnv quor_home("QUOR_HOME", h.home.data.string());
  const fs::path root = fs::canonical(h.home.data / "quires" / "p");
  const fs::path snapshot = quor::lastgood_dir(root);
  // A snapshot file is named by the hash of the source's path within the project. Its marked line
  // stands neither in the request nor in the main.tex on disk, so finding it in a prompt proves
  // that the snapshot was read.
  write_text(snapshot / (quor::hash_str_hex("main.tex") + ".txt"),
             "\\documentclass{article}\n\\begin{document}\nOnly the compiled folder held this.\n"
             "\\end{document}\n");
  json fix = {{"kind", "fix"}, {"file", "main.tex"},
              {"text", "\\documentclass{article}\n\\begin{document}\n\\foo\n\\end{document}\n"},
              {"error", {{"message", "Undefined control sequence."}, {"context", "l.3 \\foo"}, {"line", 3}}}};
  // The foreign folder comes first, then the project's own. The snapshot's text stays the same in
  // both rounds; only the record beside it is rewritten.
  for (bool own : {false, true}) {
    SCOPED_TRACE(own ? "its own folder's" : "another folder's");
    quor::UniqueFd folder = quor::open_project_folder(own ? root : h.home.home);
    ASSERT_TRUE(folder);
    // The recorded path is the project's in both rounds and only the identity differs, so a
    // comparison by path alone would fail the first round.
    write_text(snapshot / quor::kLastGoodRecord,
               quor::folder_record_text(root, quor::folder_identity(folder.get()).value()));
    h.fake.forget();
    auto res = h.server->client().Post("/api/p/p/ai/assist", fix.dump(), "application/json");
    ASSERT_EQ(res->status, 200) << res->body;
    auto requests = h.fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string user = json::parse(requests[0]["body"].get<std::string>())["messages"][1]["content"];
    // Both checks compare against "own": the old text and the CHANGES block must be absent in the
    // first round and present in the second.
    EXPECT_EQ(user.find("Only the compiled folder held this.") != std::string::npos, own) << user;
    EXPECT_EQ(user.find("<CHANGES") != std::string::npos, own) << user;
  }
}

}  // namespace
}  // namespace quor_test
