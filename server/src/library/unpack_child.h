// Unpacking an upload in a child process of its own, under the kernel's hard limits: whatever an
// archive makes the readers (and libzip and zlib inside them) do, the work ends at a processor
// time and an address space in proportion to the upload, no file grows past the content limit
// and nothing is written outside the destination. The service waits for the child on the
// request's own thread and stays free for everything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/fail.h"
#include "library/unpack.h"

namespace quor {

// What is unpacked; each kind has the reader and the limits its route has always used.
enum class UnpackKind {
  kProject,   // unpack_archive under the import limits, then the project's checks (see below)
  kTemplate,  // unpack_archive under the template limits its program's main gives the child
  kSnapshot,  // read_tar_archive under the snapshot limits
};

// The first argument that makes quor-server, quor and the test programs an unpacking child
// before anything else runs: <program> --quor-unpack-child <kind> <upload file> <destination>.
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
UnpackChildLimits unpack_child_limits(UnpackKind kind, uint64_t upload_bytes);

// The program the children run: the running executable, resolved the first time this is asked
// (each main asks at its start, so an update that replaces the file later changes nothing).
const std::filesystem::path& unpack_child_program();

// Runs a child that unpacks the file `upload` into the existing folder `destination` under
// `limits`, confined by Landlock to writing beneath `destination` (without Landlock in the
// kernel the child runs unconfined, under the same limits). Returns the reader's Fail as the
// reader gave it (code, message and params), or, when the child reached a limit:
// "import.cpuLimit" "解压占用处理器时间超过上限 <max> 秒", "import.memoryLimit" "解压所需内存超过上限
// <max> MB", "import.fileSizeLimit" "解压出的单个文件超过上限 <max> MB" or "import.timeLimit"
// "解压超过时限 <max> 秒", each with the param `max`; a child that ended any other way is
// "import.unpackFailed" "解压失败：解压进程意外结束" with `detail` how it ended. A child that cannot be
// started is the runner's "run.startFailed". On any failure `destination` is removed.
// A project child (kProject), once unpacked, also removes ".quor-archived" from the folder that
// holds the sources (archive_root) and fails with "import.noTex" "压缩包里没有 .tex 文件" when no
// .tex file is there.
Status unpack_in_child(UnpackKind kind, const std::filesystem::path& upload,
                       const std::filesystem::path& destination, const UnpackChildLimits& limits);

// Writes `bytes` to the new file `upload` (mode 0600; its folder should be one only this user can
// enter), runs unpack_in_child with the limits for its size and removes the file again.
// A failure to write it is "import.tempDir".
Status unpack_upload(UnpackKind kind, std::string_view bytes, const std::filesystem::path& upload,
                     const std::filesystem::path& destination);

// The child's whole life, from main when argv[1] is kUnpackChildArg: unpacks (a template under
// `template_limits`, which the templates define), prints its outcome
// on standard output as one JSON object ({"ok":true}, the reader's Fail as
// {"code","message","params"}, or {"limit":"memory"} when the address space ran out) and returns
// the exit status.
int unpack_child_main(int argc, char** argv, const UnpackLimits& template_limits);

}  // namespace quor
