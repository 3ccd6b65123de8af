// The service test (POST /api/ai/services/:id/test): the model list, else a one-token chat.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The model names of a model-list reply ("data", else "models", else the whole value, which must
// be an array), sorted, without repeats, at most 1000; none when the body gives no list.
std::optional<std::vector<std::string>> parse_model_list(std::string_view body);
// The name of one listed element: its string "id", or without "id" its string "name".
std::optional<std::string> model_list_entry(const nlohmann::json& element);

Reply handle_ai_service_test(AppState& state, Request& request);

}  // namespace quor
