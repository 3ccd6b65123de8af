// Appearance packs: the user's appearance choices (prefs.json) and the theme and locale packs the
// web UI installs, stored under the folder appearance of the data directory. The service checks
// only a pack's identity (its "format" and identifier); the rest is the web UI's business.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

// The two kinds of pack, each with its folder, "format" text and identifier member.
enum class PackKind { theme, locale };

// The stored choices: only "mode", "theme", "locale", "editorSize" holding strings of at most
// 64 bytes. An unreadable or malformed prefs.json gives an empty object.
nlohmann::json load_prefs(const std::filesystem::path& data_dir);

// The installed packs of `kind`: the first 200 "*.json" files of the kind's folder by file name,
// parsed, leaving out any that is unreadable, over 2 MiB, not JSON (or nested deeper than
// kMaxJsonNesting), refused by pack_id, or whose identifier differs from its file name. A missing
// folder gives an empty list.
std::vector<nlohmann::json> list_packs(const std::filesystem::path& data_dir, PackKind kind);

// 1 to 64 bytes: an ASCII letter or digit, then ASCII letters, digits, "-", "." and "_",
// without "..".
bool valid_pack_id(std::string_view id);

// The pack's identifier, or the refusal code: "appearance.notPack" (not an object),
// "appearance.wrongFormat" ("format" is not the kind's), "appearance.badId" (the identifier
// member is missing, not a string, or fails valid_pack_id).
struct PackIdRefusal {
  std::string_view code;
};
std::variant<std::string, PackIdRefusal> pack_id(const nlohmann::json& pack, PackKind kind);

struct AppState;

// The routes below work in the folder appearance of data_dir(), read anew on every request.

// GET /api/appearance: {"dir", "locales", "prefs", "themes"}. Creates nothing, never fails.
Reply handle_appearance(AppState& state, Request& request);

// PUT /api/appearance/prefs with a JSON object: null removes a choice, a string of at most 64
// bytes sets it, anything else is ignored; answers the stored choices, or 500
// "settings.saveFailed" when the folder or file cannot be written. A body that is not a JSON
// object gets the plain-text rejection of the request layer (415, 400 or 422).
Reply handle_appearance_prefs(AppState& state, Request& request);

// PUT /api/appearance/:kind/:id with the pack as JSON text in the body (any content type):
// {"id": identifier} after replacing any stored pack of that identifier; 400 for a bad kind,
// identifier or pack (a pack nested deeper than kMaxJsonNesting counts as no JSON), 413 when the
// body or the stored, indented form would exceed 2 MiB (so that every pack accepted is listed),
// 500 "appearance.saveFailed" when it cannot be written.
Reply handle_appearance_pack_put(AppState& state, Request& request);

// DELETE /api/appearance/:kind/:id: {"removed": whether a file was removed}, also where the
// folder cannot be written but holds no such file; 400 for a bad kind or identifier, 500
// "appearance.saveFailed" when the file exists but cannot be removed.
Reply handle_appearance_pack_delete(AppState& state, Request& request);

}  // namespace quor
