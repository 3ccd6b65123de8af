/*
 * Checks the HTTP router at two levels: its plain functions are called directly with tables of
 * cases, then whole servers are started and spoken to over real connections. Tables built here
 * supply the handlers. The handler_runs counter, raised on server threads, shows whether a request
 * got as far as a body-reading handler. An HTTP client is used for well-formed requests, and raw
 * sockets where the exact bytes, an early cut-off or a second reply on the same connection matter.
 * Objects that handlers capture by reference are declared before their server, so that they
 * outlive it.
 */
#include "core/router.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fail.h"
#include "http_test_util.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::client_for;
using quor_test::eventually;
using quor_test::RawSocket;
using quor_test::TestServer;
using quor_test::write_text;

// The body carries the route's name, so a test can tell from the reply alone which handler ran:
// named("wait") gives {"route":"wait"}.
Reply named(std::string name) { return json_reply(200, nlohmann::json{{"route", name}}.dump()); }

Handler answer(std::string name) {
  // The name is captured by copy, because the handler runs long after answer() has returned and
  // its parameter is gone.
  return [name](AppState&, Request&) { return named(name); };
}

// The patterns overlap on purpose: "/api/templates/import" fits a literal and ":id", and
// "/api/health/special" fits both ":area" and the catch-all. Change a row here and the expected
// winners in the test below change with it.
std::vector<Route> matching_table() {
  return {
      {"GET", "/api/health", answer("health")},
      {"GET", "/api/p/:id/file", answer("file-get")},
      {"PUT", "/api/p/:id/file", answer("file-put")},
      {"GET", "/api/p/:id/history", answer("history")},
      {"GET", "/api/p/:id/history/:vid", answer("version")},
      {"POST", "/api/templates/import", answer("import")},
      {"DELETE", "/api/templates/:id", answer("template-delete")},
      {"GET", "/api/:area/special", answer("area-special")},
      {"*", "/api/*rest", answer("missing")},
  };
}

TEST(RouterMatch, PrecedenceTrailingSlashesAndMethods) {
  // One request line and the match it must give. When method_found is false but a pattern is
  // given, the path is known and the method is not: match_route returns a match whose route is
  // null, and the parameters are not compared.
  struct Case {
    const char* method;
    const char* path;
    const char* pattern;  // nullptr: no pattern matches at all
    bool method_found;
    // Captures in pattern order, still percent-encoded as in the path; decoding is a later step
    // with its own test.
    std::vector<std::pair<std::string, std::string>> params;
  };
  // HEAD is answered by the GET route. A trailing slash makes another path, so "/api/health/"
  // falls to the catch-all with rest "health/". An empty segment does not fill ":id", which sends
  // "/api/p//file" there too, and the catch-all itself needs a non-empty rest, so "/api/" matches
  // nothing.
  const std::vector<Case> cases = {
      {"GET", "/api/health", "/api/health", true, {}},
      {"HEAD", "/api/health", "/api/health", true, {}},
      {"GET", "/api/health/", "/api/*rest", true, {{"rest", "health/"}}},
      {"GET", "/api/p/x1/file", "/api/p/:id/file", true, {{"id", "x1"}}},
      {"PUT", "/api/p/x1/file", "/api/p/:id/file", true, {{"id", "x1"}}},
      {"POST", "/api/p/x1/file", "/api/p/:id/file", false, {}},
      {"GET", "/api/p/x1/history/v7", "/api/p/:id/history/:vid", true, {{"id", "x1"}, {"vid", "v7"}}},
      {"GET", "/api/p//file", "/api/*rest", true, {{"rest", "p//file"}}},
      // A literal beats ":id" even when only ":id" has the method.
      {"DELETE", "/api/templates/import", "/api/templates/import", false, {}},
      {"DELETE", "/api/templates/t%201", "/api/templates/:id", true, {{"id", "t%201"}}},
      // "health" is a literal at the second segment, beating ":area".
      {"GET", "/api/health/special", "/api/:area/special", true, {{"area", "health"}}},
      {"PATCH", "/api/no/such/thing", "/api/*rest", true, {{"rest", "no/such/thing"}}},
      {"GET", "/api/", nullptr, false, {}},
      {"GET", "/api", nullptr, false, {}},
      {"GET", "/index.html", nullptr, false, {}},
  };
  std::vector<Route> table = matching_table();
  // The same cases must hold with the table back to front, where the catch-all comes first. This
  // proves that precedence comes from the patterns and not from the order of registration.
  std::vector<Route> reversed(table.rbegin(), table.rend());
  for (const std::vector<Route>* routes : {&table, &reversed}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.method) + " " + c.path);
      std::optional<RouteMatch> m = match_route(*routes, c.method, c.path);
      if (c.pattern == nullptr) {
        EXPECT_FALSE(m.has_value());
        continue;
      }
      // The match is dereferenced below, so an absent one has to stop the test here.
      ASSERT_TRUE(m.has_value());
      if (!c.method_found) {
        EXPECT_EQ(m->route, nullptr);
        continue;
      }
      ASSERT_NE(m->route, nullptr);
      EXPECT_EQ(m->route->pattern, c.pattern);
      EXPECT_EQ(m->raw_params, c.params);
    }
  }
  // Two methods on one path reach their own handlers.
  AppState state;
  // The handlers of this table ignore both arguments, so default-built ones are enough.
  Request request;
  auto put = match_route(table, "PUT", "/api/p/a/file");
  EXPECT_EQ(put->route->handler(state, request).body, R"({"route":"file-put"})");
}

TEST(RouterMatch, PercentDecoding) {
  // %41 is "A", and the three bytes e4 b8 ad are the UTF-8 form of one character; lower-case hex
  // digits count as well.
  EXPECT_EQ(percent_decode("a%41%e4%b8%ad", false), "aA中");
  EXPECT_EQ(percent_decode("%zz%4", false), "%zz%4");  // malformed escapes stay
  // The second argument decides whether "+" means a space. An escaped plus, "%2B", gives a real
  // plus in both modes, so the plus signs must be replaced before or during unescaping, not after
  // it.
  EXPECT_EQ(percent_decode("a+b%2B", false), "a+b+");
  EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");

  std::vector<std::pair<std::string, std::string>> decoded;
  // Success is nullopt, with the decoded pairs in the output argument; a failure returns the text
  // of the error, which names the parameter.
  EXPECT_EQ(decode_path_params({{"id", "t%201"}, {"vid", "%E4%B8%AD"}}, decoded), std::nullopt);
  EXPECT_EQ(decoded, (std::vector<std::pair<std::string, std::string>>{{"id", "t 1"},
                                                                        {"vid", "中"}}));
  // The byte FF cannot occur in UTF-8, so the second parameter fails although the first one is
  // fine.
  EXPECT_EQ(decode_path_params({{"id", "ok"}, {"job", "%FF"}}, decoded),
            std::optional<std::string>("Invalid UTF-8 in `job`"));

  // Order and repeated keys are kept. A piece without "=" gets an empty value, "=v" gets an empty
  // key, and the empty piece between "&&" is dropped. Unlike a path parameter, a query value with
  // invalid UTF-8 is not refused: FF becomes the replacement character U+FFFD.
  EXPECT_EQ(parse_query("a=1&b=x+y%26z&flag&&=v&bad=%FF&a=2"),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "1"}, {"b", "x y&z"}, {"flag", ""}, {"", "v"}, {"bad", "\xEF\xBF\xBD"},
                {"a", "2"}}));
  EXPECT_TRUE(parse_query("").empty());
}

TEST(RouterMatch, HostAndOriginRules) {
  // A missing header and an empty one are different cases, hence the optionals: no Origin is
  // allowed, an empty Origin is refused.
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool allowed;
  };
  // All cases are judged for port 4000. The host must be one of the two loopback names, in lower
  // case and with that port. An origin, if sent, must be plain http to either name on the same
  // port, and it need not use the same name as the host.
  const std::vector<Case> cases = {
      {"127.0.0.1:4000", std::nullopt, true},
      {"localhost:4000", std::nullopt, true},
      {"127.0.0.1:4000", "http://127.0.0.1:4000", true},
      {"localhost:4000", "http://localhost:4000", true},
      {"127.0.0.1:4000", "http://localhost:4000", true},
      {std::nullopt, std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"127.0.0.1:4001", std::nullopt, false},
      {"evil.example:4000", std::nullopt, false},
      {"LOCALHOST:4000", std::nullopt, false},
      {"127.0.0.1:4000", "http://evil.example", false},
      {"127.0.0.1:4000", "null", false},
      {"127.0.0.1:4000", "https://127.0.0.1:4000", false},
      {"127.0.0.1:4000", "http://127.0.0.1:4001", false},
      {"127.0.0.1:4000", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)") + " / " + c.origin.value_or("(none)"));
    // A null pointer tells allowed_origin that the header was not sent.
    EXPECT_EQ(allowed_origin(c.host ? &*c.host : nullptr, c.origin ? &*c.origin : nullptr, 4000),
              c.allowed);
  }
}

// The service's own table, as other areas add their lines: each method and path once, each
// reachable by a concrete path, the large limits where they belong, the catch-all last.
TEST(RouteTable, EveryMethodAndPathOnceWithItsLimit) {
  // In order: 200 MiB twice, 64 MiB, 1 GiB and 16 MiB. The key is the pattern without its method,
  // so all methods registered on one of these patterns must share its limit. A new route with a
  // larger limit needs a line here, or the test fails.
  const std::map<std::string, uint64_t> large = {
      {"/api/projects/import", 209715200},      {"/api/templates/import", 209715200},
      {"/api/engines/import/:name", 67108864},  {"/api/case/snapshot/import", 1073741824},
      {"/api/p/:id/ai/assist", 16777216},
  };
  std::vector<Route> table = build_routes();
  ASSERT_FALSE(table.empty());
  EXPECT_EQ(table.back().method, "*");
  EXPECT_EQ(table.back().pattern, "/api/*rest");
  // The key is method and pattern together, since one path may serve several methods; insert()
  // reports false for a pair already present.
  std::set<std::pair<std::string, std::string>> seen;
  for (const Route& route : table) {
    SCOPED_TRACE(route.method + " " + route.pattern);
    EXPECT_TRUE(seen.insert({route.method, route.pattern}).second) << "registered twice";
    EXPECT_EQ(route.pattern.rfind("/api/", 0), 0u);
    EXPECT_TRUE(route.handler);
    auto limit = large.find(route.pattern);
    EXPECT_EQ(route.body_limit, limit == large.end() ? kDefaultBodyLimit : limit->second);
    // The catch-all stands for whatever no other row takes, so it has no concrete path of its own
    // to try.
    if (route.method == "*") continue;
    std::string concrete;
    for (size_t i = 0; i < route.pattern.size(); ++i) {
      concrete += route.pattern[i];
      // Only the colon is replaced, so "/api/p/:id/file" is tried as "/api/p/xid/file". The
      // leading "x" keeps the segment from equalling a literal of the same name.
      if (route.pattern[i] == ':') concrete.back() = 'x';
    }
    std::optional<RouteMatch> m = match_route(table, route.method, concrete);
    ASSERT_TRUE(m.has_value());
    // Pointers are compared, as match_route returns the address of a row in the table it was
    // given. A row hidden behind another one fails here even if both look alike.
    EXPECT_EQ(m->route, &route);
  }
}

// Invalid JSON throws, which fails the test. Comparing parsed values also makes the order of
// object keys irrelevant.
nlohmann::json parsed(const std::string& body) { return nlohmann::json::parse(body); }

// Routes of the HTTP tests: one per behaviour of the layer around the handlers.
std::vector<Route> service_table(std::atomic<int>& handler_runs) {
  // This is the one handler that counts its runs. It holds a reference to the counter, so the
  // counter must outlive every server built from this table.
  Handler body_size = [&handler_runs](AppState&, Request& r) {
    ++handler_runs;
    return json_reply(200, nlohmann::json{{"size", r.body.size()}}.dump());
  };
  // The fourth value is the body limit in bytes; rows without it take the default limit.
  return {
      {"GET", "/api/health", answer("health")},
      {"POST", "/api/small", body_size, 1024},
      {"DELETE", "/api/small", body_size, 1024},
      {"POST", "/api/default", body_size},
      json_route("POST", "/api/record", body_size, 1024),
      {"GET", "/api/p/:id/echo",
       [](AppState&, Request& r) {
         // The pointer can be dereferenced unchecked because ":id" is part of this route's
         // pattern.
         nlohmann::json out = {{"id", *r.path_param("id")}, {"path", r.path}};
         // Pairs in an array keep the order and the repeats of the query, which an object would
         // lose.
         for (auto& [k, v] : r.query) out["query"].push_back({k, v});
         return json_reply(200, out.dump());
       }},
      {"GET", "/api/plain", [](AppState&, Request&) { return plain_rejection(422, "x"); }},
      {"GET", "/api/throws",
       [](AppState&, Request&) -> Reply { throw std::runtime_error("boom"); }},
      {"*", "/api/*rest", handle_api_missing},
  };
}

// GoogleTest builds a new fixture for each test, so every test has its own server and a counter
// that starts at zero.
class RouterHttp : public ::testing::Test {
 protected:
  // Must stay above the server: members are built in order and destroyed in reverse, and the
  // server's handlers refer to this counter.
  std::atomic<int> handler_runs{0};
  TestServer server{service_table(handler_runs)};
};

TEST_F(RouterHttp, UnknownApiPathsAnswerApiMissingForEveryMethod) {
  auto client = client_for(server);
  const std::string expected =
      R"({"code":"api.missing","message":"没有这个接口（前后端版本不一致？请重启 quor-server）","params":{}})";
  auto get = client.Get("/api/nope/deeper?x=1");
  auto del = client.Delete("/api/nope");
  // The trailing slash makes this an unknown path, hence 404, while the same POST without the
  // slash further down gets 405.
  auto post = client.Post("/api/health/", "{}", "application/json");
  for (auto* res : {&get, &del, &post}) {
    // The result is false when no reply arrived at all, and reading its fields would then be
    // invalid.
    ASSERT_TRUE(*res);
    EXPECT_EQ((*res)->status, 404);
    EXPECT_EQ((*res)->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ((*res)->body, expected);
  }
  // A known path asked with a method it lacks is not "api.missing".
  auto wrong_method = client.Post("/api/health", "", "text/plain");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->body, "");

  // Methods the HTTP library parses but does not route still pass the origin check. A body they
  // announce is never read, so a request hidden in it is not answered.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
  // A raw request head without its closing blank line, which the loop adds, and the status and
  // body expected in reply.
  struct RawCase {
    std::string head;
    std::string status;
    std::string body;
  };
  const std::vector<RawCase> raw_cases = {
      {"TRACE /api/nope HTTP/1.1\r\nHost: " + server.host(), "404", expected},
      {"CONNECT /api/nope/x HTTP/1.1\r\nHost: " + server.host(), "404", expected},
      {"TRACE /api/nope HTTP/1.1\r\nHost: " + server.host() +
           "\r\nContent-Length: " + std::to_string(smuggled.size()),
       "404", expected},
      {"TRACE /api/nope HTTP/1.1\r\nHost: evil.example", "403",
       R"({"code":"request.forbidden","message":"拒绝了来自其他来源的请求","params":{}})"},
      {"TRACE /api/health HTTP/1.1\r\nHost: " + server.host(), "405", ""},
  };
  for (const RawCase& c : raw_cases) {
    SCOPED_TRACE(c.head);
    RawSocket raw(server.port());
    // Without a body the client asks to close; with one, the server must close on its own.
    bool with_body = c.head.find("Content-Length") != std::string::npos;
    raw.send(c.head + (with_body ? "\r\n\r\n" + smuggled : "\r\nConnection: close\r\n\r\n"));
    std::string reply = raw.read_to_end();
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    EXPECT_EQ(reply.rfind("HTTP/1.1 " + c.status, 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n" + c.body), std::string::npos) << reply;
    // The search begins at 1 to pass over the reply's own status line; another hit would mean that
    // a second request was answered.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << reply;
  }
}

TEST_F(RouterHttp, RejectionsAndFailuresTakeTheCommonErrorForm) {
  auto client = client_for(server);
  // The handler's bare text "x" reaches the client inside the error form, both in the message and
  // as params.detail.
  auto plain = client.Get("/api/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 422);
  EXPECT_EQ(plain->body,
            R"({"code":"request.badBody","message":"请求格式不对：x","params":{"detail":"x"}})");

  // The path matches its route, but the captured "%FF" is not valid UTF-8, so the answer is 400
  // and not a missing route.
  auto bad_capture = client.Get("/api/p/%FF/echo");
  ASSERT_TRUE(bad_capture);
  EXPECT_EQ(bad_capture->status, 400);
  EXPECT_EQ(parsed(bad_capture->body)["message"], "请求格式不对：Invalid URL: Invalid UTF-8 in `id`");

  // The text of the exception, "boom", must not show up in the reply.
  auto thrown = client.Get("/api/throws");
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500);
  EXPECT_EQ(thrown->body, R"({"code":"internal","message":"内部错误","params":{}})");

  // The escapes below must go out exactly as written, so the client's own encoding is turned off.
  client.set_url_encode(false);
  // Matching happens before decoding: "%2F" does not split the segment, so ":id" captures
  // "a%20b%2Fc" and decodes to "a b/c". Decoded first, the path would have one segment too many
  // for this route.
  auto echo = client.Get("/api/p/a%20b%2Fc/echo?q=x+y%26&q=2&e");
  ASSERT_TRUE(echo);
  EXPECT_EQ(parsed(echo->body),
            parsed(R"({"id":"a b/c","path":"/api/p/a b/c/echo",
                       "query":[["q","x y&"],["q","2"],["e",""]]})"));
}

TEST_F(RouterHttp, BodyLimitsWithAndWithoutContentLength) {
  const std::string over_message =
      "请求格式不对：Failed to buffer the request body: length limit exceeded";
  auto client = client_for(server);

  // The limit is inclusive: 1024 bytes pass and 1025 are refused.
  auto at_limit = client.Post("/api/small", std::string(1024, 'a'), "text/plain");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body, R"({"size":1024})");

  auto over = client.Post("/api/small", std::string(1025, 'a'), "text/plain");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(parsed(over->body)["code"], "request.badBody");
  EXPECT_EQ(parsed(over->body)["message"], over_message);
  EXPECT_EQ(parsed(over->body)["params"]["detail"],
            "Failed to buffer the request body: length limit exceeded");

  // Chunked bodies carry no length: the limit holds while they are read.
  auto chunked = [&](size_t size) {
    return client.Post(
        "/api/small",
        [size](size_t offset, httplib::DataSink& sink) {
          if (offset >= size) {
            sink.done();
            return true;
          }
          // Pieces hold at most 300 bytes: 1000 bytes go out as 300, 300, 300 and 100, and the
          // 5000-byte body passes the limit of 1024 with its fourth piece, at 1200.
          std::string piece(std::min<size_t>(300, size - offset), 'b');
          return sink.write(piece.data(), piece.size());
        },
        "text/plain");
  };
  auto chunked_ok = chunked(1000);
  ASSERT_TRUE(chunked_ok);
  EXPECT_EQ(chunked_ok->body, R"({"size":1000})");
  auto chunked_over = chunked(5000);
  ASSERT_TRUE(chunked_over);
  EXPECT_EQ(chunked_over->status, 413);
  EXPECT_EQ(parsed(chunked_over->body)["message"], over_message);

  // The default limit is 2 MiB.
  auto default_over = client.Post("/api/default", std::string(3 * 1024 * 1024, 'c'), "text/plain");
  ASSERT_TRUE(default_over);
  EXPECT_EQ(default_over->status, 413);
  // Exactly 2 MiB, 2097152 bytes, is still accepted.
  auto default_ok = client.Post("/api/default", std::string(2 * 1024 * 1024, 'c'), "text/plain");
  ASSERT_TRUE(default_ok);
  EXPECT_EQ(default_ok->body, R"({"size":2097152})");

  // A JSON record route refuses a wrong content type before it looks at the length.
  struct TypeCase {
    std::string content_type;
    size_t size;
    int status;
  };
  // With a limit of 1024, 5000 bytes of text/plain break both rules, and the 415 shows which is
  // checked first. A "+json" suffix counts as JSON. The blank body gets 200 because the handler
  // does not parse it.
  for (const TypeCase& tc : std::vector<TypeCase>{{"text/plain", 5000, 415},
                                                  {"text/plain", 10, 415},
                                                  {"application/json", 5000, 413},
                                                  {"application/vnd.api+json", 10, 200}}) {
    auto res = client.Post("/api/record", std::string(tc.size, ' '), tc.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status) << tc.content_type << " " << tc.size;
  }

  // A DELETE without any body is not kept waiting for one.
  auto bodiless = client.Delete("/api/small");
  ASSERT_TRUE(bodiless);
  EXPECT_EQ(bodiless->body, R"({"size":0})");

  EXPECT_EQ(handler_runs.load(), 5);  // the four accepted bodies above and the DELETE
}

TEST_F(RouterHttp, OversizedBodyIsRefusedBeforeItIsSent) {
  // A client that asks for "100 Continue" gets the refusal instead and never sends the body.
  RawSocket raw(server.port());
  // The head announces 1 GiB for a route limited to 1024 bytes, and no body follows. The refusal
  // must therefore come from the head alone.
  raw.send("POST /api/small HTTP/1.1\r\nHost: " + server.host() +
           "\r\nContent-Type: text/plain\r\nContent-Length: 1073741824\r\n"
           "Expect: 100-continue\r\n\r\n");
  std::string reply = raw.read_to_end();
  EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
  EXPECT_NE(reply.find("length limit exceeded"), std::string::npos);
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
  EXPECT_EQ(handler_runs.load(), 0);
}

TEST_F(RouterHttp, UnreadBodyIsNeverTakenForTheNextRequest) {
  // Bodies the router does not read: over the limit, refused for Host, sent with GET. The body
  // holds a request line; it must not be answered as one.
  const std::string smuggled = "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
  // The padding of 1100 bytes takes the body over the 1024 limit of "/api/small", which the 413
  // case needs.
  const std::string body = smuggled + std::string(1100, 'x');
  struct Case {
    std::string head;
    std::string status;
  };
  // The last two cases have no reason to refuse the body: one is answered normally and the other
  // finds no page, as this server has no web folder. The connection must still end, or the unread
  // bytes would be parsed as a request.
  const std::vector<Case> cases = {
      {"POST /api/small HTTP/1.1\r\nHost: " + server.host(), "413"},
      {"POST /api/small HTTP/1.1\r\nHost: elsewhere", "403"},
      {"GET /api/health HTTP/1.1\r\nHost: " + server.host(), "200"},
      {"GET /app/page HTTP/1.1\r\nHost: " + server.host(), "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    RawSocket raw(server.port());
    raw.send(c.head + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    std::string replies = raw.read_to_end();
    EXPECT_EQ(replies.rfind("HTTP/1.1 " + c.status, 0), 0u) << replies;
    EXPECT_EQ(replies.find("HTTP/1.1", 1), std::string::npos) << replies;
  }
  // The health handler does not count, so this covers the two POST cases.
  EXPECT_EQ(handler_runs.load(), 0);
}

TEST_F(RouterHttp, RequestTheLibraryCannotReadEndsTheConnection) {
  // An unknown method word is refused while the head is read; the lines after it, though shaped
  // like a request, are never answered.
  RawSocket raw(server.port());
  // The second request is complete and acceptable, with its two-byte body "ab". If the server read
  // on after the first one, it would answer it and raise the counter.
  raw.send("FOO /api/small HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\nPOST /api/small HTTP/1.1\r\nHost: " +
           server.host() + "\r\nContent-Length: 2\r\n\r\nab");
  std::string replies = raw.read_to_end();
  EXPECT_EQ(replies.rfind("HTTP/1.1 400", 0), 0u) << replies;
  EXPECT_EQ(replies.find("HTTP/1.1", 1), std::string::npos) << replies;
  EXPECT_EQ(handler_runs.load(), 0);
}

TEST_F(RouterHttp, HeadsAreBoundedAndRefusedInTheErrorForm) {
  const std::string host = "Host: " + server.host() + "\r\n";
  auto lines = [](size_t count, const std::string& line) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += line;
    return out;
  };
  // The loop adds "Connection: close" to every head, and that line counts towards the limit on
  // lines.
  struct Case {
    std::string name;
    std::string head;
    int status;
    std::string detail;  // empty: an empty body
  };
  // 1 + 98 + 1 lines make 100 and pass; one more is refused. Ten lines of 7007 bytes stay far
  // below 100 lines but exceed the total size, while one line of 9000 bytes is refused for its own
  // length. Outside "/api/" the status is the same kind of refusal, but without a body.
  const std::vector<Case> cases = {
      // Host, the lines and Connection.
      {"100 lines", "GET /api/health HTTP/1.1\r\n" + host + lines(98, "X-A: b\r\n"), 200, ""},
      {"101 lines", "GET /api/health HTTP/1.1\r\n" + host + lines(99, "X-A: b\r\n"), 431,
       "Request header fields too large"},
      {"endless lines", "GET /api/health HTTP/1.1\r\n" + host + lines(5000, "X-A: b\r\n"), 431,
       "Request header fields too large"},
      {"70 KB in 10 lines",
       "GET /api/health HTTP/1.1\r\n" + host + lines(10, "X-A: " + std::string(7000, 'b') + "\r\n"),
       431, "Request header fields too large"},
      {"long header line",
       "GET /api/health HTTP/1.1\r\n" + host + "X-A: " + std::string(9000, 'b') + "\r\n", 400,
       "Malformed request head"},
      {"long request line", "GET /api/" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host, 414,
       "Request line too long"},
      {"bad version", "GET /api/health HTTP/1.7\r\n" + host, 400, "Malformed request head"},
      {"bad version outside the API", "GET /x HTTP/1.7\r\n" + host, 400, ""},
      {"too many lines outside the API", "GET /x HTTP/1.1\r\n" + lines(200, "X-A: b\r\n"), 431,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw(server.port());
    raw.send(c.head + "Connection: close\r\n\r\n");
    std::string reply = raw.read_to_end();
    // The later checks cut the body out of the reply, so a wrong status ends the test here. Only
    // the start of the reply is printed.
    ASSERT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << reply.substr(0, 300);
    std::string body = reply.substr(reply.find("\r\n\r\n") + 4);
    // The accepted head gets the health handler's body, which is not in the error form.
    if (c.status == 200) continue;
    // One reply, then the connection ends.
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos);
    if (c.detail.empty()) {
      EXPECT_EQ(body, "");
      continue;
    }
    nlohmann::json error = parsed(body);
    EXPECT_EQ(error["code"], "request.badBody");
    EXPECT_EQ(error["message"], "请求格式不对：" + c.detail);
    EXPECT_EQ(error["params"], (nlohmann::json{{"detail", c.detail}}));
  }
  EXPECT_EQ(handler_runs.load(), 0);
}

TEST(RouterDeadlines, TrickledHeadsAndBodiesAreCutOffStreamsAreNot) {
  // Short deadlines keep the test quick. They are not tied to one server, so longer ones are set
  // again at the end for the tests that follow.
  set_request_deadlines(std::chrono::milliseconds(500), std::chrono::milliseconds(500));
  std::atomic<int> handler_runs{0};
  std::vector<Route> table = service_table(handler_runs);
  // Put at the front so that the catch-all stays the last row.
  table.insert(table.begin(),
               {"GET", "/api/long", [](AppState&, Request&) {
                  Reply reply;
                  reply.stream = [](BodySink& sink) {
                    sink.write("first;");
                    // 1500 ms is longer than both 500 ms deadlines added together.
                    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                    sink.write("second");
                  };
                  return reply;
                }});
  TestServer server(std::move(table));
  struct Case {
    std::string name;
    std::string start;    // sent at once
    std::string trickle;  // then one byte every 100 ms, until an answer comes
    std::string detail;
  };
  // A byte arrives about every 100 ms, so a timeout on the pause between bytes would not fire;
  // only a deadline for the whole head or body does. The trickles are 108 and 100 bytes long and
  // would take 10 seconds or more, against a cut-off after about five bytes.
  const std::vector<Case> cases = {
      {"head", "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\n",
       "X-Slow: " + std::string(100, 'a'), "Request head not received in time"},
      {"body",
       "POST /api/default HTTP/1.1\r\nHost: " + server.host() +
           "\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\n",
       std::string(100, 'b'), "Failed to buffer the request body: not received in time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSocket raw(server.port());
    raw.send(c.start);
    std::string reply;
    size_t sent = 0;
    while (sent < c.trickle.size() && reply.empty()) {
      raw.send(c.trickle.substr(sent++, 1));
      reply = raw.read_some(std::chrono::milliseconds(100));
    }
    // Cut off long before the trickle would have ended.
    EXPECT_LT(sent, c.trickle.size());
    // read_some may have returned just the beginning of the reply, so the rest is added before it
    // is checked.
    reply += raw.read_to_end();
    ASSERT_EQ(reply.rfind("HTTP/1.1 408 ", 0), 0u) << reply;
    nlohmann::json error = parsed(reply.substr(reply.find("\r\n\r\n") + 4));
    EXPECT_EQ(error["params"]["detail"], c.detail);
  }
  EXPECT_EQ(handler_runs.load(), 0);

  // A reply that takes longer than both deadlines is not affected.
  auto client = client_for(server);
  auto streamed = client.Get("/api/long");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "first;second");
  set_request_deadlines(std::chrono::seconds(30), std::chrono::seconds(120));
}

TEST_F(RouterHttp, HostAndOriginAreCheckedBeforeAnyHandler) {
  struct Case {
    std::string host;
    std::string origin;  // empty: none sent
    int status;
  };
  // The server's actual port is needed, because a host with any other port is refused.
  const std::string port = std::to_string(server.port());
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, 200},
      {"evil.example:" + port, "", 403},
      {"127.0.0.1", "", 403},
      {"127.0.0.1:" + port, "http://evil.example", 403},
      {"localhost:" + port, "null", 403},
  };
  const std::string forbidden =
      R"({"code":"request.forbidden","message":"拒绝了来自其他来源的请求","params":{}})";
  auto client = client_for(server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    httplib::Headers headers = {{"Host", c.host}};
    // An empty Origin header would itself be refused, so the "none sent" cases must leave it out.
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto res = client.Post("/api/small", headers, "abc", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(res->body, forbidden);
    }
    // A foreign request gets 403 for an unknown path too, so the origin check comes before the
    // answer for missing routes.
    auto missing = client.Get("/api/nope", headers);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, c.status == 200 ? 404 : 403);
  }
  // One counted POST for each of the three allowed cases; the GETs go to the catch-all, which does
  // not count.
  EXPECT_EQ(handler_runs.load(), 3);

  // No Host at all (HTTP/1.0 allows that) is refused too.
  RawSocket raw(server.port());
  raw.send("GET /api/health HTTP/1.0\r\n\r\n");
  std::string reply = raw.read_to_end();
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
  EXPECT_NE(reply.find(forbidden), std::string::npos);
}

TEST_F(RouterHttp, LongHeldConnectionsNeverStarveOthers) {
  // More blocked requests than any fixed pool would have workers; a further request still runs.
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  // Counts the requests that are inside the handler, so the test can tell when all of them are
  // held.
  std::atomic<int> waiting{0};
  std::vector<Route> routes = {
      {"GET", "/api/wait",
       [&](AppState&, Request&) {
         ++waiting;
         std::unique_lock<std::mutex> lock(mutex);
         // Waiting gives up the mutex, so all the handlers can be blocked here at once. The
         // condition is checked first, so a handler that arrives after the release does not wait.
         released_cv.wait(lock, [&] { return released; });
         return named("wait");
       }},
      {"GET", "/api/health", answer("health")},
  };
  // Declared after the mutex, the condition variable and the flag, which its handlers use by
  // reference.
  TestServer held(routes);
  constexpr int kHeld = 40;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < kHeld; ++i) {
    clients.emplace_back([&] {
      auto client = client_for(held);
      auto res = client.Get("/api/wait");
      if (res && res->status == 200) ++answered;
    });
  }
  // The further request proves something only once all 40 are blocked; sent earlier, it might find
  // a free worker.
  ASSERT_TRUE(eventually([&] { return waiting.load() == kHeld; }));
  auto client = client_for(held);
  auto health = client.Get("/api/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"route":"health"})");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that no handler can check the flag, miss the notification and then
    // sleep for good.
    released = true;
  }
  released_cv.notify_all();
  // The threads use local variables by reference, and the count of answers is final only after the
  // last join.
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), kHeld);
}

TEST(RouterStream, DepartedClientEndsAnIdleStream) {
  std::atomic<bool> stream_ended{false};
  std::vector<Route> routes = {
      {"GET", "/api/stream",
       [&](AppState&, Request&) {
         Reply reply;
         reply.headers.emplace_back("content-type", "text/event-stream");
         // After its first line the stream writes nothing more, so no failed write can reveal that
         // the client left. Asking client_gone() every 20 ms is what ends it.
         reply.stream = [&](BodySink& sink) {
           sink.write("hello\n");
           while (!sink.client_gone()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
           stream_ended = true;
         };
         return reply;
       }},
  };
  TestServer server(routes);
  RawSocket raw(server.port());
  raw.send("GET /api/stream HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  // The text read up to the first line includes the head. A stream has no known length, so it must
  // be sent chunked.
  EXPECT_NE(raw.read_until("hello\n").find("Transfer-Encoding: chunked"), std::string::npos);
  // Still running before the close, so it is the closing that ends it.
  EXPECT_FALSE(stream_ended.load());
  raw.close();
  // The server notices the close on its own thread a little later, so the flag is polled.
  EXPECT_TRUE(eventually([&] { return stream_ended.load(); }));
}

class StaticFiles : public ::testing::Test {
 protected:
  // Lays out a web folder with a file just outside it, and two symbolic links inside that lead
  // out: one straight to that file, one to the parent folder.
  void SetUp() override {
    write_text(web / "index.html", "<html>index</html>");
    write_text(web / "assets" / "app.js", "console.log(1)");
    write_text(web / "assets" / "index.html", "<html>assets</html>");
    write_text(base / "secret.txt", "secret");
    fs::create_symlink(base / "secret.txt", web / "leak.txt");
    fs::create_directory_symlink(base, web / "up");
  }

  // The order of these members matters: base is taken from tmp, and web from base.
  quor_test::TempDir tmp;
  fs::path base = tmp.path;
  fs::path web = base / "web";
};

TEST_F(StaticFiles, FilesIndexFallbackAndNoEscape) {
  std::atomic<int> runs{0};
  TestServer server(service_table(runs), web);
  ASSERT_TRUE(server.web_ui_attached);
  struct Case {
    std::string target;
    int status;
    std::string content_type;
    std::string body;
  };
  const std::string index = "<html>index</html>";
  // A path that names no file gets the front page with 200, as the web UI has its own routes.
  // Attempts to leave the folder, by "..", by its escaped form "%2e%2e" or through a link, get
  // that same page and not the secret. "/api" and "/api/" match no API pattern, so they land here
  // as well.
  const std::vector<Case> cases = {
      {"/", 200, "text/html", index},
      {"/index.html", 200, "text/html", index},
      {"/assets/app.js", 200, "text/javascript", "console.log(1)"},
      {"/assets/", 200, "text/html", "<html>assets</html>"},
      {"/editor/p/123", 200, "text/html", index},
      {"/api", 200, "text/html", index},
      {"/api/", 200, "text/html", index},
      {"/../secret.txt", 200, "text/html", index},
      {"/assets/../../secret.txt", 200, "text/html", index},
      {"/%2e%2e/secret.txt", 200, "text/html", index},
      {"/leak.txt", 200, "text/html", index},
      {"/up/secret.txt", 200, "text/html", index},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RawSocket raw(server.port());
    // Sent raw so that ".." goes out as written. "Host: x" would be refused on an API path, but
    // these pages are served without that check.
    raw.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = raw.read_to_end();
    size_t split = reply.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << reply;
    // Two more bytes keep the line end of the last header, so the Content-Type test below works
    // wherever that header stands.
    std::string head = reply.substr(0, split + 2);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: " + c.content_type + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(reply.substr(split + 4), c.body);
  }
  // API paths never fall through to the web UI.
  auto client = client_for(server);
  // The web folder does have an index.html, but the "/api/" prefix decides first.
  auto missing = client.Get("/api/index.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(parsed(missing->body)["code"], "api.missing");
}

TEST_F(StaticFiles, NoWebUiFolderMeansEmpty404) {
  std::atomic<int> runs{0};
  // No folder given, a folder that does not exist, and a path that is a file and not a folder. In
  // all three the server still starts, without a web UI.
  for (std::optional<fs::path> dir : {std::optional<fs::path>(), std::optional(base / "absent"),
                                      std::optional(web / "index.html")}) {
    TestServer server(service_table(runs), dir);
    EXPECT_FALSE(server.web_ui_attached);
    auto client = client_for(server);
    for (const char* target : {"/", "/index.html", "/api"}) {
      auto res = client.Get(target);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, "");
    }
  }
}

}  // namespace
}  // namespace quor
