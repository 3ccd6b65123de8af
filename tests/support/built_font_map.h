// The font name map of a TeX on a tool path, built once for the build tree by the map's own code
// (build_fontspec_map) and given to the fresh data folders of services that use that TeX, so that
// a service whose subject is not the map finds a current one at its start and builds nothing.
// The service still checks it as always (its stamp over the font files): a map that does not fit
// the service's trees is built again there. Tests whose subject is building the map use none.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace quor_test {

// The map's tree (the folder the data folder holds as "fontspec") for the TeX found on `path`,
// with an empty TEXMFHOME: made once for the build tree (made_once) and again when quor-server
// or the TeX trees' file databases change. Throws when it cannot be built.
std::filesystem::path built_font_map(const std::string& path);

// Copies the map of the TeX whose kpsewhich `path` finds (built_font_map of that kpsewhich's
// folder) into the data folder `data` as its "fontspec", unless that folder has one already or
// `path` holds no kpsewhich (no TeX, no map).
void give_built_font_map(const std::filesystem::path& data, const std::string& path);

// An `env_change` for BuildLibrary and ProjectService: gives the service's data folder (QUOR_HOME)
// the map of the TeX on its PATH, then applies `then` when given.
std::function<void(std::map<std::string, std::string>&)> with_built_font_map(
    std::function<void(std::map<std::string, std::string>&)> then = nullptr);

}  // namespace quor_test
