/*
 * Serves the appearance choices and the theme and locale packs kept as JSON files under
 * "appearance" in the data directory. The listing handler combines load_prefs with list_packs for
 * both kinds; the others merge a patch into prefs.json, store an uploaded pack or remove one.
 * Storing and removing both go through parse_pack_target, which settles the kind and id before a
 * file path is built. pack_id is applied on upload and again on listing, so a pack is judged by
 * the same rules both times. Stored files that do not fit are skipped, not reported.
 */
#include "core/appearance.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <system_error>

#include "core/body.h"
#include "core/datadir.h"
#include "core/fail.h"
#include "core/jsonfile.h"
#include "core/jsonlimit.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// 2 MiB, for the upload, the stored form and the file read back. The 2 passed to add_max in the
// upload handler states this limit and has to change with it.
constexpr std::size_t kMaxPackBytes = 2097152;
// Counts candidate files before they are read, so a file that is later skipped still takes a
// place.
constexpr std::size_t kMaxListed = 200;
// Bytes, not characters: 21 three-byte UTF-8 characters fit (63), 22 do not (66).
constexpr std::size_t kMaxChoiceBytes = 64;
constexpr std::array<const char*, 4> kChoices = {"mode", "theme", "locale", "editorSize"};

// What differs between the kinds: the subfolder, the required "format" value and the member that
// holds the id.
struct KindInfo {
  const char* folder;
  const char* format;
  const char* id_member;
};

KindInfo info(PackKind kind) {
  return kind == PackKind::theme ? KindInfo{"themes", "quor-theme", "id"}
                                 : KindInfo{"locales", "quor-locale", "code"};
}

fs::path appearance_dir(const fs::path& data_dir) { return data_dir / "appearance"; }

fs::path kind_dir(const fs::path& data_dir, PackKind kind) {
  return appearance_dir(data_dir) / info(kind).folder;
}

bool is_choice(const json& value) {
  // The type test has to come first, since get_ref throws on a value that is not a string.
  return value.is_string() && value.get_ref<const std::string&>().size() <= kMaxChoiceBytes;
}

std::optional<std::string> read_limited(const fs::path& path, uintmax_t max_bytes) {
  return read_file_bytes(path, static_cast<std::size_t>(max_bytes));
}

// The kind of the route, or the finished 400 reply for a bad :kind or :id.
std::variant<PackKind, Reply> parse_pack_target(const Request& request) {
  const std::string* kind_text = request.path_param("kind");
  const std::string* id = request.path_param("id");
  PackKind kind;
  if (kind_text && *kind_text == "theme") {
    kind = PackKind::theme;
  } else if (kind_text && *kind_text == "locale") {
    kind = PackKind::locale;
  } else {
    return respond_error(add_param(new_fail("request.missingParam", "缺少 kind"), "names", "kind"),
                         400);
  }
  // Success proves that the id parameter exists, which lets the handlers dereference it again
  // without a test.
  if (!id || !valid_pack_id(*id)) {
    return respond_error(new_fail("appearance.badId", "包的标识不合法"), 400);
  }
  return kind;
}

// The patch of PUT /api/appearance/prefs, or the plain-text rejection of its body.
std::variant<json, Reply> read_prefs_patch(const Request& request) {
  if (!has_json_content_type(request)) return content_type_rejection();
  // An array is refused as soon as it begins, before its content is looked at.
  size_t start = request.body.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && request.body[start] == '[') {
    size_t line_start = request.body.rfind('\n', start);
    size_t column = line_start == std::string::npos ? start + 1 : start - line_start;
    size_t line = 1 + std::count(request.body.begin(), request.body.begin() + start, '\n');
    return body_rejection(BodyError{true, "invalid type: sequence, expected a map at line " +
                                              std::to_string(line) + " column " +
                                              std::to_string(column)});
  }
  // Only the choices are kept: null, or a string (which must then be a valid one); every other
  // value, and the value of any other member, is only checked for being well-formed JSON. As in
  // any JSON object read as a map, a member named again replaces the earlier one. Bytes after
  // the object are not looked at, as for every body.
  json patch = json::object();
  JsonReader reader(request.body);
  bool read = reader.read_map(
      [&](JsonReader& r, const std::string& key) {
        bool choice = std::find_if(kChoices.begin(), kChoices.end(), [&](const char* name) {
                        return key == name;
                      }) != kChoices.end();
        if (choice && r.next_is_null()) {
          // Null is kept in the patch because it means removal, unlike an absent member, which
          // changes nothing.
          patch[key] = nullptr;
          return r.take_null();
        }
        if (choice && r.next_is_string()) {
          std::string value;
          if (!r.read_string(value)) return false;
          patch[key] = std::move(value);
          return true;
        }
        // Drops a value taken earlier under the same name: {"mode": "dark", "mode": 5} leaves
        // "mode" out of the patch, so the stored choice stays.
        if (choice) patch.erase(key);
        return r.skip();
      },
      JsonReader::Repeats::allowed);
  if (!read) return body_rejection(reader.error());
  return patch;
}

Fail system_fail(std::string_view code, std::string_view phrase, const std::error_code& ec) {
  return add_detail(new_fail(code, std::string(phrase) + ec.message()), ec);
}

}  // namespace

// Gives an empty object when the file cannot be read, parsed or is not an object. Only valid
// choices are copied over, so other members of prefs.json disappear at the next save.
json load_prefs(const fs::path& data_dir) {
  json prefs = json::object();
  std::optional<std::string> bytes =
      read_limited(appearance_dir(data_dir) / "prefs.json", kStateFileLimit);
  if (!bytes) return prefs;
  std::optional<json> stored = parse_json_bounded(*bytes);
  if (!stored || !stored->is_object()) return prefs;
  for (const char* name : kChoices) {
    auto it = stored->find(name);
    if (it != stored->end() && is_choice(*it)) prefs[name] = *it;
  }
  return prefs;
}

// The id becomes a file name. It starts with an ASCII letter or digit and holds no path separator,
// so joining it to a folder stays inside that folder.
bool valid_pack_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  // Single dots are allowed, two in a row are not: "a.b" passes, "a..b" is refused.
  return id.find("..") == std::string_view::npos;
}

std::variant<std::string, PackIdRefusal> pack_id(const json& pack, PackKind kind) {
  if (!pack.is_object()) return PackIdRefusal{"appearance.notPack"};
  KindInfo k = info(kind);
  auto format = pack.find("format");
  // The format is tested before the id, so a locale pack sent as a theme is reported as the wrong
  // format. A "format" that is not a string compares unequal and ends here too.
  if (format == pack.end() || *format != k.format) return PackIdRefusal{"appearance.wrongFormat"};
  auto member = pack.find(k.id_member);
  // A missing or non-string id becomes the empty string, which valid_pack_id refuses.
  std::string id =
      member != pack.end() && member->is_string() ? member->get<std::string>() : std::string();
  if (!valid_pack_id(id)) return PackIdRefusal{"appearance.badId"};
  return id;
}

std::vector<json> list_packs(const fs::path& data_dir, PackKind kind) {
  std::vector<fs::path> files;
  std::error_code ec;
  // A folder that cannot be opened, such as one not created yet, sets ec and gives an empty list.
  // An error while advancing ends the loop but keeps the files found so far.
  fs::directory_iterator it(kind_dir(data_dir, kind), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() == ".json" && path.stem() != "") files.push_back(path);
  }
  // Directory order is unspecified; sorting by name makes both the reply and the cut at kMaxListed
  // repeatable.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.native() < b.native();
  });
  if (files.size() > kMaxListed) files.resize(kMaxListed);

  std::vector<json> packs;
  for (const fs::path& path : files) {
    std::string stem = path.stem().native();
    if (!is_valid_utf8(stem)) continue;
    std::optional<std::string> bytes = read_limited(path, kMaxPackBytes);
    if (!bytes) continue;
    std::optional<json> pack = parse_json_bounded(*bytes);
    if (!pack) continue;
    auto id = pack_id(*pack, kind);
    // dark.json is listed only if it declares the id "dark". This ties each listed id to the file
    // that the delete route removes, and keeps an id from appearing twice.
    if (!std::holds_alternative<std::string>(id) || std::get<std::string>(id) != stem) continue;
    packs.push_back(std::move(*pack));
  }
  return packs;
}

Reply handle_appearance(AppState&, Request&) {
  const fs::path data_dir = quor::data_dir();
  json body = json::object();
  // A path may hold bytes that are not UTF-8, while JSON text has to be UTF-8.
  body["dir"] = lossy_utf8(appearance_dir(data_dir).native());
  body["prefs"] = load_prefs(data_dir);
  body["themes"] = list_packs(data_dir, PackKind::theme);
  body["locales"] = list_packs(data_dir, PackKind::locale);
  return json_reply(200, dump_json(body));
}

Reply handle_appearance_prefs(AppState&, Request& request) {
  auto read = read_prefs_patch(request);
  if (Reply* refused = std::get_if<Reply>(&read)) return std::move(*refused);
  const json& patch = std::get<json>(read);
  const fs::path data_dir = quor::data_dir();
  json prefs = load_prefs(data_dir);
  // Absent keeps, null removes, a string replaces; one over 64 bytes is passed over and the stored
  // value stays. Stored mode "dark" and theme "x" with the patch {"theme": null, "locale": "en"}
  // leave mode "dark" and locale "en".
  for (const char* name : kChoices) {
    auto it = patch.find(name);
    if (it == patch.end()) continue;
    if (it->is_null()) {
      prefs.erase(name);
    } else if (is_choice(*it)) {
      prefs[name] = *it;
    }
  }
  fs::path dir = appearance_dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Written only once the folder exists, so ec holds the first failure of the two steps.
  if (!ec) ec = write_json_atomic(dir / "prefs.json", prefs);
  if (ec) return respond_error(system_fail("settings.saveFailed", "设置保存失败：", ec), 500);
  return json_reply(200, dump_json(prefs));
}

Reply handle_appearance_pack_put(AppState&, Request& request) {
  const fs::path data_dir = quor::data_dir();
  auto target = parse_pack_target(request);
  if (Reply* refused = std::get_if<Reply>(&target)) return std::move(*refused);
  PackKind kind = std::get<PackKind>(target);
  const std::string& id = *request.path_param("id");

  auto too_large = [] {
    return respond_error(add_max(new_fail("appearance.tooLarge", "文件太大"), 2), 413);
  };
  // Tested before parsing, so an oversized body costs no parse. Exactly 2097152 bytes still pass.
  if (request.body.size() > kMaxPackBytes) return too_large();
  // Nested too deep to be listed again, it counts as no JSON at all.
  std::optional<json> pack = parse_json_bounded(request.body);
  if (!pack) return respond_error(new_fail("appearance.notPack", "不是外观或语言包"), 400);
  auto declared = pack_id(*pack, kind);
  if (const PackIdRefusal* refusal = std::get_if<PackIdRefusal>(&declared)) {
    return respond_error(new_fail(refusal->code, "不是外观或语言包"), 400);
  }
  // The file is named after the route's id, and the listing skips a file whose name differs from
  // the id it declares.
  if (std::get<std::string>(declared) != id) {
    return respond_error(new_fail("appearance.badId", "包的标识不合法"), 400);
  }

  // The stored form is indented, so it can be far longer than the upload; a pack whose stored
  // form the listing would skip as too large is refused rather than saved out of sight.
  std::string stored = dump_json(*pack, 2);
  if (stored.size() > kMaxPackBytes) return too_large();

  fs::path dir = kind_dir(data_dir, kind);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) ec = write_bytes_atomic(dir / (id + ".json"), stored);
  if (ec) return respond_error(system_fail("appearance.saveFailed", "保存失败：", ec), 500);
  return json_reply(200, dump_json(json{{"id", id}}));
}

Reply handle_appearance_pack_delete(AppState&, Request& request) {
  const fs::path data_dir = quor::data_dir();
  auto target = parse_pack_target(request);
  if (Reply* refused = std::get_if<Reply>(&target)) return std::move(*refused);
  PackKind kind = std::get<PackKind>(target);
  const std::string& id = *request.path_param("id");

  // A folder that cannot be written refuses even the removal of a name it does not hold
  // (EROFS comes before ENOENT), yet nothing there means nothing to remove.
  fs::path file = kind_dir(data_dir, kind) / (id + ".json");
  std::error_code ec;
  // A missing file is no error for remove: it returns false with ec clear, and the reply is 200
  // with "removed" false.
  bool removed = fs::remove(file, ec);
  std::error_code look;
  // The second error code keeps the original failure in ec for the reply. symlink_status does not
  // follow links, so a dangling link still counts as present and its failure is reported.
  if (ec && fs::symlink_status(file, look).type() == fs::file_type::not_found) {
    removed = false;
    ec.clear();
  }
  if (ec) return respond_error(system_fail("appearance.saveFailed", "删除失败：", ec), 500);
  return json_reply(200, dump_json(json{{"removed", removed}}));
}

}  // namespace quor
