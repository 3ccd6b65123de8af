// The desktop application's fixed configuration: product data, package information, the
// default window icon and the grant that says which window commands a page may call. Pure data,
// fixed when the program is built; the shell builder takes it once at start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

// Who may call one window command: pages in the window labelled `window` whose address matches
// `remote` ("http://127.0.0.1:*/*": plain http, the IPv4 loopback address, any port, any path).
struct CommandGrant {
  std::string command;  // "startDragging" or "toggleMaximize"
  std::string window;   // exact window label
  std::string remote;   // address pattern
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The 32 x 32 RGBA icon, rows from the top, 4 bytes per pixel.
inline constexpr int kIconSize = 32;
using IconPixels = std::array<uint8_t, kIconSize * kIconSize * 4>;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; also the single-instance name on the session bus
  PackageInfo package;
  IconPixels icon{};
  std::vector<CommandGrant> grants;  // nothing else of the shell is open to a page
};

// Builds the context. Cannot fail.
AppContext app_context();

// Whether the grant lets a page at `page_url` in the window labelled `window` call `command`.
bool command_allowed(const AppContext& context, std::string_view command, std::string_view window,
                     std::string_view page_url);

// Whether `url` matches a remote pattern of the form "scheme://host:*/*" (any port, any path).
bool matches_remote_pattern(std::string_view pattern, std::string_view url);

}  // namespace quor
