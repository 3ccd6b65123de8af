/*
 * Reads ai.json into a Config, and all of it must fit or none is used. The path runs from
 * load_ai_config through read_ai_config_file, which parses the file, puts the default model first
 * and hands the value to read_config; that calls read_service and read_model for each element. An
 * empty optional passes up through every level, so one bad record discards the whole file, and
 * only load_ai_config turns that into the default Config. The reordering has to come before
 * read_config, which does not look at "defaultModel".
 */
#include "core/aiconfig.h"

#include "core/storeread.h"

namespace quor {

using json = nlohmann::json;

namespace {

// Matching is exact and case-sensitive, so "File" gives none and the record holding it is refused.
std::optional<KeyStorage> storage_named(const std::string& name) {
  if (name == "none") return KeyStorage::none;
  if (name == "keychain") return KeyStorage::keychain;
  if (name == "file") return KeyStorage::file;
  return std::nullopt;
}

// A required string field; false when absent or of another type.
bool take_string(const json& record, std::string_view key, std::size_t index, std::string& out) {
  // The index is the field's place when the record is written as an array, so it has to follow the
  // field order.
  const json* field = record_field(record, key, index);
  if (!field || !field->is_string()) return false;
  out = field->get<std::string>();
  return true;
}

// Older files name the default model instead of keeping it first.
void move_default_model_first(json& value) {
  if (!value.is_object()) return;
  auto preferred = value.find("defaultModel");
  auto models = value.find("models");
  if (preferred == value.end() || !preferred->is_string() || models == value.end() ||
      !models->is_array())
    return;
  for (auto it = models->begin(); it != models->end(); ++it) {
    if (!it->is_object()) continue;
    auto id = it->find("id");
    // The first match wins. With "defaultModel" c, the models a, b, c become c, a, b; without a
    // match the order stays.
    if (id != it->end() && id->is_string() && *id == *preferred) {
      // The element is moved out before erase destroys it. Both erase and insert invalidate the
      // iterator, so the loop has to end here.
      json chosen = std::move(*it);
      models->erase(it);
      models->insert(models->begin(), std::move(chosen));
      return;
    }
  }
}

// A field that is not found keeps the Config initialiser: empty lists, and verify true. A field of
// the wrong type refuses the whole value.
std::optional<Config> read_config(const json& value) {
  if (!is_record(value, 3)) return std::nullopt;
  Config config;
  if (const json* services = record_field(value, "services", 0)) {
    if (!services->is_array()) return std::nullopt;
    for (const json& element : *services) {
      std::optional<Service> service = read_service(element);
      if (!service) return std::nullopt;
      config.services.push_back(std::move(*service));
    }
  }
  if (const json* models = record_field(value, "models", 1)) {
    if (!models->is_array()) return std::nullopt;
    for (const json& element : *models) {
      std::optional<Model> model = read_model(element);
      if (!model) return std::nullopt;
      config.models.push_back(std::move(*model));
    }
  }
  if (const json* verify = record_field(value, "verify", 2)) {
    if (!verify->is_boolean()) return std::nullopt;
    config.verify = verify->get<bool>();
  }
  return config;
}

}  // namespace

std::optional<KeyStorage> read_key_storage(const json& value) {
  if (value.is_string()) return storage_named(value.get<std::string>());
  // The size test comes first because begin() of an empty object cannot be dereferenced. {"file":
  // null} reads as file, while {"file": 1} or two members give none.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return storage_named(value.begin().key());
  return std::nullopt;
}

std::optional<Service> read_service(const json& value) {
  if (!is_record(value, 4)) return std::nullopt;
  Service service;
  if (!take_string(value, "id", 0, service.id) || !take_string(value, "name", 1, service.name) ||
      !take_string(value, "baseUrl", 2, service.base_url))
    return std::nullopt;
  // An absent key leaves the default, but a key that cannot be read refuses the service.
  if (const json* key = record_field(value, "key", 3)) {
    std::optional<KeyStorage> storage = read_key_storage(*key);
    if (!storage) return std::nullopt;
    service.key = *storage;
  }
  return service;
}

std::optional<Model> read_model(const json& value) {
  if (!is_record(value, 5)) return std::nullopt;
  Model model;
  if (!take_string(value, "id", 0, model.id) || !take_string(value, "service", 1, model.service) ||
      !take_string(value, "name", 2, model.name) || !take_string(value, "model", 3, model.model))
    return std::nullopt;
  if (const json* vision = record_field(value, "vision", 4)) {
    if (!vision->is_boolean()) return std::nullopt;
    model.vision = vision->get<bool>();
  }
  return model;
}

Config load_ai_config(const std::filesystem::path& data_dir) {
  return read_ai_config_file(data_dir / "ai.json").value_or(Config{});
}

std::optional<Config> read_ai_config_file(const std::filesystem::path& path) {
  std::optional<json> value = read_json_file(path);
  if (!value) return std::nullopt;
  move_default_model_first(*value);
  return read_config(*value);
}

}  // namespace quor
