// The font maps of the user tree: packages that tlmgr puts into the user tree declare their maps
// in the tree's database, and updmap-user enables those the user's updmap configuration does not
// list yet. The configuration reading is shared with the package removal, which withdraws maps.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/runner.h"

namespace quor {

// The texts of web2c/updmap.cfg below each root that is set and whose file reads as UTF-8 text,
// in root order.
std::vector<std::string> read_updmap_cfg(const std::vector<std::optional<std::string>>& roots);

// The second white-space-separated word of each line that has one, in line order: the map file
// of an enabled entry, the kind of a disabled ("#! Map x.map") one, an option's value.
std::vector<std::string> listed_map_words(std::string_view text);

// "无法运行 updmap-user：" followed by the start failure's text.
std::string updmap_failed(const Fail& start_failure);

// Whether kpsewhich finds HaranoAjiMincho-Regular.otf in a tree (an absolute answer).
bool haranoaji_found();

// The outcome of registering the maps: how many maps were enabled, or the failure message.
using FontMapsOutcome = std::variant<unsigned, std::string>;

// Enables through updmap-user every map the user tree's database declares ("execute addMap" or
// "addMixedMap") that the updmap configuration of TEXMFHOME and TEXMFCONFIG does not list, and
// switches the Japanese embedding back to HaranoAji when the configuration says "jaEmbed
// noEmbed" and kpsewhich finds HaranoAjiMincho-Regular.otf; then regenerates the maps. Runs no
// tool when there is nothing to do. Every tool shares one 120 s deadline.
FontMapsOutcome setup_case_font_maps();

}  // namespace quor
