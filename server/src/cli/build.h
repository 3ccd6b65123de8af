// The build command's work folder: one per project under "<data dir>/cli", named from the
// canonical project path, locked while a build of that project runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "cli/context.h"
#include "cli/output.h"
#include "core/data_locks.h"

namespace quor {

// The 16 hexadecimal digits naming the work folder of `project`: SipHash-1-3 (keys zero) of the
// path's components without separators, then a 64-bit counter that adds each component's length
// and rotates right by 2 bits after each, little-endian.
std::string build_work_dir(const std::filesystem::path& project);

// The held lock of a work folder: its ".lock" file, with an exclusive flock.
class WorkDirLock {
 public:
  explicit WorkDirLock(HeldLock lock) : lock_(std::move(lock)) {}

 private:
  HeldLock lock_;
};

// Locks the work folder open as `work_fd` (at `work`), waiting for a build of the same project in
// another process (announced once on standard error unless in JSON mode), at most until
// `deadline`, the end of the build's time limit. "build.workDir" (exit 3) when it cannot;
// "build.lockTimeout" (exit 1, as a build that ran out of time) when the deadline came first.
std::variant<WorkDirLock, CliError> lock_work_dir(const CliContext& ctx, int work_fd,
                                                  const std::filesystem::path& work,
                                                  std::chrono::steady_clock::time_point deadline);

// Copies `pdf` (a regular file of at most `max_bytes`) to `destination` through a new temporary
// sibling renamed over it, so a link at the destination is replaced, never written through, and
// a failure leaves the old file whole. A destination that exists and is not a regular file
// (links followed: a device, a FIFO, a folder) is refused and left alone. The content is
// streamed, holes of a sparse file kept. What failed, on failure.
struct PdfCopyFailure {
  std::string text;  // the system's error text, or the refusal's
  int error = 0;     // the errno; 0 for a destination refused as no regular file
};
std::optional<PdfCopyFailure> copy_pdf(const std::filesystem::path& pdf,
                                       const std::filesystem::path& destination,
                                       uint64_t max_bytes);

}  // namespace quor
