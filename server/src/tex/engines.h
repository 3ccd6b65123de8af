// The extra engines of the built-in TeX Live: the fixed catalogue of engines, the built-in TeX
// Live as the engine code sees it, the engine folder beside the user tree with its links into
// the built-in root, the manifest of each installed engine and the engine list with its route.
//
// The engine folder ({parent of TEXMFHOME}/engine) holds bin/{platform}/ with the binaries and
// program links of the installed engines, one link per top-level entry of the built-in root
// except bin (so the binaries find the TeX Live tree relative to themselves), import/ with
// staged containers, and {id}.json, the manifest of each installed engine.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The error of every engine operation: a dotted code beginning "engines.", the message and
// ordered params; answered by engines_error_response (status 400, the message also as "detail").
using EngineError = EnginesFail;

EngineError engine_error(std::string code, std::string message);
// Appends one param; a number is written in decimal without separators.
EngineError with_param(EngineError error, std::string name, std::string value);
EngineError with_param(EngineError error, std::string name, uint64_t value);

// A value or the EngineError that prevented it.
template <class T>
using EngineResult = std::variant<T, EngineError>;

// A platform-specific container and the executables taken from it.
struct EngineBinary {
  std::string package;
  std::vector<std::string> names;
};

// A program name made as a link to a binary of the same folder.
struct EngineLink {
  std::string program;
  std::string binary;
};

// A format built with fmtutil-user, and the engine binary it is built for.
struct EngineFormat {
  std::string format;
  std::string binary;
};

// One entry of the engine catalogue; every field is a constant.
struct EngineSpec {
  std::string id;
  std::string name;
  std::vector<std::string> programs;
  std::vector<EngineBinary> binaries;
  std::vector<EngineLink> links;
  std::vector<std::string> runtime;  // platform-independent containers
  std::vector<EngineFormat> formats;
  std::vector<std::string> kanji_maps;
  uint64_t bytes_darwin = 0;
  uint64_t bytes_other = 0;
  uint64_t bytes_aarch64_linux = 0;
  bool builtin = false;  // the built-in TeX Live already carries it
};

// xetex, pdftex, luahbtex, ptex: the order of the engine list and of every walk over it.
extern const std::array<EngineSpec, 4> ENGINE_CATALOGUE;

// The catalogue entry with exactly this id, or nullptr.
const EngineSpec* find_engine_spec(std::string_view id);

// The entry that provides a LaTeX program (exact, case-sensitive), or nullptr.
const EngineSpec* engine_spec_for_program(std::string_view program);

// The download estimate for a platform: bytes_darwin when it contains "darwin", else
// bytes_aarch64_linux for exactly "aarch64-linux", else bytes_other.
uint64_t engine_download_bytes(const EngineSpec& entry, std::string_view platform);

// {package}.{platform}.tar.xz for each binary package, then {package}.tar.xz for each runtime
// package, in catalogue order. Empty for the built-in engines.
std::vector<std::string> engine_containers(const EngineSpec& entry, std::string_view platform);

// The located built-in TeX Live. Located afresh by every operation that needs it.
struct BuiltinTex {
  std::filesystem::path root;      // canonical, absolute
  std::string platform;            // name of its binary folder under bin
  std::filesystem::path tlmgr;     // as found on the tool search path
  std::filesystem::path engine_dir;  // parent of texmf_home joined with "engine"
  std::filesystem::path texmf_home;
  std::filesystem::path texmf_var;
  uint32_t year = 0;

  std::filesystem::path bin_dir() const { return engine_dir / "bin" / platform; }
};

// The built-in TeX Live of the current tool environment (its tlmgr, TEXMFHOME and TEXMFVAR),
// or the Chinese text of the first step that failed. The year is read_release_year's
// (tex/detect.h). Changes nothing; does not look at the
// managed flag.
std::variant<BuiltinTex, std::string> locate_builtin_tex();

// Creates {engine folder}/bin/{platform}, deletes every top-level link of the engine folder and
// links each top-level entry of the root except bin whose name is free. Real files and folders
// of the engine folder are never touched. Gives the first file-system error.
std::error_code link_engine_root(const BuiltinTex& builtin);

// What one install of an engine put where; stored as {engine folder}/{id}.json.
struct Manifest {
  uint32_t year = 0;
  std::vector<std::string> bins;  // names in the engine's binary folder: binaries, then links
  std::vector<std::filesystem::path> runfiles;  // absolute paths copied into TEXMFHOME
  std::vector<std::filesystem::path> formats;   // absolute paths of the built format files
  uint64_t bytes = 0;
  std::string base;  // format_stamp of the built-in TeX Live when the formats were built
  bool kanji = false;

  bool operator==(const Manifest&) const = default;
};

// The stored manifest of an engine id, or none for every problem (missing, unreadable,
// malformed, a key missing or of the wrong type, trailing text). "kanji" may be missing.
std::optional<Manifest> read_engine_manifest(const std::filesystem::path& engine_dir,
                                             std::string_view id);

// Writes the manifest pretty-printed to {id}.json.tmp and renames it over {id}.json.
std::error_code write_engine_manifest(const std::filesystem::path& engine_dir,
                                      std::string_view id, const Manifest& manifest);

// The manifest of an engine installed for this built-in TeX Live: its year matches and every
// name of `bins` exists in the binary folder. None otherwise.
std::optional<Manifest> installed_engine(const BuiltinTex& builtin, std::string_view id);

// One element of the engine list.
struct EngineInfo {
  std::string id;
  std::string name;
  std::vector<std::string> programs;
  bool builtin = false;
  bool installed = false;
  uint64_t bytes = 0;
  std::vector<std::string> containers;
};

// The engine list: one EngineInfo per catalogue entry and the staged import files.
struct EngineList {
  bool managed = false;
  std::optional<uint32_t> year;
  std::optional<std::string> archive;
  std::optional<std::string> platform;
  std::vector<EngineInfo> engines;
  std::vector<std::string> staged;
};

// The engine list for the managed flag given; never fails.
EngineList list_engines(bool managed);

// The list as the route answers it, keys in the order of the reply.
nlohmann::ordered_json engine_list_json(const EngineList& list);

// The blocking part of GET /api/engines: the reply body.
std::string list_engines_task(bool managed);

// GET /api/engines.
Reply handle_engines(AppState& state, Request& request);

}  // namespace quor
