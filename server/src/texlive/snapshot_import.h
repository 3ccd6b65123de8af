// Bringing the packages of a snapshot (texlive/snapshot.h) into the user tree: the archive is
// unpacked into a temporary folder, its manifest and every listed file are checked, and only
// then are the packages the tree does not hold yet copied in, each with a package record. A file
// already in the tree is never overwritten. Also the two import routes and their shared task.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"
#include "library/unpack_child.h"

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

// The bounds of a snapshot, each far above what a real user tree needs: TeX Live's deepest file
// lies about a dozen folders down and its longest path takes under 150 bytes, and the whole of
// TeX Live holds under 5,000 packages. They keep the work of placing a snapshot in proportion to
// a real tree, whatever a manifest lists.
inline constexpr size_t kSnapshotMaxDepth = 32;        // components of a path, file name included
inline constexpr size_t kSnapshotMaxPathBytes = 1024;  // bytes of a path
inline constexpr size_t kSnapshotMaxPackages = 10000;  // packages of a manifest

// Whether a manifest path may be written into the user tree, as the unpacking child and then the
// service check every path: "case.snapshotBadPath" "快照里的路径超过上限 1024 字节：<its first 100
// bytes>…" or "快照里的路径超过上限 32 层：<path>" (params `file` and `max`) past the bounds, else
// "快照里有不该放进用户层的文件：<path>" (param `file`) when is_snapshot_path_allowed refuses it.
Status check_snapshot_path(std::string_view path);

// The number of a manifest's packages: "case.snapshotBad" "快照里的宏包超过上限 10000 个" (param
// `max`) past kSnapshotMaxPackages.
Status check_snapshot_package_count(size_t packages);

// A package of a manifest listing `files` files, after the packages whose names are in `names`
// (where its name is added): "case.snapshotBad" when its name breaks the package name rule or it
// lists no file, "case.snapshotCorrupt" naming it when it came before.
Status check_snapshot_package(const std::string& name, size_t files,
                              std::set<std::string>& names);

// What the service keeps of a checked snapshot: each listed file once, and each package as the
// files it lists.
struct CheckedSnapshot {
  struct File {
    std::string path;
    uint64_t size = 0;
    std::array<char, 64> sha256{};  // lower-case hexadecimal digits
  };
  struct Package {
    std::string name;
    std::vector<uint32_t> files;  // indexes into `files`, in manifest order
  };
  std::optional<std::string> project;
  std::vector<File> files;
  std::vector<Package> packages;  // manifest order
};

// The answer of the unpacking child that checked `manifest`: what CheckedSnapshot holds, as
// records of a tag byte and their fields, each text given as its length in decimal, ":" and its
// bytes: "j<project>", then per package "p<name>" followed by its files, each "r<index> " of the
// file's "f<size> <sha256><path>" record, which comes just before its first reference. Never
// longer than the manifest's JSON text.
std::string snapshot_answer(const SnapshotManifest& manifest);

// The CheckedSnapshot of a child's answer, every package and path checked again by the rules the
// child applies (check_snapshot_path, check_snapshot_package_count, check_snapshot_package):
// those failures, or "case.snapshotBad" when the answer is not one.
Result<CheckedSnapshot> read_snapshot_answer(std::string_view answer);

// The CheckedSnapshot of a manifest: read_snapshot_answer of its snapshot_answer.
Result<CheckedSnapshot> checked_snapshot_of(const SnapshotManifest& manifest);

// Checks an unpacked snapshot as the unpacking child does: the manifest (read_snapshot_manifest),
// its format, version and TeX Live year against `local_year` when both are known, each package's
// name and files, and every listed file (below "texmf") against its size and SHA-256, each file
// digested once however often it is listed. Fails with "case.snapshotBad",
// "case.snapshotVersion", "case.snapshotYear", "case.snapshotBadPath" or "case.snapshotCorrupt".
Result<SnapshotManifest> check_unpacked_snapshot(const std::filesystem::path& unpacked,
                                                 std::optional<uint32_t> local_year);

// check_unpacked_snapshot in the unpacking child, with the local year the service passed as its
// argument (decimal digits, or "-" when it knows none); `answer` becomes the snapshot_answer of
// the checked manifest.
Status check_snapshot_in_child(const std::filesystem::path& unpacked, std::string_view argument,
                               std::string& answer);

// The work of snapshot imports in this process, for tests and measurements.
struct SnapshotWork {
  uint64_t manifest_bytes = 0;  // manifest text read
  uint64_t manifest_tokens = 0;  // values, keys and brackets the manifest reader handled
  uint64_t manifest_kept_bytes = 0;  // bytes of names, paths and digests it kept
  uint64_t digests = 0;         // files digested
  uint64_t digested_bytes = 0;  // bytes read for them
  uint64_t folders = 0;         // folders of the user tree made or opened while placing
  uint64_t records = 0;         // package records written
  uint64_t record_syncs = 0;    // flushes of package records to disk (package_record_flushes)
  uint64_t copied_bytes = 0;    // bytes copied into the user tree, each digested as it came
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
// and 4 GiB; `program` is the child's program) into "snapshot" in the empty folder `temp`, which
// also holds the upload while the child runs; the child checks the manifest (format, version,
// TeX Live year, bounds, package names) and every file of every package against its size and
// SHA-256 (check_unpacked_snapshot), and answers what it checked (snapshot_answer), which this
// process reads back (read_snapshot_answer); neither the manifest in the unpacked tree nor the
// user tree is looked at. Fails with "case.snapshotBad", "case.snapshotVersion",
// "case.snapshotYear", "case.snapshotBadPath", "case.snapshotCorrupt",
// "case.snapshotWriteFailed" or the failures of unpack_upload. The caller removes `temp`. A
// `body` that `archive` views is given up (emptied) once the upload is written, and `archive`
// with it.
Result<CheckedSnapshot> unpack_case_snapshot(
    std::string_view archive, const std::filesystem::path& temp,
    const std::filesystem::path& program = unpack_child_program(), std::string* body = nullptr);

// Copies the packages of a snapshot that unpack_case_snapshot checked in `temp` and that
// `user_tree` lacks, each file through a temporary sibling that is renamed into place without
// replacing anything. A destination that already exists is left alone: identical content counts
// as in place, anything else is `kept`. Files are placed in the order of their paths, so that each
// folder of the tree is made or opened once. Each destination is read at most once and each
// source file, opened beneath `temp` without passing a link, copied at most once, however many
// packages list it, and digested as it is copied: a copy whose size or SHA-256 differs from the
// checked ones is removed and fails with "case.snapshotCorrupt". Then the package records are
// written, flushed to disk once together. Fails with "case.snapshotWriteFailed" otherwise; files
// written before a failure stay.
Result<SnapshotImport> place_case_snapshot(const CheckedSnapshot& snapshot,
                                           const std::filesystem::path& temp,
                                           const std::filesystem::path& user_tree);
// The same for a manifest (checked_snapshot_of).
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
  CheckedSnapshot snapshot;
  uint64_t upload_bytes = 0;  // what the unpacked tree came from (discard_unpacked)
};

// The first half of an import, which holds no lock: "case.unmanaged" without a user tree, then a
// scratch folder data_dir()/case/import-<pid>/XXXXXX (mkdtemp; import-<pid> goes when the last
// one of the process goes) and unpack_case_snapshot into it (with `body`, as it takes it).
Result<std::unique_ptr<UnpackedSnapshot>> unpack_snapshot_task(std::string_view archive,
                                                               std::string* body = nullptr);

// The second half, while the caller holds the case busy flag: place_case_snapshot into the user
// tree; after packages came in, the font name map and the user tree's font maps refreshed and
// the imported names dropped from the install queue. `packages` comes back sorted.
Result<SnapshotImport> place_snapshot_task(AppState& state, const UnpackedSnapshot& unpacked);

// Both halves, for a caller that holds the case busy flag throughout.
Result<SnapshotImport> import_snapshot_task(AppState& state, std::string_view archive);

// The reply {"packages","skipped","files","kept","project"}: the case guard refuses at once
// (409 "case.unmanaged" or "case.busy") and is let go again; the archive is unpacked and checked
// (unpack_snapshot_task with `body`; 409 "import.busy" when the line for the unpacking children
// is full, else 400 on failure) while other operations on the tree go on, and the case guard is
// held (again 409 when refused) only for place_snapshot_task.
Reply import_snapshot_reply(AppState& state, std::string_view archive,
                            std::string* body = nullptr);

// POST /api/case/snapshot/import: the body is the archive.
Reply handle_case_snapshot_import(AppState& state, Request& request);

// POST /api/p/:id/snapshot/import?path=<a .quorcase file of the project>.
Reply handle_project_snapshot_import(AppState& state, Request& request);

}  // namespace quor
