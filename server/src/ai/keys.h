// API keys of the model services: the Secret Service (through libsecret) when one answers on the
// session bus, else the file secrets.json (0600) in the data directory; a cache of keys read; the
// route PUT /api/ai/services/:id/key. Everything here blocks (bus calls, files).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/aiconfig.h"
#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// Whether keys can go to the Secret Service: a session bus is reachable (DBUS_SESSION_BUS_ADDRESS
// or $XDG_RUNTIME_DIR/bus, never an autolaunch) and a service owns, or may be activated as,
// org.freedesktop.secrets. Decided within about a second, without prompting.
bool keychain_available();

// "Quor (<data dir>)" when QUOR_HOME is set, else "Quor": the attribute "service" and the label
// of every stored item, so each data directory has its own keys.
std::string keychain_service_name();

// The key of `service`: none for storage none or when the store has no key; the cache first,
// then the store, and a key found is cached. Fails "ai.keychain" "读不出 API Key" (detail) when
// the Secret Service cannot answer.
Result<std::optional<std::string>> read_api_key(AppState& state, const Service& service);

// Stores `key` (trimmed, validated) for `id`: empty clears nothing here and gives none; otherwise
// the Secret Service when available, falling back to secrets.json (with a "[secret]" line on
// standard error when the Secret Service refused). The copy in `previous` storage is NOT removed:
// the caller does that once ai.json names the new storage. Returns the new storage or the error
// text of a failed file store.
Result<KeyStorage> store_api_key(std::string_view key, std::string_view id, KeyStorage previous);

// Deletes the key of `id` from `storage`; a missing key is success. Failures are written to
// standard error as "[secret] 删除 <id> 失败：<text>" and not reported further.
void delete_api_key(std::string_view id, KeyStorage storage);

// secrets.json: id → key. Missing, unreadable or malformed files read as empty; `bad` (when
// given) tells a file that exists but does not read.
std::map<std::string, std::string> load_secrets(bool* bad = nullptr);
// Replaces secrets.json by `secrets` (deleted when empty) through a unique temporary file created
// O_EXCL|O_NOFOLLOW, set to 0600 with fchmod, synced and renamed. A file that does not read is
// set aside first (".bad-<time>", 0600). Callers hold the secrets lock (see with_secrets).
std::optional<std::string> save_secrets(const std::map<std::string, std::string>& secrets);
// Removes the entry of `id`, writing only when it was there; an error text on failure.
std::optional<std::string> remove_secret(std::string_view id);
// Sets the entry of `id`; an error text on failure.
std::optional<std::string> put_secret(std::string_view id, std::string_view key);
// The pretty text of secrets.json: entries by id in byte order, no final newline.
std::string secrets_text(const std::map<std::string, std::string>& secrets);

Reply handle_ai_service_key(AppState& state, Request& request);

}  // namespace quor
