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
#include "texlive/snapshot_answer.h"
#include "texlive/snapshot_manifest.h"
#include "texlive/snapshot_place.h"

namespace quor {

struct AppState;

// The largest snapshot the import routes take in; the project route takes its file under the
// same bound.
inline constexpr uint64_t kSnapshotBodyLimit = 1073741824;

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
// with it; a `body` that is a file is linked into place as the upload (`archive` is not looked
// at), and of it this process reads only its first block.
Result<CheckedSnapshot> unpack_case_snapshot(
    std::string_view archive, const std::filesystem::path& temp,
    const std::filesystem::path& program = unpack_child_program(), Upload* body = nullptr);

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
                                                               Upload* body = nullptr);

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
Reply import_snapshot_reply(AppState& state, std::string_view archive, Upload* body = nullptr);

// POST /api/case/snapshot/import: the body is the archive.
Reply handle_case_snapshot_import(AppState& state, Request& request);

// POST /api/p/:id/snapshot/import?path=<a .quorcase file of the project>: the file is opened
// (400 "file.readFailed" when it cannot be, is no regular file or is over kSnapshotBodyLimit)
// and handed on as an upload that is a file, never read into this process.
Reply handle_project_snapshot_import(AppState& state, Request& request);

}  // namespace quor
