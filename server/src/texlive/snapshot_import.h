// Bringing the packages of a snapshot (texlive/snapshot.h) into the user tree: the archive is
// unpacked into a temporary folder, its manifest and every listed file are checked, and only
// then are the packages the tree does not hold yet copied in, each with a package record. A file
// already in the tree is never overwritten. Also the two import routes and their shared task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// One file of a snapshot package as its manifest lists it.
struct SnapshotFile {
  std::string path;  // relative to the user tree, "/" separators
  uint64_t size = 0;
  std::string sha256;
};

struct SnapshotPackage {
  std::string name;
  std::vector<SnapshotFile> files;
};

// The manifest quor-case.json.
struct SnapshotManifest {
  std::string format;
  uint32_t version = 0;
  std::optional<uint32_t> texlive;
  uint64_t created = 0;
  std::optional<std::string> project;
  std::vector<SnapshotPackage> packages;
};

// The manifest of a snapshot; none unless the text is one JSON object whose members have their
// types ("texlive", "created" and "project" may be missing, "texlive" and "project" null) and
// none of its six members comes twice. Read in one pass, in time and memory that grow with the
// text alone.
std::optional<SnapshotManifest> parse_snapshot_manifest(std::string_view text);

// The largest manifest read. A manifest lists each file in about 200 bytes (the files of
// Debian's whole TeX Live, 143,211 of them, take 28 MiB), so a snapshot's 100,000 entries need
// about 20 MiB; 32 MiB leaves room for longer paths.
inline constexpr uint64_t kSnapshotManifestLimit = uint64_t{32} << 20;

// The manifest "quor-case.json" of the unpacked snapshot in the folder `unpacked`, a regular file
// of at most kSnapshotManifestLimit bytes read as it is parsed. Fails with "case.snapshotBad":
// "不是 Quor 字盘快照" when it is missing or no manifest, "快照清单 quor-case.json 超过上限 32 MB"
// (param `max` 32) when it is longer.
Result<SnapshotManifest> read_snapshot_manifest(const std::filesystem::path& unpacked);

// Checks an unpacked snapshot as the unpacking child does: the manifest (read_snapshot_manifest),
// its format, version and TeX Live year against `local_year` when both are known, each package's
// name and files, and every listed file (below "texmf") against its size and SHA-256, each file
// digested once however often it is listed. Fails with "case.snapshotBad",
// "case.snapshotVersion", "case.snapshotYear", "case.snapshotBadPath" or "case.snapshotCorrupt".
Result<SnapshotManifest> check_unpacked_snapshot(const std::filesystem::path& unpacked,
                                                 std::optional<uint32_t> local_year);

// check_unpacked_snapshot in the unpacking child, with the local year the service passed as its
// argument (decimal digits, or "-" when it knows none).
Status check_snapshot_in_child(const std::filesystem::path& unpacked, std::string_view argument);

// The work of snapshot imports in this process, for tests and measurements.
struct SnapshotWork {
  uint64_t manifest_bytes = 0;  // manifest text read
  uint64_t digests = 0;         // files digested
  uint64_t digested_bytes = 0;  // bytes read for them
};
SnapshotWork snapshot_work();

// The largest snapshot the import routes take in; the project route reads its file under the
// same bound.
inline constexpr uint64_t kSnapshotBodyLimit = 1073741824;

// What an import did.
struct SnapshotImport {
  std::vector<std::string> packages;  // brought in, manifest order
  std::vector<std::string> skipped;   // already in the tree, manifest order; nothing written
  std::vector<std::string> kept;      // files of imported packages left as the tree had them
  std::optional<std::string> project;
  uint64_t files = 0;  // files copied into the tree
};

// Unpacks `archive` in a child process (unpack_upload, kind kSnapshot: at most 100000 entries
// and 4 GiB) into "snapshot" in the empty folder `temp`, which also holds the upload while the
// child runs; the child checks the manifest (format, version, TeX Live year, package names) and
// every file of every package against its size and SHA-256 (check_unpacked_snapshot), and this
// process reads the manifest back; the user tree is not looked at. Fails with
// "case.snapshotBad", "case.snapshotVersion", "case.snapshotYear", "case.snapshotBadPath",
// "case.snapshotCorrupt", "case.snapshotWriteFailed" or the failures of unpack_upload. The
// caller removes `temp`.
Result<SnapshotManifest> unpack_case_snapshot(std::string_view archive,
                                              const std::filesystem::path& temp);

// Copies the packages of a snapshot that unpack_case_snapshot checked in `temp` and that
// `user_tree` lacks, each file through a temporary sibling that is renamed into place without
// replacing anything. A destination that already exists is left alone: identical content counts
// as in place, anything else is `kept`. Each destination is read at most once and each source
// file copied at most once, however many packages list it; a source that is not a regular file
// fails. Fails with "case.snapshotWriteFailed"; files and records written before a failure stay.
Result<SnapshotImport> place_case_snapshot(const SnapshotManifest& manifest,
                                           const std::filesystem::path& temp,
                                           const std::filesystem::path& user_tree);

// unpack_case_snapshot, then place_case_snapshot: no file is written into the tree before every
// check passed.
Result<SnapshotImport> import_case_snapshot(std::string_view archive,
                                            const std::filesystem::path& temp,
                                            const std::filesystem::path& user_tree);

// A snapshot unpacked and checked in a scratch folder of its own, removed with this object.
struct UnpackedSnapshot {
  UnpackedSnapshot() = default;
  UnpackedSnapshot(const UnpackedSnapshot&) = delete;
  UnpackedSnapshot& operator=(const UnpackedSnapshot&) = delete;
  ~UnpackedSnapshot();

  std::filesystem::path temp;
  SnapshotManifest manifest;
  uint64_t upload_bytes = 0;  // what the unpacked tree came from (discard_unpacked)
};

// The first half of an import, which holds no lock: "case.unmanaged" without a user tree, then a
// scratch folder data_dir()/case/import-<pid>/XXXXXX (mkdtemp; import-<pid> goes when the last
// one of the process goes) and unpack_case_snapshot into it.
Result<std::unique_ptr<UnpackedSnapshot>> unpack_snapshot_task(std::string_view archive);

// The second half, while the caller holds the case busy flag: place_case_snapshot into the user
// tree; after packages came in, the font name map and the user tree's font maps refreshed and
// the imported names dropped from the install queue. `packages` comes back sorted.
Result<SnapshotImport> place_snapshot_task(AppState& state, const UnpackedSnapshot& unpacked);

// Both halves, for a caller that holds the case busy flag throughout.
Result<SnapshotImport> import_snapshot_task(AppState& state, std::string_view archive);

// The reply {"packages","skipped","files","kept","project"}: the case guard refuses at once
// (409 "case.unmanaged" or "case.busy") and is let go again; the archive is unpacked and checked
// (unpack_snapshot_task, 400 on failure) while other operations on the tree go on, and the case
// guard is held (again 409 when refused) only for place_snapshot_task.
Reply import_snapshot_reply(AppState& state, std::string_view archive);

// POST /api/case/snapshot/import: the body is the archive.
Reply handle_case_snapshot_import(AppState& state, Request& request);

// POST /api/p/:id/snapshot/import?path=<a .quorcase file of the project>.
Reply handle_project_snapshot_import(AppState& state, Request& request);

}  // namespace quor
