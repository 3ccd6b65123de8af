// Chat requests of the web UI and the writing assistant: checks of sizes, images and roles, the
// choice of the model and its fallbacks, and the streamed reply (POST /api/ai/complete).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/stream.h"
#include "core/bodies.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// One message as the chat body carries it: plain content without images, else a content array
// of the text part and one image_url part per image.
nlohmann::json message_json(const Message& message);

// `model` with the first service of its id; none when images are wanted and the model cannot
// see, or when no service has that id.
std::optional<Candidate> candidate_for(bool has_images, const std::vector<Service>& services,
                                       const Model& model);

// Checks the request, picks the candidates and answers the ndjson stream; refusals are
// ordinary error replies and no model service is contacted for them.
Reply start_completion(AppState& state, const std::vector<Message>& messages,
                       std::optional<double> temperature, std::optional<uint32_t> max_tokens,
                       const std::optional<std::string>& model_id);

Reply handle_ai_complete(AppState& state, Request& request);

}  // namespace quor
