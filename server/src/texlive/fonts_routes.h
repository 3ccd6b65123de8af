// The font routes of the managed TeX Live: the font list of the inventory and the font file of
// one previewable style. Both only read; neither takes the case guard.
#pragma once

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/request.h"
#include "tex/fonts.h"

namespace quor {

struct AppState;

// One family as the font list sends it: "name", "styles", "source", "packages" (only when not
// empty), "bytes", "previews" (only when not empty), in this order. Preview files never leave.
nlohmann::ordered_json font_family_json(const FontFamily& family);

// GET /api/case/fonts: the inventory as a JSON array; "?rescan=1" (exactly) scans again.
Reply handle_case_fonts(AppState& state, Request& request);

// GET /api/case/fonts/file?name=&source=&style=: the preview file of that style of that family
// from the kept inventory, as "font/otf" (extension otf in any case) or "font/ttf", cached by the
// client for an hour; a bare 404 for anything not found or not readable. The query never names a
// path: only files the inventory lists as preview files are served.
Reply handle_case_font_file(AppState& state, Request& request);

}  // namespace quor
