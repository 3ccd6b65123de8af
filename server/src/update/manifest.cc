/*
 * Turns the body of an update manifest into a checked version, notes, date, package URL and
 * signature for one platform, and tells whether that version is newer than the running one.
 * parse_manifest does the main work: it bounds and parses the text, walks it a second time for
 * repeated names, checks the shared members, then takes URL and signature from the first matching
 * platform entry or, without `platforms`, from the top level. Bad input comes back as a Fail with
 * an error kind. offers_release and release_of then work on the finished manifest.
 */
#include "update/manifest.h"

#include <sys/utsname.h>

#include <set>
#include <utility>

#include <curl/curl.h>

#include "core/jsonlimit.h"
#include "core/paths.h"
#include "update/errors.h"
#include "update/version.h"

namespace quor {

namespace {

using json = nlohmann::json;

Fail bad_json(std::string text) { return update_fail(UpdateErrorKind::json, std::move(text)); }

// Finds a member name given twice in one object ("version" and "name" counting as one).
class DuplicateFinder : public nlohmann::json_sax<json> {
 public:
  // The first repeated name as it was written, so the message can show `name` although it was
  // compared as `version`.
  std::optional<std::string> duplicate;

  // Values carry no member names, so these callbacks only return true, which lets the parse go on.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    std::string k = name;
    // Depth one is the outermost object. Deeper down, "name" stays an ordinary member and may
    // stand beside "version".
    if (keys_.size() == 1 && k == "name") k = "version";
    if (!keys_.back().insert(k).second && !duplicate) duplicate = name;
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    // An array takes a level too, with a set that stays empty, so an object inside it is never at
    // depth one.
    keys_.emplace_back();
    return true;
  }
  bool end_array() override {
    keys_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // One set of seen names for each open object or array, innermost last; equal names in sibling or
  // nested objects therefore do not clash.
  std::vector<std::set<std::string>> keys_;
};

// The optional string member `name`: none when absent or null; a Fail when of another type.
Result<std::optional<std::string>> optional_string(const json& object, const char* name) {
  auto it = object.find(name);
  // The result has two layers: callers test `!r` for a wrong type and then `!*r` for an absent
  // member.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return bad_json("invalid type for field `" + std::string(name) + "`, expected a string");
  }
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> checked_url(const std::optional<std::string>& url, const char* field) {
  if (!url) return bad_json("the `" + std::string(field) + "` field was not set on the updater response");
  std::string error;
  if (!is_absolute_url(*url, &error)) return bad_json("invalid package URL: " + error);
  // An absolute URL with another scheme, such as http, passes the check above and is refused here.
  if (update_url_scheme(*url) != "https") {
    return bad_json("the package URL must use https: " + *url);
  }
  return *url;
}

}  // namespace

std::string machine_arch() {
  struct utsname u{};
  if (uname(&u) != 0) return "unknown";
  return u.machine;
}

std::vector<std::string> platform_keys() {
  std::string base = "linux-" + machine_arch();
  return {base + "-app", base};
}

std::string fill_placeholders(std::string_view url) {
  const std::pair<std::string, std::string> names[] = {
      {"current_version", std::string(kAppVersion)},
      {"target", "linux"},
      {"arch", machine_arch()},
      {"bundle_type", "app"}};
  std::string out(url);
  for (const auto& [name, value] : names) {
    // The encoded form is matched with upper-case hex digits only; "%7b%7b" is left as it is.
    for (const std::string& pattern : {"{{" + name + "}}", "%7B%7B" + name + "%7D%7D"}) {
      size_t at = 0;
      while ((at = out.find(pattern, at)) != std::string::npos) {
        out.replace(at, pattern.size(), value);
        // Continues behind the inserted value, so the loop ends even if a value contained its own
        // pattern.
        at += value.size();
      }
    }
  }
  return out;
}

bool is_absolute_url(std::string_view url, std::string* error) {
  CURLU* handle = curl_url();
  if (!handle) {
    if (error) *error = "out of memory";
    return false;
  }
  std::string text(url);
  // c_str() would end at an embedded NUL and libcurl would judge only the text before it. With
  // flags 0 libcurl guesses no scheme, so "host/file" is refused.
  CURLUcode rc = text.find('\0') != std::string::npos
                     ? CURLUE_MALFORMED_INPUT
                     : curl_url_set(handle, CURLUPART_URL, text.c_str(), 0);
  curl_url_cleanup(handle);
  if (rc != CURLUE_OK) {
    if (error) *error = curl_url_strerror(rc);
    return false;
  }
  return true;
}

std::string update_url_scheme(std::string_view url) {
  CURLU* handle = curl_url();
  if (!handle) return {};
  std::string text(url), scheme;
  char* part = nullptr;
  if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK &&
      curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    // The string from curl_url_get belongs to the caller, so it is copied first and then released
    // with curl_free.
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return scheme;
}

Result<UpdateManifest> parse_manifest(std::string_view body, const std::vector<std::string>& keys) {
  // The size is tested before any parsing, so an oversized body costs no parse.
  if (body.size() > kMaxManifestBytes) {
    return bad_json("the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
  }
  std::optional<json> parsed = parse_json_bounded(body);
  if (!parsed) return update_fail(UpdateErrorKind::http, "error decoding response body");
  const json& doc = *parsed;
  if (!doc.is_object()) return bad_json("invalid type: the manifest must be a JSON object");
  DuplicateFinder finder;
  // The parsed document holds just one value per name, so repeats can be seen only by walking the
  // text again.
  json::sax_parse(body, &finder);
  if (finder.duplicate) return bad_json("duplicate field `" + *finder.duplicate + "`");

  UpdateManifest m;
  auto version = optional_string(doc, "version");
  if (!version) return version.fail();
  // Only a missing "version" gets to use "name" in practice: {"version": null, "name": "1.0.0"}
  // has already failed above as a duplicate.
  if (!*version) {
    version = optional_string(doc, "name");
    if (!version) return version.fail();
  }
  if (!*version) return bad_json("missing field `version`");
  m.version = std::string(strip_leading_v(**version));
  std::string why;
  if (!parse_semver(m.version, &why)) return update_fail(UpdateErrorKind::version, why);

  auto notes = optional_string(doc, "notes");
  if (!notes) return notes.fail();
  m.notes = *notes;
  auto date = optional_string(doc, "pub_date");
  if (!date) return date.fail();
  if (*date && !is_rfc3339(**date)) {
    return bad_json("invalid `pub_date`, expected an RFC 3339 date-time: " + **date);
  }
  m.pub_date = *date;

  auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return bad_json("invalid type for field `platforms`, expected an object");
    // All entries must be well formed, including those of other platforms; one bad entry rejects
    // the manifest. The lookups further down rely on this, because operator[] on a const object
    // requires the member to exist.
    for (const auto& [key, entry] : platforms->items()) {
      if (!entry.is_object()) return bad_json("invalid platform entry `" + key + "`");
      auto u = optional_string(entry, "url");
      auto s = optional_string(entry, "signature");
      if (!u) return u.fail();
      if (!s) return s.fail();
      if (!*u) return bad_json("missing field `url` in platform `" + key + "`");
      if (!*s) return bad_json("missing field `signature` in platform `" + key + "`");
    }
    // The first key present decides. If its URL is refused, the whole call fails and the next key
    // is not tried.
    for (const std::string& key : keys) {
      auto it = platforms->find(key);
      if (it == platforms->end()) continue;
      auto url = checked_url((*it)["url"].get<std::string>(), "url");
      if (!url) return url.fail();
      m.url = *url;
      m.signature = (*it)["signature"].get<std::string>();
      return m;
    }
    std::string list;
    for (const std::string& key : keys) list += (list.empty() ? "" : ", ") + key;
    return update_fail(UpdateErrorKind::platform_missing,
                       "None of the fallback platforms `[" + list +
                           "]` were found in the response `platforms` object");
  }
  // Reached only when `platforms` is absent or null. An empty `platforms` object fails above even
  // if a top-level "url" exists.
  auto url = optional_string(doc, "url");
  if (!url) return url.fail();
  auto signature = optional_string(doc, "signature");
  if (!signature) return signature.fail();
  auto checked = checked_url(*url, "url");
  if (!checked) return checked.fail();
  if (!*signature) return bad_json("the `signature` field was not set on the updater response");
  m.url = *checked;
  m.signature = **signature;
  return m;
}

bool offers_release(const UpdateManifest& manifest, std::string_view running) {
  auto offered = parse_semver(manifest.version);
  auto current = parse_semver(running);
  // A version that does not parse on either side means no offer, and so does an equal one: 1.2.0
  // against a running 1.2.0 gives false.
  return offered && current && compare_semver(*offered, *current) > 0;
}

Release release_of(const UpdateManifest& manifest) {
  Release r;
  r.version = manifest.version;
  // The blank test works on trimmed text, but the notes are passed on untrimmed.
  if (manifest.notes && !trim_white_space(*manifest.notes).empty()) r.notes = manifest.notes;
  r.date = manifest.pub_date;
  return r;
}

}  // namespace quor
