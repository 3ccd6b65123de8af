// Installing an extra engine into the user tree of the built-in TeX Live: its containers come from
// a download source (an http(s) repository or a repository folder) or from files staged by the
// import route; they must belong to the built-in TeX Live's release year. A downloaded container
// is unpacked only when the repository's package database (tlpkg/texlive.tlpdb) lists it with
// exactly its size and SHA-512; staged files have no database to be checked against. The install
// places the binaries and program links in the engine folder, copies the runtime files into
// TEXMFHOME, builds the formats, switches on pTeX's kanji maps (set_kanji_maps, engine_files.h)
// and writes the manifest last. A failure after the first file was placed removes everything
// placed so far and leaves no manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/reply.h"
#include "core/request.h"
#include "tex/engines.h"

namespace quor {

struct AppState;

using EngineDeadline = std::chrono::steady_clock::time_point;

// Where the containers of an install come from.
struct EngineInstallSource {
  bool import = false;         // the import folder; allow_archive and url are then not used
  bool allow_archive = false;  // a source with a newer year may be replaced by the historic archive
  // An http(s) address of a repository's tlnet folder or the path of such a folder; none: the
  // repository the built-in tlmgr is set to.
  std::optional<std::string> url;
};

// A successful install.
struct EngineInstallOutcome {
  std::optional<std::string> archive;  // the historic archive used instead of the source
  std::string id;
  uint64_t bytes = 0;  // the manifest's bytes
};

// Installs the installable catalogue entry `id`. Blocking; runs external programs under one
// deadline of 600 s. The work folder in the system temporary folder is removed at the start and
// at the end; a successful import install also removes the import folder.
EngineResult<EngineInstallOutcome> install_engine(std::string_view id, const EngineInstallSource& source);

// The body of install_engine, given the work folder `work` (holding an empty x/).
EngineResult<EngineInstallOutcome> install_engine_files(const EngineSpec& entry,
                                                        const BuiltinTex& builtin,
                                                        const EngineInstallSource& source,
                                                        const std::filesystem::path& work,
                                                        EngineDeadline deadline);

// The release year a repository (http(s) address or folder) announces in the first 8192 bytes of
// tlpkg/texlive.tlpdb; none for every problem.
std::optional<uint32_t> repository_year(std::string_view source);

// The year of the first line of `text` that, trimmed, begins "depend release/" followed by four
// characters that read as a year and end at a character boundary; none when no line does.
std::optional<uint32_t> tlpdb_release_year(std::string_view text);

// The year after the first "(TeX Live " of a --version output, or none.
std::optional<uint32_t> version_output_year(std::string_view output);

// The names of `containers`, in order, that are not regular files in `import_dir` (links
// followed).
std::vector<std::string> next_missing_import(const std::filesystem::path& import_dir,
                                             const std::vector<std::string>& containers);

// The sum of the sizes of the regular files among bin_dir/{bins}, runfiles and formats, links
// not followed (a link, folder or missing entry adds 0).
uint64_t installed_size(const Manifest& manifest, const std::filesystem::path& bin_dir);

// The blocking parts of the two routes.
EngineResult<EngineInstallOutcome> install_engine_task(std::string_view id,
                                                       const EngineInstallSource& source);
EngineResult<std::vector<std::string>> import_engine_task(std::string_view name,
                                                          const std::string& body);

// POST /api/engines/:id/install, optional body {"source": "import"}.
Reply handle_engine_install(AppState& state, Request& request);

// POST /api/engines/import/:name, the raw body being the container file.
Reply handle_engine_import(AppState& state, Request& request);

}  // namespace quor
