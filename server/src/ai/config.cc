/*
 * Turns the AI configuration into its file form and its web view, checks what the web UI sends,
 * and answers reads and replacements of it. A PUT builds a complete new configuration from the
 * body, carries over from the current one what the client may not set, saves it and then swaps it
 * into the state. The configuration mutex covers that whole sequence, so two changes cannot
 * overwrite each other. Keys of dropped services are deleted after the lock is released, because
 * that may wait on the bus.
 */
#include "ai/config.h"

#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <system_error>

#include "ai/keys.h"
#include "core/app_state.h"
#include "core/bodies.h"
#include "core/jsonfile.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

std::string_view storage_name(KeyStorage storage) {
  switch (storage) {
    case KeyStorage::keychain: return "keychain";
    case KeyStorage::file: return "file";
    case KeyStorage::none: break;
  }
  return "none";
}

// ordered_json keeps the order of insertion, so the order of these statements is the order of the
// fields in ai.json. The field "key" holds the name of the storage, not the key itself.
ordered_json config_file_json(const Config& config) {
  ordered_json out = ordered_json::object();
  out["services"] = ordered_json::array();
  for (const Service& s : config.services) {
    ordered_json item = ordered_json::object();
    item["id"] = s.id;
    item["name"] = s.name;
    item["baseUrl"] = s.base_url;
    item["key"] = storage_name(s.key);
    out["services"].push_back(std::move(item));
  }
  out["models"] = ordered_json::array();
  for (const Model& m : config.models) {
    ordered_json item = ordered_json::object();
    item["id"] = m.id;
    item["service"] = m.service;
    item["name"] = m.name;
    item["model"] = m.model;
    item["vision"] = m.vision;
    out["models"].push_back(std::move(item));
  }
  out["verify"] = config.verify;
  return out;
}

Fail save_failed(const std::error_code& error) {
  return add_detail(new_fail("ai.saveFailed", "AI 设置保存失败"), error);
}

// Takes a code point, so callers decode UTF-8 first: the byte 0x85 inside a multi-byte character
// would otherwise pass for a control character of the range 0x80 to 0x9f.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

void set_aside_bad_file(const fs::path& path, bool bad, int mode) {
  if (!bad) return;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link still counts as a file in the way.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  fs::path aside = path;
  aside += ".bad-" + std::to_string(nanos);
  fs::rename(path, aside, ec);
  if (!ec && mode >= 0) ::chmod(aside.c_str(), static_cast<mode_t>(mode));
}

Status save_ai_config(const fs::path& path, const Config& config) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return save_failed(ec);
  }
  // A missing file gives no value either; set_aside_bad_file then finds nothing at the path and
  // returns, so a first save needs no case of its own.
  set_aside_bad_file(path, !read_ai_config_file(path).has_value());
  ec = write_bytes_atomic(path, dump_json(config_file_json(config), 2), "tmp", 0600);
  if (ec) return save_failed(ec);
  return Ok{};
}

json ai_view(AppState& state) {
  Config copy;
  {
    // Just the copy is made under the lock; keychain_available below can wait on the bus and would
    // hold up other users of the configuration.
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    copy = state.ai_config;
  }
  json services = json::array();
  for (const Service& s : copy.services)
    services.push_back(
        {{"id", s.id}, {"name", s.name}, {"baseUrl", s.base_url}, {"key", storage_name(s.key)}});
  json models = json::array();
  for (const Model& m : copy.models)
    models.push_back({{"id", m.id},
                      {"service", m.service},
                      {"name", m.name},
                      {"model", m.model},
                      {"vision", m.vision}});
  json view = json::object();
  view["config"] = {{"services", services}, {"models", models}, {"verify", copy.verify}};
  view["keychain"] = keychain_available();
  view["nameMax"] = kAiNameMax;
  return view;
}

Status check_ai_id(std::string_view id) {
  // The length is in bytes, which equals characters for an id that passes, as the loop admits
  // ASCII alone.
  bool ok = !id.empty() && id.size() <= 40;
  for (char c : id) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) return new_fail("ai.badId", "标识不合法");
  return Ok{};
}

Result<std::string> check_service_name(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  // Counts code points, not bytes: 60 Chinese characters take 180 bytes and still pass.
  size_t count = decode_utf8(trimmed).size();
  if (count == 0) return new_fail("ai.emptyName", "名称不能为空");
  if (count > kAiNameMax)
    return add_number_param(add_number_param(new_fail("name.tooLong", "名称太长"), "count", count),
                            "max", kAiNameMax);
  return std::string(trimmed);
}

Result<std::string> normalize_base_url(std::string_view input) {
  std::string_view trimmed = trim_white_space(input);
  std::string url(trimmed);
  auto strip_slashes = [&url] {
    while (!url.empty() && url.back() == '/') url.pop_back();
  };
  auto strip_suffix = [&url](std::string_view suffix) {
    if (url.ends_with(suffix)) url.resize(url.size() - suffix.size());
  };
  // Slashes go first so that a suffix followed by one is recognised, and again afterwards for one
  // left before it: a path /v1//chat/completions/ loses its last slash, then becomes /v1/, then
  // /v1.
  strip_slashes();
  strip_suffix("/chat/completions");
  strip_suffix("/completions");
  strip_slashes();
  size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
  bool ok = scheme > 0 && url.size() > scheme && url[scheme] != '/';
  for (auto [c, at] : decode_utf8(url)) {
    (void)at;
    if (is_white_space(c) || is_control(c) || c == '"') ok = false;
  }
  // decode_utf8 reads an invalid byte as U+FFFD; the body reader only hands over valid UTF-8.
  if (!ok)
    return add_param(new_fail("ai.badUrl", "地址要以 http:// 或 https:// 开头"), "url",
                     std::string(trimmed));
  return url;
}

Reply handle_ai_get(AppState& state, Request&) { return json_reply(200, dump_json(ai_view(state))); }

Reply handle_ai_put(AppState& state, Request& request) {
  auto body = read_body<ConfigIn>(request);
  if (!body) return std::move(body.rejection);
  const ConfigIn& in = *body.value;
  std::vector<Service> removed;
  {
    // Held from reading the current configuration until it is replaced, file write included, so a
    // key change or another PUT cannot slip in between and be lost.
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    const Config& current = state.ai_config;
    if (in.services.size() > 32 || in.models.size() > 256)
      return respond_error(new_fail("ai.tooMany", "服务或模型太多"), 400);
    Config next;
    next.verify = in.verify;
    for (const ServiceIn& s : in.services) {
      if (Status ok = check_ai_id(s.id); !ok) return respond_error(ok.fail(), 400);
      for (const Service& earlier : next.services)
        if (earlier.id == s.id) return respond_error(new_fail("ai.badId", "标识重复"), 400);
      Service built;
      built.id = s.id;
      // The storage is taken from the current configuration and not from the body, since the key
      // route sets it when a key is stored. A service with a new id keeps the default of Service.
      for (const Service& old : current.services)
        if (old.id == s.id) {
          built.key = old.key;
          break;
        }
      Result<std::string> name = check_service_name(s.name);
      if (!name) return respond_error(name.fail(), 400);
      built.name = *name;
      Result<std::string> url = normalize_base_url(s.base_url);
      if (!url) return respond_error(url.fail(), 400);
      built.base_url = *url;
      next.services.push_back(std::move(built));
    }
    for (const Model& m : in.models) {
      if (Status ok = check_ai_id(m.id); !ok) return respond_error(ok.fail(), 400);
      for (const Model& earlier : next.models)
        if (earlier.id == m.id) return respond_error(new_fail("ai.badId", "标识重复"), 400);
      bool known = false;
      // Looks in next.services, so a model whose service is dropped by the same request is
      // refused.
      for (const Service& s : next.services) known = known || s.id == m.service;
      if (!known) return respond_error(new_fail("ai.unknownService", "模型所属的服务不存在"), 400);
      Model built;
      built.id = m.id;
      built.service = m.service;
      built.model = std::string(trim_white_space(m.model));
      bool model_ok = !built.model.empty() && built.model.size() <= 200;
      for (auto [c, at] : decode_utf8(built.model)) {
        (void)at;
        if (is_control(c)) model_ok = false;
      }
      if (!model_ok)
        return respond_error(
            add_param(new_fail("ai.badModel", "模型 ID 不合法"), "model", built.model), 400);
      // A blank name falls back to the model ID, which may have 200 bytes and is not held to
      // kAiNameMax.
      if (trim_white_space(m.name).empty()) {
        built.name = built.model;
      } else {
        Result<std::string> name = check_service_name(m.name);
        if (!name) return respond_error(name.fail(), 400);
        built.name = *name;
      }
      built.vision = false;
      // A PUT can keep or clear vision but not grant it: true in the body counts if the current
      // model with the same id, service and model ID already has it. Pointing a model at another
      // service or model ID therefore resets it to false.
      if (m.vision)
        for (const Model& old : current.models)
          if (old.id == built.id && old.service == built.service && old.model == built.model &&
              old.vision)
            built.vision = true;
      next.models.push_back(std::move(built));
    }
    for (const Service& old : current.services) {
      bool kept = false;
      for (const Service& s : next.services) kept = kept || s.id == old.id;
      if (!kept) removed.push_back(old);
    }
    // Saving comes before the swap, so after a failure the state keeps the old configuration, and
    // the early return also spares the keys of the services in `removed`.
    if (Status saved = save_ai_config(state.ai_path, next); !saved)
      return respond_error(saved.fail(), 500);
    state.ai_config = std::move(next);
  }
  if (!removed.empty()) {
    {
      // The cache entries go before the stored keys, so read_api_key stops answering from them
      // while the slower deletion is still running.
      std::lock_guard<std::mutex> lock(state.key_cache_mutex);
      for (const Service& s : removed) state.key_cache.erase(s.id);
    }
    try {
      for (const Service& s : removed) delete_api_key(s.id, s.key);
    } catch (...) {
      // Deletion failures are reported on standard error by delete_api_key; the change stands.
    }
  }
  return json_reply(200, dump_json(ai_view(state)));
}

}  // namespace quor
