// Per-file version history, kept outside the project: one folder per file (named by a hash of
// its relative path) under the project's history folder (history_dir), one "<id>.txt" per
// version, where the id is the storing time in milliseconds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quor {

// One stored version as the history route lists it.
struct HistoryVersion {
  uint64_t id = 0;    // milliseconds since the epoch when stored, unique within the file
  uint64_t size = 0;  // bytes of the version's text
};

// `history` (a project's history folder) joined with hash_str_hex of `rel`. Creates nothing.
std::filesystem::path version_dir(const std::filesystem::path& history, std::string_view rel);

// The versions of `rel`, newest first: every "<decimal>.txt" in its folder that is a regular file
// of this user's. The folders are read by the rule they are written by (open_copies_folder: no
// link, each this user's); empty when one of them is missing, not so, or cannot be listed.
std::vector<HistoryVersion> list_versions(const std::filesystem::path& history,
                                          std::string_view rel);

// Reads version `id` of `rel` into `text`, from folders found as list_versions finds them and
// following no link (read_copy_at); returns the read error (a missing file or folder, one that is
// not this user's, or illegal_byte_sequence for text that is not UTF-8).
std::error_code read_version(const std::filesystem::path& history, std::string_view rel,
                             uint64_t id, std::string& text);

// Stores `text` as a new version of `rel` and returns its id, or none when nothing was stored:
// the text is over 4 MiB, it equals the newest version, the newest version is under five minutes
// old and `force` is false, or a write failed. The id is above every existing one even when the
// clock went back; only the 100 newest versions are kept. `history` is a project's folder in the
// data folder's history folder (history_dir): that folder, `history` and the file's folder are
// made and held private (private_copies_folder), and versions are written with mode 0600. Never
// reports an error; a folder that is a link, another user's or no folder gets nothing and one
// line on standard error.
std::optional<uint64_t> snapshot_file(const std::filesystem::path& history, std::string_view rel,
                                      std::string_view text, bool force);

}  // namespace quor
