// The window's policies: which navigations load in the window, what happens to requests for new
// windows, and where downloads are saved. Plain functions of URLs and paths, called by the shell
// on its main thread; the one way out of the window is the opener they are given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/url_origin.h"

namespace quor {

// Hands a URL to the system (open_external in the window).
using ExternalOpener = std::function<void(const std::string& url)>;

// Gives an http, https or mailto URL to the system's default handler through open_with_system,
// detached, so the main thread never waits for the browser; any other scheme does nothing.
// Failures are dropped.
void open_external(const std::string& url);

// Whether a navigation to `target` may load in the window: yes for the service origin and for
// "about" pages; otherwise `open` gets the target and the navigation is cancelled.
bool filter_navigation(std::string_view target, const UrlOrigin& service,
                       const ExternalOpener& open);

// The answer to a request for a new window: always none. A target outside the service origin is
// given to `open` first.
void refuse_new_window(std::string_view target, const UrlOrigin& service,
                       const ExternalOpener& open);

// The file name of a download: the proposed name when it is a normal file name (not empty, ".",
// ".." or holding "/"); else the last segment of the URL's path as written (percent-escapes
// kept, query and fragment cut off) when the path begins with "/" and the segment is not empty;
// else "download".
std::string download_name(std::string_view proposed, std::string_view url);

// The first of "<dir>/<name>", "<dir>/<stem> (2).<ext>", "<dir>/<stem> (3).<ext>", ... at
// which nothing exists and that `taken` does not hold. The extension follows the last "." of the
// name unless that dot is its first character; a name ending in "." keeps the dot after the
// number; a name without extension gets the number at its end.
std::filesystem::path free_download_path(
    const std::filesystem::path& dir, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& taken);

// Moves a finished download, saved under a private name (`staged`), into `dir` without ever
// replacing anything there: to `reserved` when that name is still free, else to the next free
// name for `name` (free_download_path, with `taken` and every name found occupied meanwhile
// counted as taken). A file, folder or link that the user put at a name in the meantime stays as
// it is. The final path; none when the file could not be moved (it stays at `staged`).
std::optional<std::filesystem::path> place_download(
    const std::filesystem::path& staged, const std::filesystem::path& reserved,
    const std::filesystem::path& dir, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& taken);

// The downloads between their start and their end, by the shell's download id, with the paths
// chosen for them. A path held here counts as taken for later downloads, so two downloads of
// one name never get the same path, even before either file exists.
class PendingDownloads {
 public:
  // Chooses the free path for `name` in `dir` (free_download_path with the held paths taken)
  // and holds it for `id`.
  std::filesystem::path reserve(uint64_t id, const std::filesystem::path& dir,
                                std::string_view name);
  // Takes the record of `id` out; none when there is none.
  std::optional<std::filesystem::path> release(uint64_t id);
  // Whether a pending download holds `path`.
  bool holds(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::filesystem::path> paths_;  // guarded by mutex_
};

}  // namespace quor
