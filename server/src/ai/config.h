// The AI configuration as the service keeps and shows it: writing ai.json, the view the web UI
// reads, and the routes GET and PUT /api/ai.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/aiconfig.h"
#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The longest display name in characters.
inline constexpr size_t kAiNameMax = 60;

// Writes `config` to `path` (pretty, declaration order, no final newline) through a unique
// temporary sibling and a rename, creating the parent folder when missing. A file already at
// `path` that does not read as a configuration is first renamed to "<name>.bad-<nanoseconds>",
// so a hand edit that broke it is kept. Fails with "ai.saveFailed" and the system's error text
// in "detail"; the file then still holds the old configuration.
Status save_ai_config(const std::filesystem::path& path, const Config& config);

// A file that is in the way of a save and does not read: renamed aside to
// "<name>.bad-<nanoseconds>" (mode `mode` when given). Missing or good files are left alone.
void set_aside_bad_file(const std::filesystem::path& path, bool bad, int mode = -1);

// The view of the configuration that GET and PUT /api/ai answer: {config, keychain, nameMax}.
// Holds the configuration mutex only while copying; never carries a key.
nlohmann::json ai_view(AppState& state);

// The id rule of services and models: 1 to 40 ASCII letters, digits, "-" or "_";
// "ai.badId" "标识不合法" otherwise.
Status check_ai_id(std::string_view id);
// A display name trimmed of white space: "ai.emptyName" when nothing is left, "name.tooLong"
// (count, max 60) above 60 characters.
Result<std::string> check_service_name(std::string_view name);
// The service address without trailing "/", "/chat/completions" or "/completions";
// "ai.badUrl" (param url = the trimmed input) unless it is http:// or https:// with a host part
// and holds no white space, control character or double quote.
Result<std::string> normalize_base_url(std::string_view url);

Reply handle_ai_get(AppState& state, Request& request);
Reply handle_ai_put(AppState& state, Request& request);

}  // namespace quor
