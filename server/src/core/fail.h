// The error value of every operation and the one JSON error response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/reply.h"

namespace quor {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// A failure: a fixed dotted code a program can test, a Chinese message for the user and named
// parameters with the variable facts. Built in one expression with new_fail and the add_ builders,
// moved up to the place where the HTTP status is known and answered with respond_error.
struct Fail {
  std::string code;     // fixed dotted key such as "settings.saveFailed"; never built from input
  std::string message;  // one sentence for the user
  json params = json::object();  // always an object; keys in byte order, one value per name
};

Fail new_fail(std::string_view code, std::string message);
Fail add_param(Fail f, std::string_view name, std::string value);
Fail add_number_param(Fail f, std::string_view name, uint64_t value);
Fail add_max(Fail f, uint64_t value);
Fail add_detail(Fail f, std::string_view text);
Fail add_detail(Fail f, const std::error_code& error);
// "internal" / "内部错误": a worker that ended without a result.
Fail internal_fail();

// The compact JSON body {"code","message","params"} with the caller's status and
// content-type application/json, and no other header.
Reply respond_error(Fail f, int status);

// The failure value of the engines module: params keep the module's order.
struct EnginesFail {
  std::string code;
  std::string message;
  std::vector<std::pair<std::string, std::string>> params;
};
// Status 400; "detail" holds the message unless a param named "detail" replaces it.
Reply engines_error_response(EnginesFail f);

// Rewrites a plain-text 4xx rejection of the request layer (content type beginning with the
// exact bytes "text/plain", only visible ASCII and tabs) into the error form with the same status
// and code "request.badBody"; every other response is returned unchanged. The text is the body
// (a streamed one is run into a buffer) with invalid UTF-8 replaced, or empty when it exceeds
// 65536 bytes. The rejection's own headers are dropped.
Reply jsonify_rejection(Reply response);

// Serialises JSON with invalid UTF-8 replaced, as every reply and state file is written.
std::string dump_json(const json& value, int indent = -1);
std::string dump_json(const ordered_json& value, int indent = -1);

// A value or the Fail that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Fail fail) : v_(std::move(fail)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Fail& fail() { return std::get<1>(v_); }
  const Fail& fail() const { return std::get<1>(v_); }

 private:
  std::variant<T, Fail> v_;
};

// Success or the Fail of an operation without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace quor
