/*
 * Stores, finds and deletes API keys in the Secret Service or in secrets.json, and answers the
 * route that changes one. The configuration records which store holds the key of a service;
 * read_api_key follows that record, with a cache in front of it. The route writes the new copy,
 * saves the configuration that names it, and then updates the cache and removes the old copy, so a
 * failed save does not leave the configuration naming a store the key has left. Changes of
 * secrets.json run under g_secrets_mutex, while the configuration and the cache have their own
 * mutexes in AppState.
 */
#include "ai/keys.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "ai/config.h"
#include "core/app_state.h"
#include "core/bodies.h"
#include "core/datadir.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/storeread.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Every change of secrets.json (read, change, replace) happens under this lock, so two
// simultaneous changes never lose each other's key.
std::mutex g_secrets_mutex;

// DONT_MATCH_NAME makes lookups go by the attributes "service" and "account" and ignore the schema
// name. The null entry ends the attribute list. Items already stored are found by these attribute
// names, so renaming one would orphan them.
const SecretSchema kKeySchema = {
    "org.quor.ApiKey",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Takes ownership of `error` and frees it, so the caller must not use it afterwards; null gives
// "unknown error".
std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

fs::path secrets_path() { return data_dir() / "secrets.json"; }

void log_line(const std::string& line) { std::cerr << line << std::flush; }

// An address in the environment is taken at its word, without connecting. Otherwise the socket
// file must exist; asking GIO for the bus with neither present could make it try to launch one.
bool bus_reachable() {
  const char* address = ::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat info;
  std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Calls a method of the bus daemon with a bounded wait; null on any failure.
GVariant* bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* type) {
  GError* error = nullptr;
  // The 500 is a timeout in milliseconds; keychain_available makes at most two of these calls,
  // which bounds their wait to about a second. A floating `args` is consumed by the call, so
  // nobody unrefs it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  if (!reply) g_clear_error(&error);
  return reply;
}

}  // namespace

bool keychain_available() {
  if (!bus_reachable()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The shared connection must never end the service when the bus goes away.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool found = false;
  if (GVariant* owned = bus_call(bus, "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                 "(b)")) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    found = has;
    g_variant_unref(owned);
  }
  // A service that is not running yet may still be started on demand, so the names the bus can
  // activate count as well. The second call is skipped when an owner was found.
  if (!found) {
    if (GVariant* names = bus_call(bus, "ListActivatableNames", nullptr, "(as)")) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(names, "(as)", &iter);
      // "&s" borrows each name from `names`, so nothing is freed per round and `names` must
      // outlive the iterator.
      while (g_variant_iter_loop(iter, "&s", &name))
        if (g_strcmp0(name, "org.freedesktop.secrets") == 0) found = true;
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
  }
  g_object_unref(bus);
  return found;
}

std::string keychain_service_name() {
  // The mere presence of QUOR_HOME decides, even with an empty value; the text comes from
  // data_dir. The result is part of the lookup, so keys stored under one name are not found under
  // another.
  if (::getenv("QUOR_HOME") != nullptr) return "Quor (" + data_dir().string() + ")";
  return "Quor";
}

std::map<std::string, std::string> load_secrets(bool* bad) {
  if (bad) *bad = false;
  std::map<std::string, std::string> out;
  fs::path path = secrets_path();
  std::error_code ec;
  // A missing file is an ordinary empty store and leaves `bad` false, unlike a file that exists
  // but does not parse.
  if (!fs::exists(fs::symlink_status(path, ec))) return out;
  std::optional<json> value = read_json_file(path);
  bool good = value && value->is_object();
  if (good)
    for (auto it = value->begin(); it != value->end(); ++it) {
      // One value that is not a string spoils the whole file: entries already copied are cleared
      // below, so callers get all keys or none.
      if (!it.value().is_string()) {
        good = false;
        break;
      }
      out[it.key()] = it.value().get<std::string>();
    }
  if (!good) {
    out.clear();
    if (bad) *bad = true;
  }
  return out;
}

// Ids and keys go through dump_json for quoting and escaping. The id "a" with key "k" gives three
// lines: an opening brace, two spaces and "a": "k", and a closing brace.
std::string secrets_text(const std::map<std::string, std::string>& secrets) {
  std::string text = "{\n";
  bool first = true;
  for (const auto& [id, key] : secrets) {
    if (!first) text += ",\n";
    first = false;
    text += "  " + dump_json(json(id)) + ": " + dump_json(json(key));
  }
  text += "\n}";
  return text;
}

std::optional<std::string> save_secrets(const std::map<std::string, std::string>& secrets) {
  fs::path path = secrets_path();
  std::error_code ec;
  bool bad = false;
  // Reads the file again just to learn whether it is malformed, because it has to be moved aside
  // before the unlink or rename below would destroy it.
  load_secrets(&bad);
  set_aside_bad_file(path, bad, 0600);
  if (secrets.empty()) {
    // ENOENT is success, as the file may never have existed or may just have been set aside.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return os_error_text(std::error_code(errno, std::system_category()));
    return std::nullopt;
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error_text(ec);
  fs::path temp = unique_temp_path(path, "tmp");
  // O_EXCL refuses a name that already exists and O_NOFOLLOW a link in its place; the mode keeps
  // the file private from its first moment, before any key is written.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error_text(std::error_code(errno, std::system_category()));
  std::string text = secrets_text(secrets);
  // Takes errno as a value because close and unlink may change it before the text is built.
  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return os_error_text(std::error_code(error, std::system_category()));
  };
  // The umask can strip bits from the mode given to open; this sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  size_t done = 0;
  // write may take just part of the text, so `done` advances by what was accepted. An interrupted
  // call is repeated, and a result of zero becomes EIO instead of looping forever.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // `fail` is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return os_error_text(std::error_code(error, std::system_category()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return os_error_text(std::error_code(error, std::system_category()));
  }
  return std::nullopt;
}

std::optional<std::string> remove_secret(std::string_view id) {
  std::lock_guard<std::mutex> lock(g_secrets_mutex);
  auto secrets = load_secrets();
  // A malformed file reads as empty, so nothing is erased and the file stays untouched.
  if (secrets.erase(std::string(id)) == 0) return std::nullopt;
  return save_secrets(secrets);
}

std::optional<std::string> put_secret(std::string_view id, std::string_view key) {
  std::lock_guard<std::mutex> lock(g_secrets_mutex);
  auto secrets = load_secrets();
  // After a malformed file the map starts empty: the new file holds just this key, and
  // save_secrets keeps the old file aside.
  secrets[std::string(id)] = std::string(key);
  return save_secrets(secrets);
}

Result<std::optional<std::string>> read_api_key(AppState& state, const Service& service) {
  if (service.key == KeyStorage::none) return std::optional<std::string>();
  {
    std::lock_guard<std::mutex> lock(state.key_cache_mutex);
    auto it = state.key_cache.find(service.id);
    if (it != state.key_cache.end()) return std::optional<std::string>(it->second);
  }
  std::optional<std::string> key;
  if (service.key == KeyStorage::file) {
    // Needs no secrets lock: save_secrets replaces the file by a rename, so a reader meets the old
    // or the new text, not a half-written one.
    auto secrets = load_secrets();
    auto it = secrets.find(service.id);
    if (it != secrets.end()) key = it->second;
  } else {
    GError* error = nullptr;
    std::string name = keychain_service_name();
    gchar* found = secret_password_lookup_sync(&kKeySchema, nullptr, &error, "service",
                                               name.c_str(), "account", service.id.c_str(), nullptr);
    // A lookup that finds nothing returns null without an error, so `key` stays empty and the
    // caller can tell a missing key from a failed store.
    if (error)
      return add_detail(new_fail("ai.keychain", "读不出 API Key"), gerror_text(error));
    if (found) {
      key = std::string(found);
      secret_password_free(found);
    }
  }
  // A missing key is not cached, so the next call asks the store again.
  if (key) {
    std::lock_guard<std::mutex> lock(state.key_cache_mutex);
    state.key_cache[service.id] = *key;
  }
  return key;
}

Result<KeyStorage> store_api_key(std::string_view key, std::string_view id, KeyStorage) {
  if (key.empty()) return KeyStorage::none;
  if (keychain_available()) {
    std::string failure;
    // A line break in the key or id skips the Secret Service and goes to the file, with the reason
    // in the log line.
    if (key.find_first_of("\r\n") != std::string_view::npos ||
        id.find_first_of("\r\n") != std::string_view::npos) {
      failure = "含换行";
    } else {
      std::string name = keychain_service_name();
      std::string id_text(id), key_text(key);
      GError* error = nullptr;
      gboolean stored = secret_password_store_sync(
          &kKeySchema, SECRET_COLLECTION_DEFAULT, name.c_str(), key_text.c_str(), nullptr, &error,
          "service", name.c_str(), "account", id_text.c_str(), nullptr);
      if (stored && !error) return KeyStorage::keychain;
      failure = gerror_text(error);
    }
    log_line("[secret] 钥匙串写入失败，改存文件：" + failure + "\n");
  }
  if (std::optional<std::string> error = put_secret(id, key))
    return add_detail(new_fail("ai.keychain", "API Key 保存失败"), *error);
  return KeyStorage::file;
}

void delete_api_key(std::string_view id, KeyStorage storage) {
  std::optional<std::string> failure;
  if (storage == KeyStorage::keychain) {
    std::string name = keychain_service_name();
    std::string id_text(id);
    GError* error = nullptr;
    // The boolean result is ignored because it is also false when no item matched; `error` alone
    // marks a failure.
    secret_password_clear_sync(&kKeySchema, nullptr, &error, "service", name.c_str(), "account",
                               id_text.c_str(), nullptr);
    if (error) failure = gerror_text(error);
  } else if (storage == KeyStorage::file) {
    failure = remove_secret(id);
  }
  if (failure) log_line("[secret] 删除 " + std::string(id) + " 失败：" + *failure + "\n");
}

Reply handle_ai_service_key(AppState& state, Request& request) {
  auto body = read_body<KeyIn>(request);
  if (!body) return std::move(body.rejection);
  std::string id = request.path_param("id") ? *request.path_param("id") : std::string();
  std::optional<Service> service;
  {
    // Copies the service and lets go of the lock, since storing the key may block. The service can
    // vanish meanwhile, which is why it is looked up again before saving.
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    for (const Service& s : state.ai_config.services)
      if (s.id == id) {
        service = s;
        break;
      }
  }
  if (!service) return respond_error(new_fail("ai.noService", "没有这个服务"), 404);
  std::string key(trim_white_space(body.value->key));
  bool bad = key.size() > 4096;
  for (auto [c, at] : decode_utf8(key)) {
    (void)at;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) bad = true;
  }
  if (bad) return respond_error(new_fail("ai.badKey", "API Key 不合法"), 400);
  KeyStorage previous = service->key;
  std::optional<Result<KeyStorage>> stored;
  try {
    stored.emplace(store_api_key(key, id, previous));
  } catch (...) {
    return respond_error(internal_fail(), 500);
  }
  if (!*stored) return respond_error(stored->fail(), 500);
  KeyStorage next = stored->value();
  // The old copy goes only once ai.json names the new storage; a new copy that nothing would
  // look for (the service vanished, or the save failed) goes at once.
  bool vanished = false;
  {
    std::lock_guard<std::mutex> lock(state.ai_config_mutex);
    // The change is made on a copy and moved into the state after the save, so a failed save
    // leaves the state as it was.
    Config copy = state.ai_config;
    Service* target = nullptr;
    for (Service& s : copy.services)
      if (s.id == id) {
        target = &s;
        break;
      }
    if (!target) {
      vanished = true;
    } else {
      target->key = next;
      if (Status saved = save_ai_config(state.ai_path, copy); !saved) {
        // With the storage unchanged the new key has replaced the old one in place, and deleting
        // it would leave the service without a key.
        if (next != previous) delete_api_key(id, next);
        return respond_error(saved.fail(), 500);
      }
      state.ai_config = std::move(copy);
    }
  }
  if (vanished) {
    delete_api_key(id, next);
    return json_reply(200, dump_json(ai_view(state)));
  }
  {
    std::lock_guard<std::mutex> lock(state.key_cache_mutex);
    if (key.empty())
      state.key_cache.erase(id);
    else
      state.key_cache[id] = key;
  }
  // Also how clearing works: an empty key gives `next` none, so a key held in the keychain is
  // deleted here.
  if (previous != KeyStorage::none && previous != next) delete_api_key(id, previous);
  // Clears an entry that may linger in secrets.json although the configuration did not name the
  // file; when it did, the line above has removed it.
  if (next == KeyStorage::keychain && previous != KeyStorage::file) remove_secret(id);
  return json_reply(200, dump_json(ai_view(state)));
}

}  // namespace quor
