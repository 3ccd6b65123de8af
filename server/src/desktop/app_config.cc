#include "desktop/app_config.h"

#include <cmath>

#include "desktop/url_origin.h"

namespace quor {

namespace {

constexpr std::string_view kRemotePattern = "http://127.0.0.1:*/*";

// The application mark: a rounded dark green square (#1F3A33) with a white diagonal stroke and a
// green dot, on a transparent surround.
IconPixels draw_icon() {
  IconPixels pixels{};
  const double radius = 6.0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double cx = x + 0.5, cy = y + 0.5;
      // Distance outside the rounded square spanning 1..31.
      double dx = std::max(std::abs(cx - 16.0) - (15.0 - radius), 0.0);
      double dy = std::max(std::abs(cy - 16.0) - (15.0 - radius), 0.0);
      bool inside = dx * dx + dy * dy <= radius * radius;
      uint8_t* p = &pixels[static_cast<size_t>((y * kIconSize + x) * 4)];
      if (!inside) continue;
      p[0] = 0x1F, p[1] = 0x3A, p[2] = 0x33, p[3] = 0xFF;
      // The stroke from lower left to upper right, about 3 pixels wide.
      double stroke = std::abs((cx - 8.0) - (24.0 - cy)) / std::sqrt(2.0);
      if (stroke <= 1.6 && cx >= 7.0 && cx <= 25.0) p[0] = p[1] = p[2] = 0xFF;
      double ddx = cx - 22.0, ddy = cy - 22.0;
      if (ddx * ddx + ddy * ddy <= 9.0) p[0] = 0x3D, p[1] = 0xC4, p[2] = 0x7E;
    }
  }
  return pixels;
}

}  // namespace

AppContext app_context() {
  AppContext context;
  context.product_name = "Quor";
  context.version = "0.0.4";
  context.identifier = "org.quor.Quor";
  context.package = PackageInfo{"Quor", "0.0.4", "",
                                "Quor 桌面壳：在自己进程里起本地服务，窗口指向它", "quor-desktop"};
  context.icon = draw_icon();
  for (const char* command : {"startDragging", "toggleMaximize"}) {
    context.grants.push_back(CommandGrant{command, "main", std::string(kRemotePattern)});
  }
  return context;
}

bool matches_remote_pattern(std::string_view pattern, std::string_view url) {
  // Only the one form the grant uses: "scheme://host:*/*".
  size_t sep = pattern.find("://");
  if (sep == std::string_view::npos || !pattern.ends_with(":*/*")) return false;
  std::string_view scheme = pattern.substr(0, sep);
  std::string_view host = pattern.substr(sep + 3, pattern.size() - sep - 3 - 4);
  std::optional<UrlOrigin> origin = url_origin(url);
  return origin && origin->scheme == scheme && origin->host == host;
}

bool command_allowed(const AppContext& context, std::string_view command, std::string_view window,
                     std::string_view page_url) {
  for (const CommandGrant& grant : context.grants) {
    if (grant.command == command && grant.window == window &&
        matches_remote_pattern(grant.remote, page_url)) {
      return true;
    }
  }
  return false;
}

}  // namespace quor
