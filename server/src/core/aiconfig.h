// The AI configuration: model services, usable models and the verify switch, kept in ai.json.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor {

// Where a service's API key is stored; JSON "none", "keychain", "file".
enum class KeyStorage { none, keychain, file };

// One model service speaking the OpenAI chat-completions protocol.
struct Service {
  std::string id;        // referred to by Model::service and the key stores
  std::string name;      // display name
  std::string base_url;  // JSON "baseUrl"
  KeyStorage key = KeyStorage::none;
};

// One usable model of a service.
struct Model {
  std::string id;
  std::string service;  // the id of the Service that serves it
  std::string name;     // display name
  std::string model;    // the model name sent to the service
  bool vision = false;  // true once the model has proven it reads images
};

// The whole configuration; the first model is the default model of completions.
struct Config {
  std::vector<Service> services;
  std::vector<Model> models;
  bool verify = true;
};

// Service id → API key, filled as keys are read; empty at start.
using KeyCache = std::map<std::string, std::string>;

// A key storage given as its name, or as an object with exactly one storage name whose value is
// null; none for anything else.
std::optional<KeyStorage> read_key_storage(const nlohmann::json& value);
// One service (object, or array in field order); "id", "name", "baseUrl" are required strings,
// "key" defaults to none. None when the value does not fit.
std::optional<Service> read_service(const nlohmann::json& value);
// One model; "id", "service", "name", "model" required strings, "vision" defaults to false.
std::optional<Model> read_model(const nlohmann::json& value);

// The configuration in `data_dir`/ai.json. Never fails and writes nothing: a missing, unreadable
// or malformed file, or one with any record that does not fit, gives the default Config. A file of
// the older form, naming its default model in "defaultModel", has that model moved to the front.
Config load_ai_config(const std::filesystem::path& data_dir);

// The configuration in the file at `path` read by the same rules, or none when the file is
// missing, unreadable or does not fit; lets a writer tell a file it would silently replace.
std::optional<Config> read_ai_config_file(const std::filesystem::path& path);

}  // namespace quor
