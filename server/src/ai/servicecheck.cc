/*
 * Tests one configured model service with at most two calls: it asks for the model list, and if
 * that yields no list it sends a minimal chat. The service and a model name are copied out under
 * the configuration lock, which is released before the key is read and the network used. Either
 * call can prove the service works, and "via" in the reply tells which one did.
 */
#include "ai/servicecheck.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "ai/keys.h"
#include "ai/transport.h"
#include "core/app_state.h"
#include "core/bodies.h"
#include "core/paths.h"
#include "core/storeread.h"

namespace quor {

// A present "id" decides alone: {"id": 7, "name": "m"} gives none, while {"name": "m"} gives "m".
std::optional<std::string> model_list_entry(const json& element) {
  if (!element.is_object() || element.empty()) return std::nullopt;
  if (auto id = element.find("id"); id != element.end())
    return id->is_string() ? std::optional<std::string>(id->get<std::string>()) : std::nullopt;
  if (auto name = element.find("name"); name != element.end() && name->is_string())
    return name->get<std::string>();
  return std::nullopt;
}

std::optional<std::vector<std::string>> parse_model_list(std::string_view body) {
  std::optional<json> value = parse_json_strict(trim_white_space(body));
  if (!value) return std::nullopt;
  // Points into `value`, so `value` must stay alive and unchanged while the list is read.
  const json* list = &*value;
  if (value->is_object()) {
    if (auto data = value->find("data"); data != value->end())
      list = &*data;
    else if (auto models = value->find("models"); models != value->end())
      list = &*models;
  }
  // A "data" that is not an array ends here even if "models" holds one. An empty array is still a
  // list and gives an empty result, not none.
  if (!list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const json& element : *list)
    if (auto name = model_list_entry(element)) names.push_back(std::move(*name));
  // Sorting must come first, because unique removes only neighbouring repeats: b, a, b becomes a,
  // b, b and then a, b.
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Cutting after the repeats are gone keeps 1000 different names, the first in sort order.
  if (names.size() > 1000) names.resize(1000);
  return names;
}

Reply handle_ai_service_test(AppState& state, Request& request) {
  auto body = read_body<TestIn>(request);
  if (!body) return std::move(body.rejection);
  std::string id = request.path_param("id") ? *request.path_param("id") : std::string();
  std::optional<Service> service;
  std::optional<std::string> model_name;
  {
    // Held only while the configuration is read; the copies let the slow calls below run without
    // blocking other users of it.
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    for (const Service& s : state.ai_config.services)
      if (s.id == id) {
        service = s;
        break;
      }
    if (!service) return respond_error(new_fail("ai.noService", "没有这个服务"), 404);
    // A non-blank model in the request wins, otherwise the service's first configured one. Finding
    // none is no error yet, since the model list may be enough.
    if (body.value->model && !trim_white_space(*body.value->model).empty()) {
      model_name = body.value->model;
    } else {
      for (const Model& m : state.ai_config.models)
        if (m.service == id) {
          model_name = m.model;
          break;
        }
    }
  }
  std::optional<std::string> key;
  try {
    auto read = read_api_key(state, *service);
    if (!read) return respond_error(read.fail(), 502);
    key = *read;
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
  // Started after the key is read, so "ms" covers network time; on the chat path it includes the
  // failed list attempt as well.
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&start] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  };
  Result<ModelReply> listed =
      call_model_once(ModelCall{service->base_url + "/models", key, std::nullopt, 20});
  // Without any HTTP answer the test ends here and no chat is tried.
  if (!listed) return respond_error(listed.fail(), 502);
  // A 200 with a readable list succeeds, and 401 or 403 ends the test. Everything else, such as a
  // 404 or a 200 without a list, goes on to the chat.
  if (listed->status == 200) {
    if (auto names = parse_model_list(listed->body))
      return json_reply(200, dump_json(json{{"models", *names},
                                            {"ms", elapsed_ms()},
                                            {"ok", true},
                                            {"via", "models"}}));
  } else if (listed->status == 401 || listed->status == 403) {
    return respond_error(http_failure(listed->status, listed->body), 502);
  }
  if (!model_name)
    return respond_error(
        new_fail("ai.testNeedsModel", "这个服务列不出模型，先添加一个模型再测试"), 400);
  json chat = json::object();
  // Limits the answer to one token, as only the fact of an answer matters.
  chat["max_tokens"] = 1;
  chat["messages"] = json::array();
  chat["messages"].push_back(json{{"content", "ping"}, {"role", "user"}});
  chat["model"] = *model_name;
  chat["stream"] = false;
  Result<ModelReply> answered =
      call_model_once(ModelCall{service->base_url + "/chat/completions", key, chat, 20});
  if (!answered) return respond_error(answered.fail(), 502);
  // The status alone decides; the body of a 200 is not examined.
  if (answered->status != 200) return respond_error(http_failure(answered->status, answered->body), 502);
  // The empty array keeps the reply the same shape as on the list path.
  return json_reply(200, dump_json(json{{"models", json::array()},
                                        {"ms", elapsed_ms()},
                                        {"ok", true},
                                        {"via", "chat"}}));
}

}  // namespace quor
