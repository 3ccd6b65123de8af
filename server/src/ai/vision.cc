/*
 * Checks that a model can read images by drawing a number, sending it and looking for the same
 * digits in the answer. The handler copies the model and its service under the config lock, then
 * reads the key and makes the slow call without holding it. The number goes through
 * render_number_png and png_data_url into one chat message, and answer_has_number judges the
 * reply. A right answer leads to a second locked section, which marks the model and saves the
 * config.
 */
#include "ai/vision.h"

#include <chrono>
#include <mutex>

#include <openssl/evp.h>
#include <zlib.h>

#include "ai/complete.h"
#include "ai/config.h"
#include "ai/keys.h"
#include "ai/stream.h"
#include "ai/transport.h"
#include "core/app_state.h"
#include "core/paths.h"
#include "core/storeread.h"

namespace quor {

// Indexed as [digit][row]. A const at namespace scope has internal linkage by default; the extern
// declaration in vision.h is what lets other files link to this table.
const std::array<std::array<uint8_t, 7>, 10> kDigitGlyphs = {{
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E},
    {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F},
    {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02},
    {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E},
    {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C},
}};

namespace {

// High byte first, as PNG wants its integers: 250 is appended as 00 00 00 FA.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

}  // namespace

// The length counts the data alone, while the CRC also covers the type, so the two are joined
// before the sum is taken. With empty data, as for IEND, the length is 0 and the CRC is that of
// the four type letters.
void write_png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string crc_input(type);
  crc_input += data;
  out += crc_input;
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(crc_input.data()),
                static_cast<uInt>(crc_input.size()));
  put_u32(out, static_cast<uint32_t>(crc));
}

// Characters other than ASCII digits are skipped. Three digits give a width of 250, a stride of
// 251 and a raster of 251 * 130 = 32630 bytes, all white until the dots are drawn.
std::string render_number_png(std::string_view text) {
  std::vector<int> digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits.push_back(c - '0');
  // Text without digits still gives a valid picture: one blank cell, 110 pixels wide.
  size_t glyphs = std::max<size_t>(digits.size(), 1);
  const size_t width = 70 * glyphs + 40, height = 130, stride = width + 1;
  std::string raster(stride * height, static_cast<char>(255));
  // Each PNG row starts with a filter byte. It must be 0 (no filter) here, as the fill above left
  // it at 255, which is not a filter type.
  for (size_t y = 0; y < height; ++y) raster[y * stride] = 0;
  for (size_t k = 0; k < digits.size(); ++k)
    for (size_t r = 0; r < 7; ++r)
      for (size_t c = 0; c < 5; ++c) {
        if (!(kDigitGlyphs[digits[k]][r] & (1u << (4 - c)))) continue;
        // A glyph is 50 pixels wide in a 70-pixel step, which leaves gaps of 20. For the last dot
        // of three digits (k = 2, c = 4) x0 is 210, so it ends at 219 and keeps a margin of 30.
        size_t x0 = 30 + 70 * k + 10 * c, y0 = 30 + 10 * r;
        for (size_t y = y0; y < y0 + 10; ++y)
          for (size_t x = x0; x < x0 + 10; ++x) raster[y * stride + 1 + x] = 0;
      }
  uLongf packed_size = compressBound(static_cast<uLong>(raster.size()));
  std::string packed(packed_size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
              reinterpret_cast<const Bytef*>(raster.data()), static_cast<uLong>(raster.size()), 6);
  // compress2 has replaced the upper bound in packed_size with the real length; without the cut,
  // unused bytes would end up in IDAT.
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<uint32_t>(width));
  put_u32(header, static_cast<uint32_t>(height));
  // Bit depth 8, then zeros for greyscale, compression, filter and no interlacing. The explicit
  // length is needed because the literal contains NUL bytes.
  header += std::string("\x08\x00\x00\x00\x00", 5);
  write_png_chunk(png, "IHDR", header);
  write_png_chunk(png, "IDAT", packed);
  write_png_chunk(png, "IEND", "");
  return png;
}

std::string png_data_url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Three bytes need a buffer of 5 and return n = 4, so the resize below
  // drops the NUL.
  std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  encoded.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return "data:image/png;base64," + encoded;
}

bool answer_has_number(std::string_view reply, std::string_view expected) {
  // Digits inside the model's reasoning must not count, so the search starts after the last
  // closing tag, which is 8 characters long. Without a tag the whole reply is searched.
  size_t think = reply.rfind("</think>");
  if (think != std::string_view::npos) reply.remove_prefix(think + 8);
  size_t i = 0;
  while (i < reply.size()) {
    if (reply[i] < '0' || reply[i] > '9') {
      ++i;
      continue;
    }
    // The run is taken to its end before comparing, so 4789 does not pass for 478.
    size_t j = i;
    while (j < reply.size() && reply[j] >= '0' && reply[j] <= '9') ++j;
    if (reply.substr(i, j - i) == expected) return true;
    i = j;
  }
  return false;
}

// The pointer leads into `models` and is valid only while that vector lives and is not
// reallocated.
Model* find_model(std::vector<Model>& models, std::string_view id) {
  for (Model& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

// Answers 404 when the model or its service is not configured, 502 when the key read, the call or
// the answer fails, and 500 for an exception while reading the key or a failed save.
Reply handle_ai_model_vision(AppState& state, Request& request) {
  std::string id = request.path_param("id") ? *request.path_param("id") : std::string();
  std::optional<Model> model;
  std::optional<Service> service;
  {
    // Copies are taken so that the lock is not held during the network call and later config
    // changes cannot pull the data away.
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    for (const Model& m : state.ai_config.models)
      if (m.id == id) {
        model = m;
        break;
      }
    if (model)
      for (const Service& s : state.ai_config.services)
        if (s.id == model->service) {
          service = s;
          break;
        }
  }
  if (!model || !service) return respond_error(new_fail("ai.noModel", "还没有配置模型"), 404);
  std::optional<std::string> key;
  try {
    auto read = read_api_key(state, *service);
    if (!read) return respond_error(read.fail(), 502);
    key = *read;
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The sub-second part of the clock picks a number from 100 to 999: 123456789 ns gives 189 + 100
  // = 289. There is no leading zero, so the text compares directly. A clock before the epoch keeps
  // 100.
  uint64_t number = 100;
  if (since_epoch.count() >= 0) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                 1000000000;
    number = 100 + static_cast<uint64_t>(nanos) % 900;
  }
  std::string expected = std::to_string(number);
  Message message{"user", "What number is written in this image? Reply with the digits only.",
                  {png_data_url(render_number_png(expected))}};
  json body = json::object();
  body["max_tokens"] = 1024;
  body["messages"] = json::array({message_json(message)});
  body["model"] = model->model;
  body["stream"] = false;
  body["temperature"] = 0;
  auto start = std::chrono::steady_clock::now();
  Result<ModelReply> reply =
      call_model_once(ModelCall{service->base_url + "/chat/completions", key, body, 90});
  if (!reply) return respond_error(reply.fail(), 502);
  if (reply->status != 200) return respond_error(http_failure(reply->status, reply->body), 502);
  // A body that is not JSON or holds no reply text leaves this empty, and the request then ends as
  // a wrong answer with an empty "answer".
  std::string text;
  if (std::optional<json> value = parse_json_strict(trim_white_space(reply->body)))
    if (auto found = reply_text(*value)) text = *found;
  std::string trimmed(trim_white_space(text));
  if (!answer_has_number(trimmed, expected)) {
    auto points = decode_utf8(trimmed);
    // Long answers are cut to 40 code points at a code point's byte offset, so that no UTF-8
    // character is split in the error.
    std::string answer = points.size() > 40 ? trimmed.substr(0, points[40].second) : trimmed;
    return respond_error(add_param(add_param(new_fail("ai.visionWrong", "模型没认出图里的数字"),
                                             "expected", expected),
                                   "answer", answer),
                         502);
  }
  uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
  {
    // The config may have changed during the call, so the model is looked up again by id. If it is
    // gone or already marked, nothing is written and the reply is still ok.
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    Config copy = state.ai_config;
    Model* target = find_model(copy.models, id);
    if (target && !target->vision) {
      target->vision = true;
      // Saved to disk before the shared config is replaced, so a failed save leaves the config in
      // memory as it was.
      if (Status saved = save_ai_config(state.ai_path, copy); !saved)
        return respond_error(saved.fail(), 500);
      state.ai_config = std::move(copy);
    }
  }
  ordered_json out = ordered_json::object();
  out["info"] = ai_view(state);
  out["ms"] = ms;
  out["ok"] = true;
  return json_reply(200, dump_json(out));
}

}  // namespace quor
