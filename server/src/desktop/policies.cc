/*
 * Routes URLs either into the window or to an opener, and finds names for downloads that do not
 * collide. A download's name comes from download_name, and PendingDownloads holds a path for it
 * under its id until release. place_download then moves the staged file to the reserved path,
 * going back to free_download_path whenever something already stands there. The search only
 * suggests a name; the move itself decides whether it is free.
 */
#include "desktop/policies.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "core/platform.h"

namespace quor {

namespace fs = std::filesystem;

// The thread gets its own copy of the URL because it can outlive this call.
void open_external(const std::string& url) {
  std::optional<std::string> scheme = url_scheme(url);
  if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "mailto")) return;
  // open_with_system waits until xdg-open has handed over; the window's thread never does.
  std::thread([url] { (void)open_with_system(url); }).detach();
}

bool filter_navigation(std::string_view target, const UrlOrigin& service,
                       const ExternalOpener& open) {
  std::optional<UrlOrigin> origin = url_origin(target);
  if (origin && *origin == service) return true;
  std::optional<std::string> scheme = url_scheme(target);
  if (scheme && *scheme == "about") return true;
  open(std::string(target));
  return false;
}

void refuse_new_window(std::string_view target, const UrlOrigin& service,
                       const ExternalOpener& open) {
  std::optional<UrlOrigin> origin = url_origin(target);
  // A target without an origin, "about:blank" included, is handed over too, unlike in
  // filter_navigation.
  if (!origin || !(*origin == service)) open(std::string(target));
}

std::string download_name(std::string_view proposed, std::string_view url) {
  // An unsuitable proposal is dropped whole, not trimmed: "a/b.pdf" does not become "b.pdf", and
  // the URL decides instead.
  if (!proposed.empty() && proposed != "." && proposed != ".." &&
      proposed.find('/') == std::string_view::npos &&
      proposed.find('\0') == std::string_view::npos) {
    return std::string(proposed);
  }
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string_view rest = url.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?#");
    if (path_start != std::string_view::npos && rest[path_start] == '/') {
      std::string_view path = rest.substr(path_start);
      path = path.substr(0, path.find_first_of("?#"));
      std::string_view last = path.substr(path.rfind('/') + 1);
      if (!last.empty()) return std::string(last);
    }
  }
  return "download";
}

fs::path free_download_path(const fs::path& dir, std::string_view name,
                            const std::function<bool(const fs::path&)>& taken) {
  auto is_free = [&](const fs::path& candidate) {
    std::error_code ec;
    // This follows links, so a dangling link looks free here; place_download finds out when its
    // move fails.
    fs::file_status status = fs::status(candidate, ec);
    return !fs::exists(status) && !taken(candidate);
  };
  fs::path first = dir / std::string(name);
  if (is_free(first)) return first;
  std::string text = lossy_utf8(name);
  size_t dot = text.rfind('.');
  std::string stem = text;
  // An empty extension differs from none: "notes." becomes "notes (2)." and "README" becomes
  // "README (2)". "a.tar.gz" splits at its last dot into "a.tar (2).gz".
  std::optional<std::string> ext;
  if (dot != std::string::npos && dot > 0) {
    stem = text.substr(0, dot);
    ext = text.substr(dot + 1);
  }
  for (uint64_t n = 2;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")";
    if (ext) candidate += "." + *ext;
    fs::path path = dir / candidate;
    if (is_free(path)) return path;
  }
}

namespace {

// Moves `from` to `to` unless something, even a dangling link, is at `to`: 0, or the errno.
int move_without_replacing(const fs::path& from, const fs::path& to) {
  // The flag makes the check and the move one step in the kernel, so nothing can appear at the
  // target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without the flag: a hard link is made only where nothing is, just as safely.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::optional<fs::path> place_download(const fs::path& staged, const fs::path& reserved,
                                       const fs::path& dir, std::string_view name,
                                       const std::function<bool(const fs::path&)>& taken) {
  std::set<fs::path> occupied;
  // The reserved path is tried without asking taken, which may well report it as held by this very
  // download.
  fs::path target = reserved;
  while (true) {
    int error = move_without_replacing(staged, target);
    if (error == 0) return target;
    if (error != EEXIST && error != ENOTEMPTY) return std::nullopt;
    // Each round rules out one more name, so the search moves on however many turn up.
    occupied.insert(target);
    // With a dangling link at "report (2).txt", the search alone would offer that name again and
    // the loop would not end. Remembering it in occupied leads on to "report (3).txt".
    target = free_download_path(dir, name, [&](const fs::path& candidate) {
      return occupied.count(candidate) > 0 || taken(candidate);
    });
  }
}

fs::path PendingDownloads::reserve(uint64_t id, const fs::path& dir, std::string_view name) {
  // The held paths are copied so that the file system is not queried under the mutex.
  std::set<fs::path> held;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [other, path] : paths_) held.insert(path);
  }
  fs::path chosen =
      free_download_path(dir, name, [&held](const fs::path& p) { return held.count(p) > 0; });
  std::lock_guard lock(mutex_);
  // A second call with the same id replaces its path; the earlier one still counts as held during
  // that search.
  paths_[id] = chosen;
  return chosen;
}

bool PendingDownloads::holds(const fs::path& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, held] : paths_) {
    if (held == path) return true;
  }
  return false;
}

std::optional<fs::path> PendingDownloads::release(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  // The path is moved out first, because erase destroys the map entry it lives in.
  fs::path path = std::move(it->second);
  paths_.erase(it);
  return path;
}

}  // namespace quor
