// The manifest of a snapshot (texlive/snapshot.h) as the unpacking child reads and checks it:
// the streaming reader of quor-case.json, the bounds of a snapshot and the checks of its
// packages, paths and files, with the failures and the work counters that the import's other
// parts share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "library/unpack.h"
#include "texlive/snapshot.h"

namespace quor {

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
// Folders of the unpacked tree. Debian's whole TeX Live tree holds 6,816 folders for its 145,134
// files, so three times that leaves room for any selection of packages and for trees laid out
// more finely, while the removal of a refused tree stays a matter of seconds: without the bound
// a snapshot of 100,000 entries makes a chain of folders for each, 150,000 folders and more.
inline constexpr size_t kSnapshotMaxFolders = 20000;

// The limits of a snapshot's tar reader: kSnapshotLimits, and at most kSnapshotMaxFolders
// folders, past which nothing more is made and the snapshot is refused: "case.snapshotBad"
// "快照里的文件夹超过上限 20000 个" (param `max`). So a refused tree never holds more.
UnpackLimits snapshot_unpack_limits();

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

// Checks an unpacked snapshot as the unpacking child does: the manifest (read_snapshot_manifest),
// its format, version and TeX Live year against `local_year` when both are known, each package's
// name and files, and every listed file (below "texmf") against its size and SHA-256, each file
// digested once however often it is listed. Fails with "case.snapshotBad",
// "case.snapshotVersion", "case.snapshotYear", "case.snapshotBadPath" or "case.snapshotCorrupt".
Result<SnapshotManifest> check_unpacked_snapshot(const std::filesystem::path& unpacked,
                                                 std::optional<uint32_t> local_year);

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
  uint64_t answer_bytes = 0;    // bytes of children's answers read (read_snapshot_answer)
  uint64_t answer_records = 0;  // records of those answers read
};
SnapshotWork snapshot_work();

// The failures the parts of a snapshot import share: "case.snapshotBad" "不是 Quor 字盘快照";
// "case.snapshotBadPath" "快照里有不该放进用户层的文件：<path>" (param `file`);
// "case.snapshotCorrupt" "快照已损坏：<path> 对不上" (param `file`); "case.snapshotWriteFailed"
// "写入用户层失败：<text>" (param `detail`).
Fail snapshot_bad_fail();
Fail snapshot_bad_path_fail(const std::string& path);
Fail snapshot_corrupt_fail(const std::string& path);
Fail snapshot_write_fail(const std::string& text);

// The counters behind snapshot_work, which the parts of an import add to.
struct SnapshotWorkCounters {
  std::atomic<uint64_t> manifest_bytes{0};
  std::atomic<uint64_t> digests{0};
  std::atomic<uint64_t> digested_bytes{0};
  std::atomic<uint64_t> manifest_tokens{0};
  std::atomic<uint64_t> manifest_kept_bytes{0};
  std::atomic<uint64_t> folders{0};
  std::atomic<uint64_t> records{0};
  std::atomic<uint64_t> copied_bytes{0};
  std::atomic<uint64_t> answer_bytes{0};
  std::atomic<uint64_t> answer_records{0};
};
SnapshotWorkCounters& snapshot_work_counters();

// The components of a path of the user tree ("" and "." left out).
std::vector<std::string_view> snapshot_path_components(std::string_view path);

// Size and SHA-256 of the regular file `rel` beneath the open folder `tree`, reached without
// passing a link; none when there is no such file. Counted in snapshot_work.
std::optional<FileDigest> digest_in_tree(int tree, const std::string& rel);

}  // namespace quor
