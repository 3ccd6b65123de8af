// Finding tlmgr and the TeX Live it belongs to.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fail.h"
#include "core/runner.h"

namespace quor {

// Runs a TeX Live tool (a bare name is looked up on the tool search path) with `args` in the
// tool environment until `deadline`, without caps, line sink or cancel.
Result<RunOutput> run_tool(const std::filesystem::path& program, std::vector<std::string> args,
                           std::chrono::steady_clock::time_point deadline);

// Downloads `url` into `target` with `curl` (two retries, a 20-second connect timeout, the
// address after "--") in the tool environment until `deadline`. The download stops once it
// passes `max_bytes`: curl's --max-filesize for an announced size, and a file-size limit on the
// curl process for a stream that announces none (download_too_big tells).
Result<RunOutput> curl_download(const std::filesystem::path& curl, const std::string& url,
                                const std::filesystem::path& target,
                                std::chrono::steady_clock::time_point deadline,
                                uint64_t max_bytes);

// Whether a download of curl_download went past `max_bytes`: curl refused the announced size,
// its file-size limit stopped it, or `target` holds more than `max_bytes`.
bool download_too_big(const RunOutput& run, const std::filesystem::path& target,
                      uint64_t max_bytes);

// The cap on a downloaded package database (texlive.tlpdb).
inline constexpr uint64_t kTlpdbMaxBytes = 512ull * 1024 * 1024;

// The operating system's text of a program that could not be started.
std::string start_error_text(const Fail& fail);

// The file named "tlmgr" on the tool search path.
std::optional<std::filesystem::path> find_tlmgr();

// Whether the installation of `tlmgr` takes installs without an administrator: its root's tlpkg
// folder lets this user create a file (one is made and removed again).
bool installation_writable(const std::filesystem::path& tlmgr);

// Whether this user may create a file in `folder`: a new empty file ".quor-probe-<pid>-…" is
// made there and removed again.
bool probe_writable(const std::filesystem::path& folder);

// Whether changing the TeX Live of the tool search path needs an administrator: false for the
// built-in TeX (`builtin`) and when tlmgr or its root is not found; otherwise whether the root's
// tlpkg folder refuses a new file.
bool tex_needs_admin(bool builtin);

// The system's temporary folder: TMPDIR, else "/tmp".
std::filesystem::path system_temp_dir();

// A new folder from mkdtemp in the system's temporary folder: `prefix`, the process id, "-" and
// six random characters, mode 0700, holding Quor's mark (mark_own_folder_at, core/workfolder.h),
// locked until the folder is removed or the process ends. None when it cannot be made.
std::optional<std::filesystem::path> make_private_temp_dir(std::string_view prefix);

// A new scratch folder of a snapshot import in the folder `imports` ("import-<pid>" of the data
// folder's "case"): mkdtemp's six random characters, mode 0700, holding Quor's mark
// (mark_own_folder_at, core/workfolder.h) until it is removed or the process ends. None when it
// cannot be made (errno tells why).
std::optional<std::filesystem::path> make_import_scratch_folder(
    const std::filesystem::path& imports);

// Removes what installs and runs of processes that are no longer running left behind: in
// `temp_dir` the folders "quor-tlmgr-<pid>-…", "quor-tl-<pid>-…", "quor-engine-<pid>-…" and
// "quor-work-<pid>-…" (RunFolder, core/workfolder.h), in `case_dir` the scratch folders of the
// folders "import-<pid>" (make_import_scratch_folder) and then each such folder left empty. A
// folder goes only when the name has exactly that form, it is this user's own folder (not a
// link, which is left alone) and it holds Quor's mark with no process, in any PID namespace or
// on any machine, holding it (leftover_folders, core/workfolder.h): a folder without the mark
// stays whatever its name. Nothing inside is followed through a link; the import scratch
// folders, which hold trees that unpacking children made, are moved out of the way at once and
// removed in the background by removal children (discard_unpacked). Returns how many were
// removed or moved.
size_t remove_install_leftovers(const std::filesystem::path& temp_dir,
                                const std::filesystem::path& case_dir);

}  // namespace quor
