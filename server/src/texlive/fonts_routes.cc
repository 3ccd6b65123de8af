/*
 * Serves the font inventory as JSON and the bytes of one preview font. Both handlers work from
 * scan_fonts: the list handler can ask for a new scan, the file handler passes false. The file
 * handler compares the query's strings with the inventory and opens the path stored there, so
 * query text never becomes a path. A family, style or file that can't be had ends in the same bare
 * 404.
 */
#include "texlive/fonts_routes.h"

#include <unistd.h>

#include <cerrno>

#include <optional>
#include <string>

#include "core/fail.h"
#include "core/paths.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The whole file when it is a regular file (opened without blocking); none otherwise.
std::optional<std::string> read_regular_file(const fs::path& path) {
  FontFile file(path);
  if (!file.is_open()) return std::nullopt;
  std::string data;
  char buffer[65536];
  while (true) {
    ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    // A read interrupted by a signal is repeated with nothing lost. An empty file gives an empty
    // string, not none.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return data;
    data.append(buffer, static_cast<size_t>(got));
  }
}

std::string font_content_type(const fs::path& path) {
  std::string name = path.filename().native();
  // A leading dot is no extension: ".otf" gives font/ttf, "A.OTF" gives font/otf.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && ascii_lower(name.substr(dot + 1)) == "otf") {
    return "font/otf";
  }
  return "font/ttf";
}

Reply not_found() {
  Reply reply;
  reply.status = 404;
  return reply;
}

std::string query_or_empty(const Request& request, std::string_view name) {
  const std::string* value = request.query_param(name);
  return value ? *value : std::string();
}

}  // namespace

nlohmann::ordered_json font_family_json(const FontFamily& family) {
  nlohmann::ordered_json out;
  out["name"] = family.name;
  out["styles"] = family.styles;
  out["source"] = family.source;
  if (!family.packages.empty()) out["packages"] = family.packages;
  out["bytes"] = family.bytes;
  if (!family.previews.empty()) out["previews"] = family.previews;
  return out;
}

Reply handle_case_fonts(AppState&, Request& request) {
  const std::string* rescan = request.query_param("rescan");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const FontFamily& family : scan_fonts(rescan && *rescan == "1")) {
    list.push_back(font_family_json(family));
  }
  return json_reply(200, dump_json(list));
}

Reply handle_case_font_file(AppState&, Request& request) {
  std::string name = query_or_empty(request, "name");
  std::string source = query_or_empty(request, "source");
  std::string style = query_or_empty(request, "style");
  std::vector<FontFamily> list = scan_fonts(false);
  for (const FontFamily& family : list) {
    if (family.name != name || family.source != source) continue;
    // previews and preview_files run in parallel: index i is the style in one and its file in the
    // other.
    for (size_t i = 0; i < family.previews.size(); ++i) {
      if (family.previews[i] != style) continue;
      const fs::path& file = family.preview_files[i];
      std::optional<std::string> bytes = read_regular_file(file);
      if (!bytes) return not_found();
      Reply reply;
      reply.status = 200;
      reply.set_header("Content-Type", font_content_type(file));
      reply.set_header("Cache-Control", "max-age=3600");
      reply.body = std::move(*bytes);
      return reply;
    }
    // The first family matching name and source decides; later ones are not tried.
    return not_found();
  }
  return not_found();
}

}  // namespace quor
