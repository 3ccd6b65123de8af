// Unpacking an upload in a child process of its own, under the kernel's hard limits: whatever an
// archive makes the readers (and libzip and zlib inside them) do, the work ends at a processor
// time and an address space in proportion to the upload, no file grows past the content limit
// and nothing is written outside the destination. The service waits for the child on the
// request's own thread and stays free for everything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "core/request.h"
#include "library/unpack.h"

namespace quor {

// What is unpacked; each kind has the reader and the limits its route has always used.
enum class UnpackKind {
  kProject,   // unpack_archive under the import limits, then the project's checks (see below)
  kTemplate,  // unpack_archive under the template limits its program's main gives the child
  kSnapshot,  // read_tar_archive under the snapshot limits, then the snapshot's own check
};

// The first argument that makes quor-server, quor and the test programs an unpacking child
// before anything else runs: <program> --quor-unpack-child <kind> <upload file> <destination>
// <argument> <walls>, where kind is "project", "template", "snapshot" or "remove" (which empties
// the destination and takes "-" for the upload), the argument is what the kind's check is given
// ("-" for none) and walls are the walls of the child's row on this kernel (walls_text,
// core/walls.h), which the child puts up and checks.
inline constexpr std::string_view kUnpackChildArg = "--quor-unpack-child";

// The hard limits of one child.
struct UnpackChildLimits {
  uint64_t cpu_seconds = 0;          // RLIMIT_CPU
  uint64_t address_space_bytes = 0;  // RLIMIT_AS
  uint64_t file_size_bytes = 0;      // RLIMIT_FSIZE: the kind's content limit
  std::chrono::seconds wall{0};      // the last bound, for a child that waits instead of working
};

// The limits of a child that unpacks an upload of `upload_bytes`: a small constant plus a share
// per MiB of processor time and of address space (see the definitions), the content limit of the
// kind as the largest file, and ten times the processor time plus two minutes as the deadline.
// A child that removes what such a child made gets the same limits.
UnpackChildLimits unpack_child_limits(UnpackKind kind, uint64_t upload_bytes);

// The program the children run: "/proc/self/exe", the very program that runs this process,
// whatever has become of its file on disk since it started.
const std::filesystem::path& unpack_child_program();

// At most this many children unpack uploads of any size at once in a process; the others wait
// for their turn in the order they came. Beside them kSmallUploadSlots more take small uploads
// only (small_upload), so that a small import never waits behind the unpacking of large ones: a
// small upload takes one of these slots when it is first in line and one is free, else the small
// uploads' own slot when it is the first small upload in line, passing the large ones that wait.
// The removal children run beside them in the background.
inline constexpr int kUnpackChildSlots = 2;
inline constexpr int kSmallUploadSlots = 1;

// An upload is small when it has at most kSmallUploadBytes and may hold at most
// kSmallUploadEntries entries by what is known before it is unpacked: the entries a ZIP's end
// records declare (the most that any of them in its last 64 KiB declares; none, or a Zip64 one,
// is not small), and for a tar, which declares no count, one entry for every 512 bytes of the
// tar: its size, or for a gzip-compressed one the size its gzip trailer declares. A stream that
// declares less than it holds only waits in another line: its limits stay those of its size.
inline constexpr uint64_t kSmallUploadBytes = uint64_t{1} << 20;
inline constexpr uint64_t kSmallUploadEntries = 1000;
// Whether the upload `bytes`, unpacked as `kind` (a snapshot is always read as a tar), is small.
bool small_upload(UnpackKind kind, std::string_view bytes);

// At most this many trees set aside are removed at once, each by its own removal children, which
// run at idle priority (Command::idle_priority): they take only the processor time and disk
// bandwidth that nothing else wants, so a backlog of trees slows no import.
inline constexpr int kRemovalChildSlots = 3;
// While an unpacking child holds a slot, at most this many removal children run: the others give
// way and wait for their turn until the import's child ends.
inline constexpr int kRemovalChildrenBesideImport = 1;

// What the children of this process did, for tests and measurements.
struct UnpackChildCounts {
  uint64_t started = 0;          // unpacking children started
  uint64_t removals = 0;         // removing children started
  uint64_t removals_gave_way = 0;  // removing children stopped to give way to an import
  uint64_t running = 0;          // slots held now, the small uploads' own among them
  uint64_t peak = 0;             // the most slots held at once
  uint64_t small_slot = 0;       // children started in the small uploads' own slot
  uint64_t waiting = 0;          // callers waiting for a slot now
  uint64_t entries_checked = 0;  // entries the service looked at in the trees it took
  uint64_t busy = 0;             // uploads answered "import.busy": the line was full
  uint64_t discarded = 0;        // trees set aside for their removal in the background
  uint64_t discards_pending = 0; // trees set aside whose removal has not ended yet
  uint64_t output_bytes = 0;     // bytes of the children's output that the service kept
  uint64_t removing = 0;         // trees being removed now
  uint64_t removing_peak = 0;    // the most trees removed at once
  uint64_t removal_children = 0;  // removal children running now
  // The most removal children that ran at once while an unpacking child held a slot.
  uint64_t removal_children_beside_import_peak = 0;
};
UnpackChildCounts unpack_child_counts();

// The longest first line of a child's output, its outcome: a Fail names at most a few paths.
// A longer one, or one that nests deeper than an outcome does ({"params":{"names":[…]}}, three
// levels), is no outcome, refused before it is parsed.
inline constexpr size_t kUnpackOutcomeLimit = size_t{1} << 20;
inline constexpr size_t kUnpackOutcomeNesting = 3;

// At most this many callers wait in line for a slot; the next one is answered "import.busy"
// "已有 <max> 个导入在排队等待解压，请稍后再试" (param `max`) at once, before its upload is written.
inline constexpr int kUnpackChildWaiting = 8;

// "import.busy", counted as such, when the line of waiting uploads is full now, so that a route
// can refuse an upload before it reads the body; none when there is room. The room may be gone
// again when the upload comes to take its place: unpack_upload checks once more.
std::optional<Fail> unpack_line_full();

// The HTTP status of an unpacking Fail: 409 for "import.busy" (as the other ".busy" refusals),
// else 400.
int unpack_fail_status(const Fail& fail);

// How a child is run beyond its kind and limits.
struct UnpackChildOptions {
  std::string argument = "-";                       // handed to the kind's check
  std::filesystem::path program = unpack_child_program();
  // Receives the payload of a successful child's answer (what the kind's check gave, at most
  // `answer_limit` bytes); none is read without it. Of a child's output the service reads no more
  // than its outcome (kUnpackOutcomeLimit), a line break and `answer_limit` bytes: a child that
  // writes more is stopped, and answered "import.unpackFailed" with `detail` "answer too long".
  std::string* answer = nullptr;
  size_t answer_limit = 0;
};

// Runs a child that unpacks the file `upload` into the existing folder `destination` under
// `limits`, with the walls of its row (core/walls.h, ChildKind::kUnpacking): chrooted into
// `destination` in a user namespace of its own and, where the kernel has Landlock, confined by
// it to making folders and regular files there (with neither in the kernel no child runs:
// "import.unpackFailed", `detail` "the kernel has neither user namespaces nor Landlock"); once
// set up, before it reads the upload, the child refuses itself every new process and program
// (core/seccomp.h). The child proves each wall inside itself by its effect and goes no further
// without one: "import.unpackFailed", `detail` "a wall is missing: <wall>: <what>". The child
// waits for one of the process's kUnpackChildSlots first (or, when the file `upload` is small
// (small_upload), for the small uploads' own slot, whichever comes first), within the limits'
// wall time, in a line of at most kUnpackChildWaiting callers ("import.busy" when it is full).
// Its answer counts only when it exited with status 0, and a tree it leaves is taken only when
// check_unpacked_tree (library/archive.h) accepts it; a snapshot's tree is not walked, its
// caller takes from it only what the checked answer lists. Returns the reader's Fail as the
// reader gave it (code, message and params), or, when the child reached a limit:
// "import.cpuLimit" "解压占用处理器时间超过上限 <max> 秒", "import.memoryLimit" "解压所需内存超过上限
// <max> MB", "import.fileSizeLimit" "解压出的单个文件超过上限 <max> MB" or "import.timeLimit"
// "解压超过时限 <max> 秒", each with the param `max`; "import.timeLimit" "等待解压超过时限 <max> 秒"
// when no slot came in that time; a child that ended any other way is "import.unpackFailed"
// "解压失败：解压进程意外结束" with `detail` how it ended. A child that cannot be started is the
// runner's "run.startFailed". On any failure `destination` is gone when this returns: set aside
// (discard_unpacked) and removed afterwards, in the background, by children that only remove.
// A project child (kProject), once unpacked, also removes ".quor-archived" from the folder that
// holds the sources (archive_root) and fails with "import.noTex" "压缩包里没有 .tex 文件" when no
// .tex file is there.
Status unpack_in_child(UnpackKind kind, const std::filesystem::path& upload,
                       const std::filesystem::path& destination, const UnpackChildLimits& limits,
                       const UnpackChildOptions& options = {});

// Takes a place in line (or answers "import.busy" at once), writes `bytes` to the new file
// `upload` (mode 0600; its folder should be one only this user can enter), runs unpack_in_child
// with the limits for its size and removes the file again. A failure to write it is
// "import.tempDir".
Status unpack_upload(UnpackKind kind, std::string_view bytes, const std::filesystem::path& upload,
                     const std::filesystem::path& destination,
                     const UnpackChildOptions& options = {});
// The same for an upload whose bytes the caller gives up: `body` is emptied (its memory let go)
// once written, so that an upload waiting for a slot holds its file, not its bytes.
Status unpack_upload(UnpackKind kind, std::string&& body, const std::filesystem::path& upload,
                     const std::filesystem::path& destination,
                     const UnpackChildOptions& options = {});

// An upload as a route hands it on: its bytes, or the file its request's body was written to as
// it arrived (Request::body_file, core/request.h).
struct Upload {
  explicit Upload(std::string given) : bytes(std::move(given)) {}
  explicit Upload(std::shared_ptr<BodyFile> given) : file(std::move(given)) {}
  std::string bytes;               // when `file` is not set
  std::shared_ptr<BodyFile> file;  // the body's file, when set
  uint64_t size() const { return file ? file->size : bytes.size(); }
};
// The upload of a request: its body's file where the route took it as one, else its body.
Upload upload_of(Request& request);
// The same for an Upload: its bytes as above, or its file, which is linked into place as
// `upload` (copied there, in the kernel, where it lies on another file system), never read into
// this process's memory.
Status unpack_upload(UnpackKind kind, Upload&& body, const std::filesystem::path& upload,
                     const std::filesystem::path& destination,
                     const UnpackChildOptions& options = {});

// Has the folder `tree` that a child of `kind` unpacked from an upload of `upload_bytes` removed
// with what it holds, without waiting: an empty one is removed here; anything more is moved out
// of the way (into the folder "discard" of the data folder, or into a folder ".quor-discard"
// beside the folder holding `tree`'s staging folder when the data folder lies on another file
// system) and removed in the background by children that only remove, one after another, under
// the limits of the child that made it and at idle priority, each going on where the one before
// stopped; up to kRemovalChildSlots trees go at once. This process never removes the tree
// itself. What 8 such children leave waits for the next start.
void discard_unpacked(UnpackKind kind, uint64_t upload_bytes, const std::filesystem::path& tree);

// Has the trees left in the discard folders removed in the background as discard_unpacked does:
// the data folder's, and ".quor-discard" in each folder of `beside`; the trees that a process
// still running set aside are its own. At start, for what a process that ended left.
void resume_discards(const std::vector<std::filesystem::path>& beside);

// What the areas above the library lend the unpacking child.
struct UnpackChildHooks {
  UnpackLimits template_limits;  // the limits of a template upload
  // The check of an unpacked snapshot (the folder it was unpacked into, and the argument the
  // service gave); its Fail is the child's answer, and on success what it puts in `answer` is
  // the answer's payload.
  Status (*check_snapshot)(const std::filesystem::path& unpacked, std::string_view argument,
                           std::string& answer) = nullptr;

  // For tests only: what runs in place of the kind's reader, on the mapped upload, once the
  // child is set up: a stand-in for a reader that an upload has taken over; in a removal child,
  // in place of the removal, with no upload. None in the programs.
  Status (*stand_in_reader)(std::string_view upload, const std::filesystem::path& destination) =
      nullptr;

  // The limits of a snapshot's tar reader: kSnapshotLimits and the bounds of a snapshot's tree.
  UnpackLimits snapshot_limits = kSnapshotLimits;
};

// The child's whole life, from main when argv[1] is kUnpackChildArg: adds "others may write" to
// its file-creation mask, puts up the walls it was handed and proves each (core/walls.h:
// Landlock's rule on writes applied to itself, its chroot into its tree, then Landlock's network
// and scope rules where the kernel has them, landlock_isolate_self, and the system calls of its
// kind, allow_only_child_calls, core/seccomp.h; a wall that is not up makes it answer
// "import.unpackFailed" naming it), then, and only then, reads its upload and unpacks (a template under
// the hooks' template limits, a snapshot then checked by the hooks' check), prints its outcome on
// standard output as one JSON object ({"ok":true}, the
// Fail as {"code","message","params"}, or {"limit":"memory"} when the address space ran out),
// after {"ok":true} a line break and the check's payload when it gave one, and returns the exit
// status. A "remove" child empties its destination.
int unpack_child_main(int argc, char** argv, const UnpackChildHooks& hooks);

}  // namespace quor
