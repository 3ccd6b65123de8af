/*
 * Pins the exact bytes, status and headers of the JSON error replies. Most tests run a table of
 * cases through one function and compare whole header lists and bodies, so an additional header or
 * a changed key order fails. The rejection tests build their input with plain() and their expected
 * body with rewritten(), covering which replies are rewritten, what text is carried over and how a
 * streamed body is read.
 */
#include "core/fail.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quor {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Compared as a complete list, so it also proves that no other header is present.
const Headers kJsonHeaders = {{"content-type", "application/json"}};

TEST(RespondError, CompactBodyWithSortedParams) {
  struct Case {
    const char* name;
    Fail fail;
    std::string body;
  };
  // The expected bodies are literal strings, not built with the JSON library, so they fix key
  // order, spacing and escaping independently of dump_json. In the second case "max" is added
  // before "detail" but is written after it.
  const Case cases[] = {
      {"no params is an empty object", new_fail("internal", "内部错误"),
       R"({"code":"internal","message":"内部错误","params":{}})"},
      {"params in byte order, not insertion order",
       add_detail(add_max(new_fail("x.tooLarge", "太大"), 2097152), "d"),
       R"({"code":"x.tooLarge","message":"太大","params":{"detail":"d","max":2097152}})"},
      {"a name added again replaces its value",
       add_detail(add_detail(new_fail("x.y", "m"), "first"), "second"),
       R"({"code":"x.y","message":"m","params":{"detail":"second"}})"},
      {"capital names sort before small ones",
       add_param(add_param(new_fail("x.y", "m"), "file", "a.tex"), "Z", "z"),
       R"({"code":"x.y","message":"m","params":{"Z":"z","file":"a.tex"}})"},
      {"largest number stays exact",
       add_number_param(new_fail("x.y", "m"), "n", UINT64_MAX),
       R"({"code":"x.y","message":"m","params":{"n":18446744073709551615}})"},
      {"system error text as detail",
       add_detail(new_fail("file.readFailed", "读取失败"),
                  std::error_code(ENOENT, std::generic_category())),
       R"({"code":"file.readFailed","message":"读取失败","params":{"detail":"No such file or directory"}})"},
      {"invalid UTF-8 replaced, quotes escaped",
       add_detail(new_fail("x.y", "坏\xff"), "a\"b"),
       R"({"code":"x.y","message":"坏�","params":{"detail":"a\"b"}})"},
      {"internal_fail", internal_fail(), R"({"code":"internal","message":"内部错误","params":{}})"},
  };
  for (const Case& c : cases) {
    // The cases are const, so the Fail is copied into the call. The status 409 has no link to the
    // codes; it shows that the caller's number is passed through.
    Reply r = respond_error(c.fail, 409);
    EXPECT_EQ(r.status, 409) << c.name;
    EXPECT_EQ(r.headers, kJsonHeaders) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

TEST(EnginesErrorResponse, DetailIsTheMessageUnlessAParamReplacesIt) {
  struct Case {
    EnginesFail fail;
    std::string body;
  };
  // In the last case "a" is given twice, so "3" overwrites "2", and "z" moves behind "detail"
  // although it came first.
  const Case cases[] = {
      {{"engine.failed", "引擎失败", {}},
       R"({"code":"engine.failed","message":"引擎失败","params":{"detail":"引擎失败"}})"},
      {{"engine.failed", "m", {{"engine", "xetex"}, {"detail", "tail of log"}}},
       R"({"code":"engine.failed","message":"m","params":{"detail":"tail of log","engine":"xetex"}})"},
      {{"engine.failed", "m", {{"z", "1"}, {"a", "2"}, {"a", "3"}}},
       R"({"code":"engine.failed","message":"m","params":{"a":"3","detail":"m","z":"1"}})"},
  };
  for (const Case& c : cases) {
    Reply r = engines_error_response(c.fail);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.headers, kJsonHeaders);
    EXPECT_EQ(r.body, c.body);
  }
}

// A rejection with content-type as its only header; tests that need more headers or a stream
// change the result afterwards.
Reply plain(int status, std::string type, std::string body) {
  Reply r;
  r.status = status;
  r.headers = {{"content-type", std::move(type)}};
  r.body = std::move(body);
  return r;
}

// The body respond_error writes for a rewritten rejection with this text.
std::string rewritten(const std::string& text) {
  // The nested braces become JSON objects because each inner pair starts with a string. This goes
  // through dump_json like the code under test, so BodyText also checks one body against a
  // literal.
  return dump_json(json{{"code", "request.badBody"},
                        {"message", "请求格式不对：" + text},
                        {"params", {{"detail", text}}}});
}

TEST(JsonifyRejection, TriggerRules) {
  const std::string kPlain = "text/plain; charset=utf-8";
  struct Case {
    const char* name;
    Reply in;
    bool rewrite;
  };
  // Its content type is application/json, so a reply that is already in the error form passes
  // through a second time unchanged.
  Reply own_error = respond_error(new_fail("file.changedOnDisk", "m"), 409);
  // With no header at all, the look-up yields a null pointer, which must count as not plain text.
  Reply no_type;
  no_type.status = 404;
  no_type.body = "x";
  // The cases step over each edge: statuses 399, 400, 499 and 500, a type of nine bytes against
  // ten, and the bytes just outside the visible ASCII range.
  const Case cases[] = {
      {"404 plain", plain(404, kPlain, "x"), true},
      {"400 lowest 4xx", plain(400, kPlain, "x"), true},
      {"499 highest 4xx", plain(499, kPlain, "x"), true},
      {"399 below the range", plain(399, kPlain, "x"), false},
      {"500 plain passes", plain(500, kPlain, "x"), false},
      {"200 plain passes", plain(200, kPlain, "x"), false},
      {"an error respond_error wrote", own_error, false},
      {"no content type", no_type, false},
      {"exactly text/plain", plain(415, "text/plain", "x"), true},
      {"nine bytes", plain(415, "text/plai", "x"), false},
      {"first ten bytes decide", plain(415, "text/plainly", "x"), true},
      {"tab allowed", plain(400, "text/plain;\tcharset=utf-8", "x"), true},
      {"capitals are not plain text", plain(400, "Text/Plain", "x"), false},
      {"TEXT/PLAIN", plain(400, "TEXT/PLAIN; charset=utf-8", "x"), false},
      {"leading blank", plain(400, " text/plain", "x"), false},
      {"byte above 0x7E", plain(400, "text/plain; charset=\xc3\xa9", "x"), false},
      {"DEL", plain(400, "text/plain\x7f", "x"), false},
      {"control character", plain(400, "text/plain\r\n", "x"), false},
      {"text/html", plain(400, "text/html", "x"), false},
  };
  for (const Case& c : cases) {
    // The reply is passed as a copy, so c.in is still intact for the comparisons below.
    Reply out = jsonify_rejection(c.in);
    EXPECT_EQ(out.status, c.in.status) << c.name;
    if (c.rewrite) {
      EXPECT_EQ(out.headers, kJsonHeaders) << c.name;
      EXPECT_EQ(out.body, rewritten("x")) << c.name;
    } else {
      // A reply that is passed through must keep its own headers and body, not merely its status.
      EXPECT_EQ(out.headers, c.in.headers) << c.name;
      EXPECT_EQ(out.body, c.in.body) << c.name;
    }
  }
}

TEST(JsonifyRejection, BodyText) {
  // The one fully literal body here; it guards the prefix of the message and the "detail" key,
  // which rewritten() would otherwise only mirror.
  EXPECT_EQ(jsonify_rejection(plain(404, "text/plain; charset=utf-8", "a")).body,
            R"({"code":"request.badBody","message":"请求格式不对：a","params":{"detail":"a"}})");
  struct Case {
    const char* name;
    std::string body;
    std::string text;
  };
  // The literals with invalid bytes are split so that the letter b is not read as another hex
  // digit of \xff. The cut-off sequence \xe2\x82 yields a single U+FFFD, not one per byte.
  const Case cases[] = {
      {"one letter", "a", "a"},
      {"empty body", "", ""},
      {"exactly the cap", std::string(65536, 'b'), std::string(65536, 'b')},
      {"one byte over the cap", std::string(65537, 'b'), ""},
      {"invalid UTF-8 replaced", "a\xff" "b\xe2\x82", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"framework text", "Expected request with `Content-Type: application/json`",
       "Expected request with `Content-Type: application/json`"},
  };
  for (const Case& c : cases) {
    Reply out = jsonify_rejection(plain(413, "text/plain; charset=utf-8", c.body));
    EXPECT_EQ(out.status, 413) << c.name;
    EXPECT_EQ(out.body, rewritten(c.text)) << c.name;
  }
}

TEST(JsonifyRejection, OnlyTheContentTypeHeaderRemains) {
  Reply in = plain(422, "text/plain; charset=utf-8", "bad");
  // Inserting in front moves the content type from index 0 to 1, where the renaming below expects
  // it.
  in.headers.emplace(in.headers.begin(), "X-Extra", "1");
  in.headers.emplace_back("Content-Length", "3");
  in.headers[1].first = "Content-Type";  // header names compare without letter case
  Reply out = jsonify_rejection(in);
  EXPECT_EQ(out.status, 422);
  EXPECT_EQ(out.headers, kJsonHeaders);
  EXPECT_EQ(out.body, rewritten("bad"));
}

TEST(JsonifyRejection, StreamedBodyIsRead) {
  // Builds a reply that streams the given number of 1024-byte chunks. The producer honours both
  // stop signals, client_gone() before a chunk and the result of write() after it.
  auto streamed = [](size_t chunks) {
    Reply r = plain(400, "text/plain", "");
    r.stream = [chunks](BodySink& sink) {
      for (size_t i = 0; i < chunks && !sink.client_gone(); ++i) {
        if (!sink.write(std::string(1024, 'c'))) return;
      }
    };
    return r;
  };
  // Two chunks make 2048 bytes, well below the cap, so the whole text arrives.
  Reply small = jsonify_rejection(streamed(2));
  EXPECT_EQ(small.body, rewritten(std::string(2048, 'c')));
  EXPECT_FALSE(small.stream);
  // Far over the cap: the stream is stopped and the text is empty.
  Reply big = jsonify_rejection(streamed(1000));
  // 64 chunks fill the cap of 65536 exactly and are still accepted; the 65th adds the one byte
  // that marks the overflow, and its write returns false.
  EXPECT_EQ(big.body, rewritten(""));
}

}  // namespace
}  // namespace quor
