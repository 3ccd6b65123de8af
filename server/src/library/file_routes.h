// The routes of a project's files: saving a file's text with change detection and a version of
// the text it replaces, the per-file version history, the raw bytes of a file, and the change
// stamp (a file's modification time and a fingerprint of the whole tree).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// Replaces the content of the file `rel` beneath the folder `root` with `bytes` (core/beneath.h:
// nothing outside the folder is reached, whatever links are swapped in). The bytes go to a fresh
// temporary sibling (named with kSaveTempPrefix), which gets the file's owner and group (where
// the service may give them), permission bits (less setuid, setgid and sticky) and extended
// attributes, is synced and renamed over the file, so that a crash leaves either the old or the
// new text. Where the rename would lose something, the file is truncated and written in place
// instead: it has more than one hard link, its owner or group or an attribute cannot be given to
// the temporary file, or the folder refuses a new entry while the file may be written. A final
// symbolic link is written through (its target is replaced, the link stays) while the target
// lies beneath `root`; a new file gets 0666 less the umask. An existing file the caller may not
// write (effective ids), a folder and any other non-regular file are refused. Returns the first
// error; the file is then untouched and the temporary file removed. The file's folder must exist.
std::error_code replace_file_beneath(int root, std::string_view rel, std::string_view bytes);

// replace_file_beneath with the folder of `path` as the root.
std::error_code replace_file_text(const std::filesystem::path& path, std::string_view bytes);

// The fingerprint of a project's file tree: the sorted project walk of `root` (which must be
// canonical) hashed with SipHash-1-3, keys zero, over the item count (u64 little-endian) and, per
// item, its path bytes, 0xFF and 1 for a folder or 0 for a file; 16 lowercase hex digits.
// Changes when an item is added, removed, renamed or changes kind, not when content changes.
std::string tree_fingerprint(const std::filesystem::path& root);

// PUT /api/p/:id/file (FileBody): writes the file after the change check against `base` (409
// "file.changedOnDisk" with `path` and `mtime`), storing the replaced text as a version first.
// Replies {"mtime", "ok", "path"}.
Reply handle_file_put(AppState& state, Request& request);

// GET /api/p/:id/history?path=: {"versions": [{"id", "size"}…]}, newest first.
Reply handle_history_list(AppState& state, Request& request);

// POST /api/p/:id/history (FileBody): stores `content` as a version regardless of the throttle.
// Replies {"id": the new id or null}.
Reply handle_history_save(AppState& state, Request& request);

// GET /api/p/:id/history/:vid?path=: {"content", "id"}, or 404 "history.notFound".
Reply handle_history_get(AppState& state, Request& request);

// GET /api/p/:id/raw?path=: the file's bytes with a content type from the path's extension and
// headers that forbid sniffing, caching without revalidation and running the content.
Reply handle_raw(AppState& state, Request& request);

// GET /api/p/:id/stat[?path=]: {"mtime": the file's change token or null, "tree": the
// fingerprint, empty when it could not be computed}.
Reply handle_stat(AppState& state, Request& request);

}  // namespace quor
