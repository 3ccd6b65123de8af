// Requests to the model services through curl: the whole request (key and body included) goes to
// curl as a configuration on standard input, never on a command line or disk, and what comes back
// is read as it arrives. Also the failure builders shared by every caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fail.h"
#include "core/pipechild.h"

namespace quor {

// One request to a model service.
struct ModelCall {
  std::string url;                 // the full address
  std::optional<std::string> key;  // absent or empty: no authorization header
  std::optional<nlohmann::json> body;  // present: POST of it as JSON; absent: GET
  uint64_t max_time = 0;           // seconds for the whole request
};

// Separates the reply body from the HTTP status in curl's output.
inline constexpr std::string_view kHttpMarker = "@@quor-http@@";

// Bounds on what is read from curl: one streamed line, one whole reply, standard error.
inline constexpr std::size_t kMaxStreamLine = std::size_t{8} << 20;
inline constexpr std::size_t kMaxReply = std::size_t{32} << 20;
inline constexpr std::size_t kMaxCurlStderr = std::size_t{64} << 10;

// Appends `name = "<value>"` and LF, the value with \ " LF CR escaped as curl's configuration
// reads them back.
void write_config_line(std::string& buffer, std::string_view name, std::string_view value);

// The configuration text of `call`: globbing off, url, user agent, the key's header, the JSON
// body, and the write-out that appends LF, the marker, the status and LF.
std::string curl_config(const ModelCall& call);

// Starts /usr/bin/curl (a fixed system path: the TeX tool path never chooses the program that
// receives a key) with -q first, so no curlrc of the user is read, feeds it the configuration and
// closes its input. "ai.noCurl" when curl is missing, "ai.unreachable" (detail) when it cannot
// start or be fed. The returned child is killed when dropped.
Result<PipeChild> spawn_curl(const ModelCall& call);

struct ModelReply {
  uint16_t status = 0;  // 0 when curl's output held no readable status
  std::string body;
};

// Runs `call` to its end: the HTTP status and the body, or the failure of curl. A reply over
// kMaxReply bytes ends curl and fails "ai.unreachable" (detail: reply too long).
Result<ModelReply> call_model_once(const ModelCall& call);

// curl ended unsuccessfully: exit 28 gives "ai.timeout", anything else "ai.unreachable" with
// standard error (trimmed, leading "curl: " removed) as detail.
Fail curl_failure(bool exited, int code, std::string_view stderr_text);
// "ai.http" "模型服务返回错误" with status and error_detail(body).
Fail http_failure(uint16_t status, std::string_view body);
// The text that explains an error reply: /error/message, a string "error", "message" or
// "detail" of a JSON body, else the trimmed body; at most 300 characters and "…".
std::string error_detail(std::string_view body);
// "ai.unreachable" "连不上模型服务" with `detail`.
Fail unreachable_fail(std::string_view detail);

// The status after the marker: trimmed, optional "+", decimal, at most 16 bits; 0 otherwise.
uint16_t read_http_status(std::string_view text);

}  // namespace quor
