/*
 * Runs one model request through a curl child process and turns the outcome into a reply or a
 * Fail. call_model_once has spawn_curl feed curl the text of curl_config, drains both pipes, waits
 * for the exit and splits body from status at the last marker. The write-out text in curl_config
 * must therefore match kHttpMarker. An HTTP error status still comes back as a ModelReply;
 * http_failure can turn it into a Fail.
 */
#include "ai/transport.h"

#include <sys/stat.h>

#include "core/paths.h"
#include "core/storeread.h"
#include "core/toolenv.h"

namespace quor {

namespace {

constexpr const char* kCurlPath = "/usr/bin/curl";

std::string trim_copy(std::string_view text) { return std::string(trim_white_space(text)); }

}  // namespace

void write_config_line(std::string& buffer, std::string_view name, std::string_view value) {
  buffer += name;
  buffer += " = \"";
  // An unescaped quote would end the value early and a raw LF would end the line, so the rest
  // could be read as further curl options.
  for (char c : value) {
    switch (c) {
      case '\\': buffer += "\\\\"; break;
      case '"': buffer += "\\\""; break;
      case '\n': buffer += "\\n"; break;
      case '\r': buffer += "\\r"; break;
      default: buffer += c;
    }
  }
  buffer += "\"\n";
}

std::string curl_config(const ModelCall& call) {
  std::string text;
  // Without this a "[1-2]" or "{a,b}" in a service address would send the request, key
  // included, to several addresses.
  text += "globoff\n";
  write_config_line(text, "url", call.url);
  write_config_line(text, "user-agent", "Quor/0.0.4");
  if (call.key && !call.key->empty())
    write_config_line(text, "header", "Authorization: Bearer " + *call.key);
  // data-binary makes curl send a POST with the bytes unchanged; the explicit Content-Type
  // replaces the form type curl would otherwise send.
  if (call.body) {
    write_config_line(text, "header", "Content-Type: application/json");
    write_config_line(text, "data-binary", dump_json(*call.body));
  }
  text += "write-out = \"\\n@@quor-http@@%{http_code}\\n\"\n";
  return text;
}

Result<PipeChild> spawn_curl(const ModelCall& call) {
  struct stat info;
  if (::stat(kCurlPath, &info) != 0 || !S_ISREG(info.st_mode))
    return new_fail("ai.noCurl", "找不到 curl");
  Command command;
  command.program = kCurlPath;
  apply_tool_env(command);
  // -q must come first: it keeps curl from reading ~/.curlrc, whose options (trace files,
  // output redirection) could write the request with its key to disk or break the reading.
  command.args = {"-q", "-sS", "-N", "--connect-timeout", "10", "--max-time",
                  std::to_string(call.max_time), "-K", "-"};
  Result<PipeChild> child = PipeChild::start(command);
  if (!child) {
    Fail f = new_fail("ai.unreachable", "连不上模型服务");
    if (child.fail().params.contains("detail")) f.params["detail"] = child.fail().params["detail"];
    return f;
  }
  // curl reads its configuration (-K -) up to the end of input, so the request cannot start until
  // the pipe is closed.
  if (std::error_code ec = child->write_input_and_close(curl_config(call)))
    return add_detail(new_fail("ai.unreachable", "连不上模型服务"), ec);
  return child;
}

uint16_t read_http_status(std::string_view text) {
  std::optional<uint64_t> n = parse_decimal_u64(trim_white_space(text));
  // A larger number gives 0 instead of wrapping: 70000 would otherwise become 4464.
  if (!n || *n > 0xffff) return 0;
  return static_cast<uint16_t>(*n);
}

Result<ModelReply> call_model_once(const ModelCall& call) {
  Result<PipeChild> started = spawn_curl(call);
  if (!started) return started.fail();
  PipeChild child = std::move(started.value());
  std::string out, err;
  // Both pipes are drained together: curl could block on a full one while the other was being read
  // to its end.
  while (!child.out_done() || !child.err_done()) {
    if (std::error_code ec = child.pump(out, err, std::chrono::milliseconds(1000), kMaxCurlStderr))
      return add_detail(new_fail("ai.unreachable", "连不上模型服务"), ec);
    if (out.size() > kMaxReply) {
      child.kill();
      return unreachable_fail("reply too long");
    }
  }
  ChildExit exit;
  if (std::error_code ec = child.wait(exit))
    return add_detail(new_fail("ai.unreachable", "连不上模型服务"), ec);
  if (!exit.success()) return curl_failure(exit.exited, exit.code, lossy_utf8(err));
  std::string text = lossy_utf8(out);
  std::string needle = "\n" + std::string(kHttpMarker);
  // The body may hold the marker text itself, but curl writes its own last. For a body of {} the
  // LF before the marker is at 2, the tail reads as 200 and the body is cut back to {}.
  size_t at = text.rfind(needle);
  ModelReply reply;
  if (at == std::string::npos) {
    reply.body = std::move(text);
    return reply;
  }
  reply.status = read_http_status(std::string_view(text).substr(at + needle.size()));
  text.resize(at);
  reply.body = std::move(text);
  return reply;
}

Fail curl_failure(bool exited, int code, std::string_view stderr_text) {
  std::string_view detail = trim_white_space(stderr_text);
  while (detail.starts_with("curl: ")) detail.remove_prefix(6);
  // The code counts only after a normal exit; 28 is curl's exit for either of the two time limits
  // passed to it.
  if (exited && code == 28) return new_fail("ai.timeout", "模型服务响应超时");
  return add_detail(new_fail("ai.unreachable", "连不上模型服务"), detail);
}

Fail http_failure(uint16_t status, std::string_view body) {
  return add_param(add_number_param(new_fail("ai.http", "模型服务返回错误"), "status", status),
                   "detail", error_detail(body));
}

Fail unreachable_fail(std::string_view detail) {
  return add_detail(new_fail("ai.unreachable", "连不上模型服务"), detail);
}

std::string error_detail(std::string_view body) {
  std::string text = trim_copy(body);
  std::optional<json> parsed = parse_json_strict(text);
  if (parsed) {
    const json& value = *parsed;
    const json* chosen = nullptr;
    auto error = value.is_object() ? value.find("error") : value.end();
    if (error != value.end() && error->is_object() && error->contains("message")) {
      chosen = &error->at("message");
    } else if (value.is_object()) {
      if (auto it = value.find("error"); it != value.end() && it->is_string())
        chosen = &*it;
      else if (auto m = value.find("message"); m != value.end())
        chosen = &*m;
      else if (auto d = value.find("detail"); d != value.end())
        chosen = &*d;
    }
    // The key is chosen before its type is checked: {"message":5,"detail":"d"} picks the number,
    // so the whole trimmed body is returned and detail is not tried.
    if (chosen && chosen->is_string()) text = chosen->get<std::string>();
  }
  auto points = decode_utf8(text);
  // points[300].second is the byte offset of character 301, so the cut falls between characters.
  if (points.size() > 300) text = text.substr(0, points[300].second) + "…";
  return text;
}

}  // namespace quor
