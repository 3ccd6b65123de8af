/*
 * Holds the catalogue of TeX engines and works out which of them are present. For the managed TeX
 * Live, locate_builtin_tex derives all folders from the tool environment, and the manifest in the
 * engine folder, checked against the release year and the binaries on disk, tells whether an extra
 * engine is installed. Without a located TeX Live, programs are looked up on the search path
 * instead. list_engines joins these results with download sizes and container names, and
 * handle_engines sends them as JSON.
 */
#include "tex/engines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "core/fail.h"
#include "core/fs_util.h"
#include "core/jsonfile.h"
#include "core/paths.h"
#include "core/toolenv.h"
#include "tex/detect.h"
#include "texlive/root.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Manifests are small; anything near this is not one.
constexpr size_t kManifestLimit = size_t{16} << 20;

}  // namespace

EngineError engine_error(std::string code, std::string message) {
  return EngineError{std::move(code), std::move(message), {}};
}

EngineError with_param(EngineError error, std::string name, std::string value) {
  error.params.emplace_back(std::move(name), std::move(value));
  return error;
}

EngineError with_param(EngineError error, std::string name, uint64_t value) {
  return with_param(std::move(error), std::move(name), std::to_string(value));
}

// The order here is the order of the listing. An id also names the manifest file, so changing one
// makes existing installs look absent. Built-in entries list no binaries or runtime packages and
// so yield no containers.
const std::array<EngineSpec, 4> ENGINE_CATALOGUE = {
    EngineSpec{.id = "xetex",
               .name = "XeTeX",
               .programs = {"xelatex"},
               .builtin = true},
    EngineSpec{.id = "pdftex",
               .name = "pdfTeX",
               .programs = {"pdflatex"},
               .builtin = true},
    EngineSpec{.id = "luahbtex",
               .name = "LuaHBTeX",
               .programs = {"lualatex"},
               .binaries = {{"luahbtex", {"luahbtex"}}},
               .links = {{"lualatex", "luahbtex"}},
               .runtime = {"luahbtex", "luatex", "luaotfload"},
               .formats = {{"lualatex", "luahbtex"}},
               .bytes_darwin = 5312480,
               .bytes_other = 3433148,
               .bytes_aarch64_linux = 3308224},
    EngineSpec{.id = "ptex",
               .name = "pTeX / upTeX",
               .programs = {"platex", "uplatex"},
               .binaries = {{"uptex", {"euptex"}}},
               .links = {{"platex", "euptex"}, {"uplatex", "euptex"}},
               .runtime = {"ptex", "uptex", "ptex-base", "uptex-base", "ptex-fonts",
                           "uptex-fonts", "platex", "uplatex", "ptex-fontmaps", "adobemapping"},
               .formats = {{"platex", "euptex"}, {"uplatex", "euptex"}},
               .kanji_maps = {"ptex-@jaEmbed@@jaVariant@.map", "uptex-@jaEmbed@@jaVariant@.map"},
               .bytes_darwin = 5216056,
               .bytes_other = 3898956,
               .bytes_aarch64_linux = 3790144},
};

// Matches the exact id. The pointer leads into the constant catalogue, so callers may keep it
// without owning it.
const EngineSpec* find_engine_spec(std::string_view id) {
  for (const EngineSpec& entry : ENGINE_CATALOGUE) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

// Several programs can lead to one entry: "platex" and "uplatex" both give the ptex entry.
const EngineSpec* engine_spec_for_program(std::string_view program) {
  for (const EngineSpec& entry : ENGINE_CATALOGUE) {
    for (const std::string& p : entry.programs) {
      if (p == program) return &entry;
    }
  }
  return nullptr;
}

uint64_t engine_download_bytes(const EngineSpec& entry, std::string_view platform) {
  // Tested as a substring, so "universal-darwin" matches; x86_64-linux falls through to
  // bytes_other.
  if (platform.find("darwin") != std::string_view::npos) return entry.bytes_darwin;
  if (platform == "aarch64-linux") return entry.bytes_aarch64_linux;
  return entry.bytes_other;
}

// Only binaries carry the platform in their name. For luahbtex on x86_64-linux the result is
// luahbtex.x86_64-linux.tar.xz, then luahbtex.tar.xz, luatex.tar.xz and luaotfload.tar.xz.
std::vector<std::string> engine_containers(const EngineSpec& entry, std::string_view platform) {
  std::vector<std::string> names;
  for (const EngineBinary& binary : entry.binaries) {
    names.push_back(binary.package + "." + std::string(platform) + ".tar.xz");
  }
  for (const std::string& package : entry.runtime) names.push_back(package + ".tar.xz");
  return names;
}

// Returns either a complete BuiltinTex or the text of the first thing that was missing. With tlmgr
// in /opt/tl/bin/x86_64-linux and TEXMFHOME=/data/2025/texmf, the platform is x86_64-linux, the
// root /opt/tl and the engine folder /data/2025/engine.
std::variant<BuiltinTex, std::string> locate_builtin_tex() {
  BuiltinTex b;
  std::optional<std::string> search = tool_search_path();
  std::optional<fs::path> tlmgr = search ? find_in_path(*search, "tlmgr") : std::nullopt;
  if (!tlmgr) return std::string("找不到 tlmgr");
  b.tlmgr = *tlmgr;
  std::error_code ec;
  // Resolves the folder, not tlmgr itself: if tlmgr is a link to a script elsewhere, the platform
  // still comes from the folder that holds the link.
  fs::path bin = fs::canonical(tlmgr->parent_path(), ec);
  if (ec || tlmgr->parent_path().empty()) return std::string("找不到 TeX Live 的 bin 目录");
  if (!bin.has_filename()) return std::string("找不到 TeX Live 的平台目录");
  b.platform = lossy_utf8(bin.filename().native());
  fs::path bin_parent = bin.parent_path();
  // The root lies two levels above the platform folder. For "/bin" the parent is "/", which is its
  // own parent, so there is no such level.
  if (bin_parent == bin || bin_parent.parent_path() == bin_parent) {
    return std::string("找不到 TeX Live 的根目录");
  }
  b.root = bin_parent.parent_path();
  std::optional<std::string> home = tool_env_var("TEXMFHOME");
  if (!home) return std::string("没有设置 TEXMFHOME");
  std::optional<std::string> var = tool_env_var("TEXMFVAR");
  if (!var) return std::string("没有设置 TEXMFVAR");
  b.texmf_home = *home;
  b.texmf_var = *var;
  fs::path home_parent = b.texmf_home.parent_path();
  // A bare relative name such as "texmf" has an empty parent, and "/" is its own parent; neither
  // leaves a place for the engine folder.
  if (home->empty() || home_parent.empty() || home_parent == b.texmf_home) {
    return std::string("TEXMFHOME 没有上级目录");
  }
  b.engine_dir = home_parent / "engine";
  std::optional<uint32_t> year = read_release_year(b.root);
  if (!year) return std::string("读不出内置 TeX Live 的年份");
  b.year = *year;
  return b;
}

// Makes the engine folder mirror the built-in root: a real bin folder of its own, and a link for
// each other top-level entry. It stops at the first error, which may leave part of the links in
// place; a repeated call starts over by removing them.
std::error_code link_engine_root(const BuiltinTex& builtin) {
  std::error_code ec;
  fs::create_directories(builtin.bin_dir(), ec);
  if (ec) return ec;
  // Old links go first, so a built-in root that moved gets fresh ones.
  {
    fs::directory_iterator it(builtin.engine_dir, ec);
    if (ec) return ec;
    // Collected first and removed afterwards, because it is unspecified whether a running
    // directory iterator notices entries deleted under it.
    std::vector<fs::path> links;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // Looks at the entry itself without following it, so links whose target is gone are
      // collected too.
      if (it->is_symlink(type_ec) && !type_ec) links.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop simply stops and
    // the error has to be picked up here.
    if (ec) return ec;
    for (const fs::path& link : links) {
      fs::remove(link, ec);
      if (ec) return ec;
    }
  }
  fs::directory_iterator it(builtin.root, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    fs::path name = it->path().filename();
    // The engine folder has its own bin for the extra binaries; a link would lead into the
    // built-in tree.
    if (name == "bin") continue;
    fs::path link = builtin.engine_dir / name;
    std::error_code exists_ec;
    // Real entries of the engine folder, such as the import folder, win over a root entry of the
    // same name.
    if (fs::exists(link, exists_ec)) continue;
    fs::create_symlink(builtin.root / name, link, ec);
    if (ec) return ec;
  }
  // Carries the error of a failed increment, which ends the loop above as if the listing were
  // complete.
  return ec;
}

namespace {

fs::path manifest_path(const fs::path& engine_dir, std::string_view id) {
  return engine_dir / (std::string(id) + ".json");
}

// Appends as it goes, so `out` may be partly filled when this returns false; the manifest reader
// then drops the whole result.
bool read_strings(const nlohmann::json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  for (const nlohmann::json& item : value) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool read_paths(const nlohmann::json& value, std::vector<fs::path>& out) {
  std::vector<std::string> texts;
  if (!read_strings(value, texts)) return false;
  out.assign(texts.begin(), texts.end());
  return true;
}

// Writes `bytes` to `path`, creating or truncating the file.
std::error_code write_file_bytes(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code ec = write_all_bytes(fd, bytes);
  // Closing can report a write failure that came late, but it must not replace an earlier error.
  if (::close(fd) != 0 && !ec) ec = last_error();
  return ec;
}

nlohmann::ordered_json path_array(const std::vector<fs::path>& paths) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const fs::path& p : paths) array.push_back(p.string());
  return array;
}

}  // namespace

// All failures look alike to the caller: absent, too large, malformed or of the wrong shape each
// give no manifest. "kanji" may be missing and then keeps its default, while the six keys in the
// loop are required.
std::optional<Manifest> read_engine_manifest(const fs::path& engine_dir, std::string_view id) {
  std::optional<std::string> text = read_file_bytes(manifest_path(engine_dir, id), kManifestLimit);
  if (!text) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value.
  nlohmann::json value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  for (const char* key : {"year", "bins", "runfiles", "formats", "bytes", "base"}) {
    if (!value.contains(key)) return std::nullopt;
  }
  Manifest m;
  const nlohmann::json& year = value["year"];
  // The range is checked before narrowing, since 4294967296 would otherwise become year 0.
  // Negative numbers and fractions are not unsigned and fail as well.
  if (!year.is_number_unsigned() || year.get<uint64_t>() > UINT32_MAX) return std::nullopt;
  m.year = static_cast<uint32_t>(year.get<uint64_t>());
  if (!read_strings(value["bins"], m.bins)) return std::nullopt;
  if (!read_paths(value["runfiles"], m.runfiles)) return std::nullopt;
  if (!read_paths(value["formats"], m.formats)) return std::nullopt;
  if (!value["bytes"].is_number_unsigned()) return std::nullopt;
  m.bytes = value["bytes"].get<uint64_t>();
  if (!value["base"].is_string()) return std::nullopt;
  m.base = value["base"].get<std::string>();
  if (value.contains("kanji")) {
    if (!value["kanji"].is_boolean()) return std::nullopt;
    m.kanji = value["kanji"].get<bool>();
  }
  return m;
}

std::error_code write_engine_manifest(const fs::path& engine_dir, std::string_view id,
                                      const Manifest& manifest) {
  nlohmann::ordered_json value;
  value["year"] = manifest.year;
  value["bins"] = manifest.bins;
  value["runfiles"] = path_array(manifest.runfiles);
  value["formats"] = path_array(manifest.formats);
  value["bytes"] = manifest.bytes;
  value["base"] = manifest.base;
  value["kanji"] = manifest.kanji;
  std::string bytes;
  // Serialised before any file is opened, so a value that cannot be written leaves the old
  // manifest untouched.
  try {
    bytes = dump_json(value, 2);
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  fs::path target = manifest_path(engine_dir, id);
  // In the same folder as the target, so the rename stays on one file system and replaces the old
  // manifest in one step; a reader sees the old or the new one, not half of it.
  fs::path temp = engine_dir / (std::string(id) + ".json.tmp");
  std::error_code ec = write_file_bytes(temp, bytes);
  if (ec) return ec;
  fs::rename(temp, target, ec);
  return ec;
}

// A manifest alone is not enough. One from 2024 under a 2025 TeX Live does not count, nor does one
// whose binary has vanished or cannot be checked.
std::optional<Manifest> installed_engine(const BuiltinTex& builtin, std::string_view id) {
  std::optional<Manifest> manifest = read_engine_manifest(builtin.engine_dir, id);
  if (!manifest || manifest->year != builtin.year) return std::nullopt;
  for (const std::string& name : manifest->bins) {
    std::error_code ec;
    if (!fs::exists(builtin.bin_dir() / name, ec)) return std::nullopt;
  }
  return manifest;
}

namespace {

// Whether every program is found on the own TeX's search path (the tool environment's PATH
// override, else the process PATH).
bool programs_on_path(const std::vector<std::string>& programs) {
  std::optional<std::string> path = current_tool_env()->path;
  if (!path) {
    const char* process = std::getenv("PATH");
    if (!process) return false;
    path = process;
  }
  for (const std::string& program : programs) {
    if (!find_in_path(*path, program)) return false;
  }
  return true;
}

// An import folder that is missing or cannot be opened gives an empty list. Names are sorted
// because directory order is unspecified.
std::vector<std::string> staged_imports(const fs::path& engine_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(engine_dir / "import", ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(lossy_utf8(it->path().filename().native()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// The meaning of `bytes` depends on the state: the manifest's figure for an installed extra
// engine, the download size for one that is not, and 0 for built-in engines or when presence is
// judged by the search path.
EngineList list_engines(bool managed) {
  std::optional<BuiltinTex> builtin;
  if (managed) {
    auto located = locate_builtin_tex();
    if (auto* b = std::get_if<BuiltinTex>(&located)) builtin = std::move(*b);
  }
  EngineList list;
  list.managed = managed;
  for (const EngineSpec& entry : ENGINE_CATALOGUE) {
    EngineInfo info{entry.id, entry.name, entry.programs, entry.builtin, false, 0, {}};
    // Holds even if the built-in TeX Live could not be located; extra engines then fall to the
    // search path test.
    if (managed && entry.builtin) {
      info.installed = true;
    } else if (builtin) {
      if (std::optional<Manifest> manifest = installed_engine(*builtin, entry.id)) {
        info.installed = true;
        info.bytes = manifest->bytes;
      } else {
        info.bytes = engine_download_bytes(entry, builtin->platform);
      }
    } else {
      info.installed = programs_on_path(entry.programs);
    }
    if (builtin) info.containers = engine_containers(entry, builtin->platform);
    list.engines.push_back(std::move(info));
  }
  if (builtin) {
    list.staged = staged_imports(builtin->engine_dir);
    list.year = builtin->year;
    list.platform = builtin->platform;
  } else {
    list.year = local_texlive_year();
  }
  list.archive = cached_repository();
  return list;
}

// Year, archive and platform are written as null when unknown, so each key is present in every
// reply.
nlohmann::ordered_json engine_list_json(const EngineList& list) {
  using ojson = nlohmann::ordered_json;
  ojson engines = ojson::array();
  for (const EngineInfo& e : list.engines) {
    ojson item;
    item["id"] = e.id;
    item["name"] = e.name;
    item["programs"] = e.programs;
    item["builtin"] = e.builtin;
    item["installed"] = e.installed;
    item["bytes"] = e.bytes;
    item["containers"] = e.containers;
    engines.push_back(std::move(item));
  }
  ojson value;
  value["managed"] = list.managed;
  value["year"] = list.year ? ojson(*list.year) : ojson(nullptr);
  value["archive"] = list.archive ? ojson(*list.archive) : ojson(nullptr);
  value["platform"] = list.platform ? ojson(*list.platform) : ojson(nullptr);
  value["engines"] = std::move(engines);
  value["staged"] = list.staged;
  return value;
}

std::string list_engines_task(bool managed) {
  return dump_json(engine_list_json(list_engines(managed)));
}

Reply handle_engines(AppState&, Request&) {
  bool managed = current_tool_env()->managed;
  try {
    return json_reply(200, list_engines_task(managed));
  } catch (const std::exception&) {
    return respond_error(internal_fail(), 500);
  }
}

}  // namespace quor
