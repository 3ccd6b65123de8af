/*
 * Streams a chat completion from the first candidate model that works. For each candidate a curl
 * child is started, its output is cut into lines, and the text in "data:" lines is passed to the
 * client as JSON events as it arrives. Other output is collected, because it may be an error body
 * or a reply that was not streamed. run_candidate reports what happened in an Outcome, and
 * stream_completion uses it to finish, report the error or move on, which is possible only while
 * no text has gone out.
 */
#include "ai/stream.h"

#include <chrono>

#include "ai/keys.h"
#include "ai/transport.h"
#include "core/fail.h"
#include "core/paths.h"
#include "core/storeread.h"

namespace quor {

namespace {

// Handed to each pump call; the main read loop checks between calls whether the client has left.
constexpr std::chrono::milliseconds kLook{100};
// Tested before a line is added, so the collected text can exceed this by the last line taken.
constexpr size_t kLeftoverMax = 65535;

// The first path that exists settles the result, whatever its type. With a null
// /choices/0/delta/content the answer is none, even if a later path holds a string.
std::optional<std::string> first_string(const json& value,
                                        std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    json::json_pointer pointer(path);
    bool present = false;
    try {
      present = value.contains(pointer);
    } catch (const json::exception&) {
      // A lookup that throws on an unexpected shape counts as an absent path.
      present = false;
    }
    if (!present) continue;
    const json& found = value.at(pointer);
    if (found.is_string()) return found.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

// Callers treat a false result as the client having left.
bool send_line(BodySink& sink, const json& event) {
  std::string line = dump_json(event);
  line += '\n';
  return sink.write(line);
}

json fail_fields(const char* t, const Fail& f) {
  return {{"t", t}, {"code", f.code}, {"message", f.message}, {"params", f.params}};
}

// What became of one candidate.
struct Outcome {
  std::optional<Fail> fail;  // none: success
  bool sent = false;         // think or delta lines went out
  bool client_gone = false;  // the client left; nothing more is written
};

// Runs one candidate to its end. Every return leaves either `fail`, `client_gone` or neither set,
// and neither means success.
Outcome run_candidate(AppState& state, BodySink& sink, const Candidate& candidate,
                      const json& body) {
  Outcome outcome;
  std::optional<std::string> key;
  try {
    auto read = read_api_key(state, candidate.service);
    if (!read) {
      outcome.fail = read.fail();
      return outcome;
    }
    key = *read;
  } catch (...) {
    outcome.fail = internal_fail();
    return outcome;
  }
  // Copied because the next candidate needs the original body; "model" is the only field that
  // differs between them.
  json request = body;
  request["model"] = candidate.model.model;
  ModelCall call{candidate.service.base_url + "/chat/completions", key, std::move(request), 300};
  Result<PipeChild> started = spawn_curl(call);
  if (!started) {
    outcome.fail = started.fail();
    return outcome;
  }
  PipeChild child = std::move(started.value());
  // Set by answer text only. A reply with nothing but reasoning therefore ends as "ai.empty", and
  // as reasoning lines were sent, no other candidate follows.
  bool text_found = false;
  uint16_t status = 0;
  std::string leftover;
  std::string pending, err;
  size_t scan_from = 0;

  // Handles one line without its newline. False means stop reading, with the reason already stored
  // in `outcome`.
  auto handle_line = [&](std::string_view line) -> bool {
    // The HTTP status arrives in the same output as the body, so its line is picked out before
    // anything else is tried.
    if (line.size() > kHttpMarker.size() && line.starts_with(kHttpMarker)) {
      status = read_http_status(line.substr(kHttpMarker.size()));
      return true;
    }
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return true;
    if (line.starts_with("data:")) {
      std::string_view payload = trim_white_space(line.substr(5));
      // Does not end the loop: reading goes on until the output closes, as the exit code and HTTP
      // status still have to be judged.
      if (payload == "[DONE]") return true;
      std::optional<json> value = parse_json_strict(payload);
      if (!value) return true;
      // A service can report an error inside a stream that began normally, so this is checked
      // before any text is looked for.
      if (value->is_object() && value->contains("error")) {
        outcome.fail = add_param(new_fail("ai.remote", "模型服务返回错误"), "detail",
                                 error_detail(payload));
        return false;
      }
      // Reasoning goes out before answer text when one chunk has both. Empty strings send nothing
      // and leave `sent` alone, so fallback stays possible.
      if (auto think = reasoning_text(*value); think && !think->empty()) {
        outcome.sent = true;
        if (!send_line(sink, {{"t", "think"}, {"text", *think}})) {
          outcome.client_gone = true;
          return false;
        }
      }
      if (auto delta = reply_text(*value); delta && !delta->empty()) {
        text_found = true;
        outcome.sent = true;
        if (!send_line(sink, {{"t", "delta"}, {"text", *delta}})) {
          outcome.client_gone = true;
          return false;
        }
      }
      return true;
    }
    if (line.starts_with(":") || line.starts_with("event:") || line.starts_with("id:") ||
        line.starts_with("retry:"))
      return true;
    // Keeps lines that are not stream fields, with their newlines put back, so that a JSON body
    // spread over several lines can be parsed later.
    if (leftover.size() <= kLeftoverMax) {
      leftover += line;
      leftover += '\n';
    }
    return true;
  };

  while (!child.out_done()) {
    if (sink.client_gone()) {
      outcome.client_gone = true;
      return outcome;
    }
    if (std::error_code ec = child.pump(pending, err, kLook, kMaxCurlStderr)) {
      outcome.fail = add_detail(new_fail("ai.unreachable", "连不上模型服务"), ec);
      return outcome;
    }
    size_t start = 0;
    while (true) {
      // Starts where the last search ended, so a long unfinished line is not scanned again. With
      // "data: a\nda" the line ends at 7, 8 bytes are erased, "da" remains and the next search
      // begins at 2.
      size_t end = pending.find('\n', scan_from);
      if (end == std::string::npos) break;
      std::string_view line(pending.data() + start, end - start);
      scan_from = end + 1;
      // Checked on whole lines, because a read may end in the middle of a multibyte character.
      if (!is_valid_utf8(line)) {
        outcome.fail = unreachable_fail("stream did not contain valid UTF-8");
        return outcome;
      }
      bool go_on = handle_line(line);
      start = end + 1;
      if (!go_on) return outcome;
    }
    // Erased only after the inner loop, since the line views point into `pending`.
    pending.erase(0, start);
    scan_from = pending.size();
    // Only an unfinished line is left here, so this bounds what a reply without newlines can pile
    // up.
    if (pending.size() > kMaxStreamLine) {
      outcome.fail = unreachable_fail("reply too long");
      return outcome;
    }
  }
  // The last line may come without a newline and would otherwise be lost.
  if (!pending.empty()) {
    if (!is_valid_utf8(pending)) {
      outcome.fail = unreachable_fail("stream did not contain valid UTF-8");
      return outcome;
    }
    if (!handle_line(pending)) return outcome;
  }
  // The error output can stay open after the normal output ends; it is read to its end so that a
  // curl failure can be reported with its full message.
  while (!child.err_done()) {
    std::string ignored;
    if (std::error_code ec = child.pump(ignored, err, kLook, kMaxCurlStderr)) {
      outcome.fail = add_detail(new_fail("ai.unreachable", "连不上模型服务"), ec);
      return outcome;
    }
  }
  ChildExit exit;
  if (std::error_code ec = child.wait(exit)) {
    outcome.fail = add_detail(new_fail("ai.unreachable", "连不上模型服务"), ec);
    return outcome;
  }
  // Comes before the status check: a transfer that broke off is a failure even if it began with a
  // 200 and text was sent.
  if (!exit.success()) {
    outcome.fail = curl_failure(exit.exited, exit.code, lossy_utf8(err));
    return outcome;
  }
  if (status >= 200 && status <= 299) {
    // A service may ignore streaming and answer with one JSON document; its text is then sent as a
    // single delta.
    if (!text_found) {
      std::optional<json> whole = parse_json_strict(trim_white_space(leftover));
      if (whole) {
        if (auto text = reply_text(*whole); text && !text->empty()) {
          text_found = true;
          outcome.sent = true;
          if (!send_line(sink, {{"t", "delta"}, {"text", *text}})) {
            outcome.client_gone = true;
            return outcome;
          }
        }
      }
    }
    if (!text_found) outcome.fail = new_fail("ai.empty", "模型没有返回内容");
    return outcome;
  }
  // Also reached when no status line was seen, as `status` is then still 0.
  outcome.fail = http_failure(status, leftover);
  return outcome;
}

}  // namespace

std::optional<std::string> reply_text(const json& value) {
  return first_string(value,
                      {"/choices/0/delta/content", "/choices/0/message/content", "/choices/0/text"});
}

std::optional<std::string> reasoning_text(const json& value) {
  return first_string(value, {"/choices/0/delta/reasoning_content", "/choices/0/delta/reasoning"});
}

// If A and then B fail before sending text, the client gets a fallback line from A to B with A's
// failure, then an error line, again with A's failure.
void stream_completion(AppState& state, BodySink& sink, std::vector<Candidate> candidates,
                       const json& body) {
  std::optional<Fail> first_failure;
  // Held back until another candidate is about to run, because the line names it and the last
  // failure must not announce a successor.
  std::optional<std::pair<std::string, Fail>> pending_fallback;
  for (const Candidate& candidate : candidates) {
    if (pending_fallback) {
      json line = fail_fields("fallback", pending_fallback->second);
      line["from"] = pending_fallback->first;
      line["to"] = candidate.model.name;
      if (!send_line(sink, line)) return;
      pending_fallback.reset();
    }
    Outcome outcome = run_candidate(state, sink, candidate, body);
    // Must come before the test of `fail`, which is empty when the client left and would look like
    // success.
    if (outcome.client_gone) return;
    if (!outcome.fail) {
      send_line(sink, {{"t", "done"}, {"model", candidate.model.name}});
      return;
    }
    // Text already shown cannot be taken back, so a second model must not start its answer after
    // it.
    if (outcome.sent) {
      send_line(sink, fail_fields("error", *outcome.fail));
      return;
    }
    if (sink.client_gone()) return;
    if (!first_failure) first_failure = *outcome.fail;
    pending_fallback.emplace(candidate.model.name, *outcome.fail);
  }
  send_line(sink, fail_fields("error", first_failure ? *first_failure : internal_fail()));
}

}  // namespace quor
