/*
 * Builds failure values and turns them into HTTP replies. The builders take a Fail by value and
 * hand it back, so their calls nest, and respond_error consumes the result and serialises it as
 * the JSON body. jsonify_rejection enters the same path from a finished reply: it drains a
 * streamed body through CappedSink, repairs the text and passes a fresh Fail to respond_error.
 */
#include "core/fail.h"

#include <strings.h>
#include <unistd.h>

namespace quor {

ReplyFile::~ReplyFile() { ::close(fd); }

// The sizes are compared first because strncasecmp looks only at the given length: without that,
// "content" would match "content-type". The returned pointer refers into headers and is good only
// until they change.
const std::string* Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

void Reply::set_header(std::string name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      // The first match keeps its place and its spelling; only the value changes.
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

namespace {

Reply typed_reply(int status, const char* content_type, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", content_type);
  r.body = std::move(body);
  return r;
}

}  // namespace

Reply json_reply(int status, std::string body) {
  return typed_reply(status, "application/json", std::move(body));
}

Reply plain_rejection(int status, std::string text) {
  return typed_reply(status, "text/plain; charset=utf-8", std::move(text));
}

Fail new_fail(std::string_view code, std::string message) {
  Fail f;
  f.code = std::string(code);
  f.message = std::move(message);
  return f;
}

Fail add_param(Fail f, std::string_view name, std::string value) {
  // Assignment through operator[] replaces an earlier value of the same name, which
  // engines_error_response relies on.
  f.params[std::string(name)] = std::move(value);
  return f;
}

Fail add_number_param(Fail f, std::string_view name, uint64_t value) {
  f.params[std::string(name)] = value;
  return f;
}

Fail add_max(Fail f, uint64_t value) { return add_number_param(std::move(f), "max", value); }

Fail add_detail(Fail f, std::string_view text) {
  return add_param(std::move(f), "detail", std::string(text));
}

Fail add_detail(Fail f, const std::error_code& error) {
  return add_detail(std::move(f), error.message());
}

Fail internal_fail() { return new_fail("internal", "内部错误"); }

std::string dump_json(const json& value, int indent) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string dump_json(const ordered_json& value, int indent) {
  return value.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

Reply respond_error(Fail f, int status) {
  json body = json::object();
  body["code"] = std::move(f.code);
  body["message"] = std::move(f.message);
  body["params"] = f.params.is_object() ? std::move(f.params) : json::object();
  try {
    return json_reply(status, dump_json(body));
  } catch (const std::exception& e) {
    return plain_rejection(status, e.what());
  }
}

Reply engines_error_response(EnginesFail f) {
  Fail out = new_fail(f.code, f.message);
  // Must come before the loop, since a later param of the same name wins.
  out = add_detail(std::move(out), f.message);
  for (auto& [name, text] : f.params) out = add_param(std::move(out), name, std::move(text));
  return respond_error(std::move(out), 400);
}

namespace {

bool is_plain_text_type(const std::string& value) {
  for (unsigned char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  }
  return value.size() >= 10 && value.compare(0, 10, "text/plain") == 0;
}

// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  // A round trip through a JSON string: dump replaces the bad bytes and escapes quotes and control
  // characters, and parse undoes the escapes but keeps the replacements.
  json tmp = std::string(bytes);
  std::string quoted = tmp.dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

// Collects a streamed body, stopping the stream once it exceeds the cap.
class CappedSink : public BodySink {
 public:
  explicit CappedSink(size_t cap) : cap_(cap) {}
  bool write(std::string_view bytes) override {
    if (over_cap()) return false;
    // Keeps one byte past the cap, so 65536 bytes count as complete and 65537 as too many. The
    // check above keeps the subtraction from wrapping.
    bytes_.append(bytes.substr(0, cap_ + 1 - bytes_.size()));
    return !over_cap();
  }
  // Lets a producer that polls for a departed client stop as well.
  bool client_gone() override { return over_cap(); }
  bool over_cap() const { return bytes_.size() > cap_; }
  std::string& bytes() { return bytes_; }

 private:
  size_t cap_;
  std::string bytes_;
};

}  // namespace

Reply jsonify_rejection(Reply response) {
  if (response.status < 400 || response.status > 499) return response;
  const std::string* type = response.header("content-type");
  if (type == nullptr || !is_plain_text_type(*type)) return response;
  constexpr size_t kMaxBody = 65536;
  std::string body = std::move(response.body);
  if (response.stream) {
    CappedSink sink(kMaxBody);
    response.stream(sink);
    body = std::move(sink.bytes());
  }
  // An oversized text is dropped whole, not cut.
  std::string text = body.size() > kMaxBody ? std::string() : lossy_utf8(body);
  Fail f = new_fail("request.badBody", "请求格式不对：" + text);
  f = add_detail(std::move(f), text);
  return respond_error(std::move(f), response.status);
}

}  // namespace quor
