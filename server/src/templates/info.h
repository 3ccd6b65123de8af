// The record a template is listed with, shared by the built-in table and the user store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quor {

// One template as the template list shows it (GET /api/templates, the command line).
struct TemplateInfo {
  std::string id;        // a store folder name, or "builtin:" and the table id
  bool builtin = false;
  std::string name;      // display name
  std::optional<std::string> category;  // left out of the JSON when absent
  std::string entry;     // main file relative to the template's files
  uint64_t created = 0;  // Unix seconds when stored; 0 for built-ins
  std::string source;    // "project", "zip" or "builtin"
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<std::string> packages;
  std::vector<std::string> fonts;
};

// The record as a JSON object with the keys in the order of the fields above.
nlohmann::ordered_json template_info_json(const TemplateInfo& info);

}  // namespace quor
