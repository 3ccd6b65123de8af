/*
 * Checks a chat request, picks the models that may answer it and returns a reply whose body is
 * streamed later. handle_ai_complete and the assistant route both end in start_completion, which
 * refuses bad input with a plain error before any stream exists. Message roles are checked in
 * handle_ai_complete, so another caller must pass valid ones. Candidates are chosen under
 * ai_config_mutex, which is released before the request body is built.
 */
#include "ai/complete.h"

#include <algorithm>
#include <mutex>

#include "core/app_state.h"
#include "core/fail.h"

namespace quor {

namespace {

constexpr size_t kMaxContentChars = 400000;
constexpr size_t kMaxImages = 4;
// Both limits apply to the length of the data URL, not the decoded image: 3 MiB of base64 carries
// about 2.25 MiB. The 3 and 6 given to add_max below are these limits in MiB and must change with
// them.
constexpr size_t kMaxImageBytes = 3145728;
constexpr size_t kMaxImagesBytes = 6291456;

// Code points of valid UTF-8 text: the bytes that do not continue a sequence.
size_t code_points(std::string_view text) {
  // "é" is C3 A9: C3 counts, A9 is a continuation byte and does not, so n is 1.
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool accepted_image(std::string_view url) {
  for (const char* kind : {"png", "jpeg", "webp", "gif"})
    if (url.starts_with(std::string("data:image/") + kind + ";base64,")) return true;
  return false;
}

Fail bad_request() { return new_fail("ai.badRequest", "请求不完整"); }

}  // namespace

json message_json(const Message& message) {
  // Without images the content is a plain string; with them it becomes an array, the text part
  // first and the images in their order.
  if (message.images.empty()) return {{"role", message.role}, {"content", message.content}};
  json content = json::array();
  content.push_back({{"type", "text"}, {"text", message.content}});
  for (const std::string& url : message.images)
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
  return {{"role", message.role}, {"content", std::move(content)}};
}

// Empty when the model cannot take the images or its service id matches no configured service.
std::optional<Candidate> candidate_for(bool has_images, const std::vector<Service>& services,
                                       const Model& model) {
  if (has_images && !model.vision) return std::nullopt;
  for (const Service& s : services)
    if (s.id == model.service) return Candidate{s, model};
  return std::nullopt;
}

Reply start_completion(AppState& state, const std::vector<Message>& messages,
                       std::optional<double> temperature, std::optional<uint32_t> max_tokens,
                       const std::optional<std::string>& model_id) {
  if (messages.empty()) return respond_error(bad_request(), 400);
  size_t chars = 0;
  for (const Message& m : messages) chars += code_points(m.content);
  if (chars > kMaxContentChars)
    return respond_error(add_max(new_fail("ai.tooLarge", "发送的内容太多"), kMaxContentChars), 413);
  bool has_images = false;
  for (const Message& m : messages) has_images = has_images || !m.images.empty();
  if (has_images) {
    size_t count = 0, total = 0;
    for (const Message& m : messages)
      if (!m.images.empty() && m.role != "user") return respond_error(bad_request(), 400);
    for (const Message& m : messages) count += m.images.size();
    if (count > kMaxImages)
      return respond_error(add_max(new_fail("ai.tooManyImages", "图片太多"), kMaxImages), 400);
    for (const Message& m : messages)
      for (const std::string& url : m.images) {
        if (!accepted_image(url))
          return respond_error(new_fail("ai.badImage", "图片格式不支持"), 400);
        if (url.size() > kMaxImageBytes)
          return respond_error(add_max(new_fail("ai.imageTooLarge", "图片太大"), 3), 400);
        total += url.size();
      }
    // Needed beside the single limit: three images of 2.5 MiB each pass that one but make 7.5 MiB
    // together.
    if (total > kMaxImagesBytes)
      return respond_error(add_max(new_fail("ai.imageTooLarge", "图片太大"), 6), 400);
  }
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    const Config& config = state.ai_config;
    // Points into state.ai_config, so it may be used only while the lock is held.
    const Model* chosen = nullptr;
    if (model_id) {
      for (const Model& m : config.models)
        if (m.id == *model_id) {
          chosen = &m;
          break;
        }
      if (!chosen) return respond_error(new_fail("ai.noModel", "还没有配置模型"), 400);
      if (has_images && !chosen->vision)
        return respond_error(
            add_param(new_fail("ai.noVision", "这个模型不能看图"), "name", chosen->name), 400);
    } else {
      if (config.models.empty()) return respond_error(new_fail("ai.noModel", "还没有配置模型"), 400);
      chosen = &config.models.front();
    }
    // The chosen model goes first, the others follow in configured order: with A, B, C and B
    // chosen, the list is B, A, C. A chosen model without a service is left out, and the others
    // can still answer.
    if (auto c = candidate_for(has_images, config.services, *chosen)) candidates.push_back(*c);
    for (const Model& m : config.models)
      if (&m != chosen)
        if (auto c = candidate_for(has_images, config.services, m)) candidates.push_back(*c);
    if (candidates.empty()) {
      if (has_images)
        return respond_error(
            add_param(new_fail("ai.noVision", "这个模型不能看图"), "name", chosen->name), 400);
      return respond_error(new_fail("ai.noModel", "还没有配置模型"), 400);
    }
  }
  json body = json::object();
  body["messages"] = json::array();
  for (const Message& m : messages) body["messages"].push_back(message_json(m));
  body["stream"] = true;
  // Out-of-range values are pulled in rather than refused: temperature 3 becomes 2, max_tokens 0
  // becomes 1. Absent ones are left out of the body.
  if (temperature) body["temperature"] = std::clamp(*temperature, 0.0, 2.0);
  if (max_tokens) body["max_tokens"] = std::clamp<uint32_t>(*max_tokens, 1, 32768);
  Reply reply;
  reply.headers.emplace_back("content-type", "application/x-ndjson; charset=utf-8");
  reply.headers.emplace_back("cache-control", "no-cache");
  // The stream runs after this function has returned, so the closure owns the candidates and body;
  // `state` is held by reference and must outlive the reply.
  reply.stream = [&state, candidates = std::move(candidates),
                  body = std::move(body)](BodySink& sink) {
    stream_completion(state, sink, candidates, body);
  };
  return reply;
}

Reply handle_ai_complete(AppState& state, Request& request) {
  auto body = read_body<CompleteIn>(request);
  if (!body) return std::move(body.rejection);
  // An empty message list passes this loop and is refused in start_completion.
  for (const Message& m : body.value->messages)
    if (m.role != "user" && m.role != "assistant" && m.role != "system")
      return respond_error(bad_request(), 400);
  return start_completion(state, body.value->messages, body.value->temperature,
                          body.value->max_tokens, body.value->model);
}

}  // namespace quor
