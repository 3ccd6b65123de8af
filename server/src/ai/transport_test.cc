/*
 * Pins the text rules around model calls: the curl configuration, the mapping of failures, the
 * form of addresses, ids and names, and the reading of model lists. The tests pass literal input
 * straight to the functions and compare the results; neither spawn_curl nor call_model_once is
 * run. They share no state, so their order does not matter.
 */
#include "ai/transport.h"

#include <gtest/gtest.h>

#include "ai/config.h"
#include "ai/servicecheck.h"
#include "core/paths.h"

namespace quor {
namespace {

TEST(CurlConfig, EscapesWhatCurlUnescapesAndTurnsGlobbingOff) {
  std::string line;
  write_config_line(line, "header", "a\"b\\c\nd\re");
  EXPECT_EQ(line, "header = \"a\\\"b\\\\c\\nd\\re\"\n");

  // Filled by position: url, key, body, max_time. The 20 has no place in the configuration, since
  // spawn_curl passes it as an argument.
  ModelCall get{"http://h/x[1-2]/models", std::nullopt, std::nullopt, 20};
  std::string text = curl_config(get);
  // Searching backwards from position 0 can match only at the very start, so this checks a prefix.
  EXPECT_EQ(text.rfind("globoff\n", 0), 0u) << text;
  EXPECT_EQ(text.find("Authorization"), std::string::npos);
  EXPECT_EQ(text.find("data-binary"), std::string::npos);
  EXPECT_EQ(text.find("Content-Type"), std::string::npos);
  EXPECT_NE(text.find("write-out = \"\\n@@quor-http@@%{http_code}\\n\"\n"), std::string::npos);

  // The key is present but empty, which must count as no key. The body names b first, yet a is
  // expected first because nlohmann::json sorts object keys.
  ModelCall empty_key{"http://h", std::string(), nlohmann::json{{"b", 1}, {"a", "x"}}, 20};
  text = curl_config(empty_key);
  EXPECT_EQ(text.find("Authorization"), std::string::npos);
  EXPECT_NE(text.find("data-binary = \"{\\\"a\\\":\\\"x\\\",\\\"b\\\":1}\"\n"), std::string::npos)
      << text;
}

TEST(Failures, CurlExitAndErrorBodies) {
  Fail timeout = curl_failure(true, 28, "curl: (28) whatever");
  EXPECT_EQ(timeout.code, "ai.timeout");
  EXPECT_TRUE(timeout.params.empty());
  // Outer white space goes first, then the prefix as often as it repeats.
  Fail refused = curl_failure(true, 7, "  curl: curl: (7) Failed to connect\n");
  EXPECT_EQ(refused.code, "ai.unreachable");
  EXPECT_EQ(refused.params["detail"], "(7) Failed to connect");
  EXPECT_EQ(curl_failure(false, 0, "").code, "ai.unreachable");

  // The third body falls through to the outer message because its error object has none and is not
  // a string.
  struct Case {
    std::string body, detail;
  } cases[] = {
      {R"({"error":{"message":"bad key"}})", "bad key"},
      {R"({"error":"plain"})", "plain"},
      {R"({"error":{"code":1},"message":"top"})", "top"},
      {R"({"message":5,"detail":"d"})", R"({"message":5,"detail":"d"})"},
      {R"({"detail":"only detail"})", "only detail"},
      {"  not json \n", "not json"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_detail(c.body), c.detail) << c.body;
  // Exactly 300 characters stay whole, with no ellipsis.
  std::string long_text(300, 'x');
  EXPECT_EQ(error_detail(long_text), long_text);
  // Each of these characters takes three bytes, so a limit counted in bytes would cut after 100 of
  // them.
  std::string chinese;
  for (int i = 0; i < 301; ++i) chinese += "错";
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "错";
  EXPECT_EQ(error_detail(chinese), cut + "…");
  Fail http = http_failure(401, R"({"error":{"message":"no"}})");
  EXPECT_EQ(http.code, "ai.http");
  EXPECT_EQ(http.params["status"], 401);
  EXPECT_EQ(http.params["detail"], "no");
  EXPECT_EQ(read_http_status(" +200\n"), 200);
  EXPECT_EQ(read_http_status("abc"), 0);
  EXPECT_EQ(read_http_status("70000"), 0);
}

TEST(ServiceRules, BaseUrlIdsAndNames) {
  // No out value means the address must be refused. The third address ends in two endpoint paths
  // and must lose both, so removing one is not enough.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" https://api.x/v1/chat/completions/ ", "https://api.x/v1"},
      {"http://h/v1/completions", "http://h/v1"},
      {"http://h/v1/completions/chat/completions", "http://h/v1"},
      {"http://h///", "http://h"},
      {"https://", std::nullopt},
      {"ftp://h", std::nullopt},
      {"HTTP://h", std::nullopt},
      {"http://h x", std::nullopt},
      {"http:///h", std::nullopt},
      {"http://h/\"", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> got = normalize_base_url(c.in);
    if (c.out) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.fail().code, "ai.badUrl");
      // The failure carries the trimmed input, not a partly normalized address.
      EXPECT_EQ(got.fail().params["url"], std::string(trim_white_space(c.in)));
    }
  }
  EXPECT_TRUE(check_ai_id(std::string(40, 'a')).ok());
  // One letter over the limit of 40, then an empty id and characters outside the accepted set.
  for (std::string bad : {std::string(41, 'a'), std::string(), std::string("a.b"),
                          std::string("a b"), std::string("é")})
    EXPECT_EQ(check_ai_id(bad).fail().code, "ai.badId") << bad;
  EXPECT_EQ(*check_service_name("  名字 "), "名字");
  EXPECT_EQ(check_service_name(" \n").fail().code, "ai.emptyName");
  Fail too_long = check_service_name(std::string(61, 'n')).fail();
  EXPECT_EQ(too_long.code, "name.tooLong");
  EXPECT_EQ(too_long.params["count"], 61);
  EXPECT_EQ(too_long.params["max"], 60);
}

TEST(ModelList, ShapesOfTheListReply) {
  // Duplicates merge and the result is sorted. A name stands in for an absent id, but not for an
  // id of the wrong type, so d is left out.
  auto names = parse_model_list(
      R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"name":"c"},"x",{"id":5,"name":"d"},{}]})");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*parse_model_list(R"([{"id":"z"},{"id":""}])"), (std::vector<std::string>{"", "z"}));
  // A data key that is no array fails the parse; models is not tried in its place.
  EXPECT_FALSE(parse_model_list(R"({"data":{},"models":[{"id":"m"}]})"));
  EXPECT_EQ(*parse_model_list(R"({"models":[{"id":"m"}]})"), (std::vector<std::string>{"m"}));
  EXPECT_FALSE(parse_model_list("not json"));
  EXPECT_TRUE(parse_model_list(R"({"data":[]})")->empty());
  // Ids m10000 to m11499 have equal length, so text order is number order and a cap of 1000 ends
  // at m10999.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 1500; ++i) many.push_back({{"id", "m" + std::to_string(10000 + i)}});
  auto cut = parse_model_list(many.dump());
  ASSERT_EQ(cut->size(), 1000u);
  EXPECT_EQ(cut->back(), "m10999");
}

}  // namespace
}  // namespace quor
