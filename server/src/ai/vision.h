// The vision probe (POST /api/ai/models/:id/vision): a drawn three-digit number shown to a model,
// which is marked as reading images when it answers the digits.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/aiconfig.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The 5-by-7 dot font of the digits 0-9: seven row bytes each, bit 4 the leftmost column.
extern const std::array<std::array<uint8_t, 7>, 10> kDigitGlyphs;

// An 8-bit greyscale PNG (one IDAT, zlib level 6) of the digits of `text`, black 10-pixel dots on
// white, 70·g+40 by 130 pixels for g digits (g at least 1).
std::string render_number_png(std::string_view text);
// Appends one PNG chunk: length, type, data and the CRC-32 of type and data, big-endian.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data);
// Whether some maximal run of ASCII digits after the last "</think>" equals `expected`.
bool answer_has_number(std::string_view reply, std::string_view expected);
// The first model with `id`, or null.
Model* find_model(std::vector<Model>& models, std::string_view id);
// "data:image/png;base64," and the standard Base64 of `bytes`.
std::string png_data_url(std::string_view bytes);

Reply handle_ai_model_vision(AppState& state, Request& request);

}  // namespace quor
