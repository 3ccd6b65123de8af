// Snapshots of the user tree: a .quorcase file is a gzip-compressed ustar archive whose first
// entry, quor-case.json, lists packages with the size and SHA-256 of each of their files, and
// whose further entries hold those files below the folder "texmf". This module writes such a
// file from the packages the system added to the user tree (those of its package database and
// those with a package record) and serves the download of a snapshot of the whole tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"
#include "library/unpack.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace quor {

struct AppState;

// Package name -> its files relative to the user tree, packages in byte order; each list keeps
// the order its paths were added in, repeats included.
using UserTreeFiles = std::map<std::string, std::vector<std::string>>;

// The packages of `user_tree`: those of its package database (database order within the map
// entry), then those of its package records, appended to an entry of the same name. A record
// that cannot be read still makes an entry, without files.
UserTreeFiles collect_user_tree_files(const std::filesystem::path& user_tree);
// The same for TEXMFHOME of the tool environment; empty when it is unset.
UserTreeFiles collect_user_tree_files();

// Whether a listed path may travel in a snapshot and be written into the user tree: in its one
// spelling (canonical_relative_path: no empty, "." or ".." component, no NUL, no slash at
// either end), and not below tlpkg, web2c or the top-level ls-R, which belong to the tree's own
// bookkeeping. The unpacking child and then the service check every path by it.
bool is_snapshot_path_allowed(std::string_view path);

// Size and SHA-256 (64 lower-case hex digits) of a file read in chunks, so any size stays within
// bounded memory; none when it cannot be opened as a regular file or read.
struct FileDigest {
  uint64_t size = 0;
  std::string sha256;
};
std::optional<FileDigest> digest_file(const std::filesystem::path& path);

// Size and SHA-256 of bytes fed in pieces.
class DigestStream {
 public:
  DigestStream();
  ~DigestStream();
  DigestStream(const DigestStream&) = delete;
  DigestStream& operator=(const DigestStream&) = delete;
  void update(std::string_view bytes);
  // The digest of all bytes fed; none when the digest could not be made.
  std::optional<FileDigest> finish();

 private:
  ::evp_md_ctx_st* ctx_;
  uint64_t size_ = 0;
  bool failed_ = false;
};
// The same for a file the caller opened, read from where it stands to its end.
std::optional<FileDigest> digest_fd(int fd);

// The largest file a snapshot carries: the import's limit on the whole unpacked content.
inline constexpr uint64_t kSnapshotMaxBytes = kSnapshotLimits.max_bytes;
inline constexpr uint64_t kSnapshotMaxEntries = kSnapshotLimits.max_entries;

// What an export wrote.
struct SnapshotExport {
  std::vector<std::string> packages;  // manifest order
  uint64_t files = 0;                 // file entries written
  uint64_t bytes = 0;                 // size of the archive file
};

// Writes the snapshot of the user tree's packages (all, or those named in `only`) to `out`,
// naming `project` in the manifest. Files that cannot be read or may not travel are left out,
// and so is a package left without files. The archive is written to a temporary sibling and
// renamed over `out`, so `out` is only ever a complete archive. Fails with "case.unmanaged"
// (TEXMFHOME unset), "case.snapshotEmpty" (nothing to export) or "case.snapshotWriteFailed".
Result<SnapshotExport> export_case_snapshot(const std::optional<std::vector<std::string>>& only,
                                            const std::optional<std::string>& project,
                                            const std::filesystem::path& out);

// The download's work: the whole tree exported to data_dir()/case/export-<pid>.quorcase, read
// back and removed. The caller holds the case busy flag.
Result<std::string> export_case_snapshot_task();

// "quor-case-<year>.quorcase", or "quor-case.quorcase" when the TeX Live year is not known.
std::string snapshot_download_name(std::optional<uint32_t> year);

// GET /api/case/snapshot: the archive as an attachment, the case guard's 409, 400 for a Fail.
Reply handle_case_snapshot(AppState& state, Request& request);

// "case.unmanaged" with the message of a task that finds TEXMFHOME unset.
Fail case_unmanaged_fail();
// "case.snapshotEmpty": nothing to export.
Fail snapshot_empty_fail();

}  // namespace quor
