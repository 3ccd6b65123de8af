#include "texlive/tools.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/beneath.h"

#include "core/toolenv.h"
#include "core/workfolder.h"
#include "library/unpack_child.h"
#include "texlive/root.h"
#include "texlive/tltext.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// Far above what curl needs; the memory cap comes only with the file-size cap.
constexpr uint64_t kCurlMemoryBytes = 1024ull * 1024 * 1024;

}  // namespace

Result<RunOutput> run_tool(const fs::path& program, std::vector<std::string> args,
                           std::chrono::steady_clock::time_point deadline) {
  Command command = tool_command(program);
  command.args = std::move(args);
  return run_limited(command, deadline);
}

Result<RunOutput> curl_download(const std::filesystem::path& curl, const std::string& url,
                                const std::filesystem::path& target,
                                std::chrono::steady_clock::time_point deadline,
                                uint64_t max_bytes) {
  Command command = tool_command(curl);
  command.args = {"-fsSL", "--retry", "2", "--connect-timeout", "20", "--max-filesize",
                  std::to_string(max_bytes), "-o", target.string(), "--", url};
  // One byte more than allowed may be written, so an overlong stream is told from an exact one.
  RunLimits limits;
  limits.memory_bytes = kCurlMemoryBytes;
  limits.file_size_bytes = max_bytes + 1;
  return run_limited(command, deadline, limits);
}

bool download_too_big(const RunOutput& run, const fs::path& target, uint64_t max_bytes) {
  if (run.limit == LimitKind::FileSize) return true;
  // curl's exit status 63: the announced size exceeds --max-filesize; 23: a write failed, as at
  // the file-size limit.
  std::error_code ec;
  uint64_t size = fs::file_size(target, ec);
  if (!ec && size > max_bytes) return true;
  return !run.success && (run.output.find("(63)") != std::string::npos ||
                          run.output.find("Maximum file size exceeded") != std::string::npos ||
                          run.output.find("(23)") != std::string::npos);
}

std::string start_error_text(const Fail& fail) {
  if (fail.params.contains("detail") && fail.params["detail"].is_string()) {
    return fail.params["detail"].get<std::string>();
  }
  return fail.message;
}

std::optional<fs::path> find_tlmgr() {
  std::optional<std::string> path = tool_search_path();
  if (!path) return std::nullopt;
  return find_in_path(*path, "tlmgr");
}

bool installation_writable(const fs::path& tlmgr) {
  std::optional<fs::path> root = texlive_root_from_tlmgr(tlmgr);
  return root && probe_writable(*root / "tlpkg");
}

bool probe_writable(const fs::path& folder) {
  // A fresh name each time (mkstemp), so a leftover or a link of that name cannot be written
  // through or mistaken for a refusal.
  std::string pattern = (folder / (".quor-probe-" + std::to_string(getpid()) + "-XXXXXX")).string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) return false;
  close(fd);
  unlink(pattern.c_str());
  return true;
}

bool tex_needs_admin(bool builtin) {
  if (builtin) return false;
  std::optional<fs::path> tlmgr = find_tlmgr();
  if (!tlmgr) return false;
  std::optional<fs::path> root = texlive_root_from_tlmgr(*tlmgr);
  return root && !probe_writable(*root / "tlpkg");
}

fs::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::optional<fs::path> make_private_temp_dir(std::string_view prefix) {
  std::string pattern =
      (system_temp_dir() / (std::string(prefix) + std::to_string(getpid()) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  // Unmarked (no room for the mark's file) it still serves; the sweep then leaves it alone.
  (void)mark_own_folder_at(pattern);
  return fs::path(pattern);
}

namespace {

size_t remove_leftovers_in(const fs::path& folder, const std::vector<LeftoverForm>& forms) {
  UniqueFd dir;
  if (open_folder(folder, dir)) return 0;
  return remove_leftover_folders(dir.get(), forms);
}

// The scratch folders of snapshot imports that ended processes left in the folders
// "import-<pid>" of `case_dir` (each marked by its import, make_import_scratch_folder), which hold
// trees an unpacking child made: set aside and removed by removal children (discard_unpacked),
// never here. A folder "import-<pid>" that is empty then goes too; what else it holds stays.
size_t remove_import_leftovers(const fs::path& case_dir) {
  UniqueFd cases;
  if (open_folder(case_dir, cases)) return 0;
  size_t removed = 0;
  for (const std::string& name : folder_names(cases.get(), SIZE_MAX)) {
    if (!leftover_pid(name, "import-", false)) continue;
    UniqueFd imports(
        ::openat(cases.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!imports || ::fstat(imports.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    for (const std::string& scratch : folder_names(imports.get(), SIZE_MAX)) {
      if (!left_by_ended_maker(imports.get(), scratch)) continue;
      discard_unpacked(UnpackKind::kSnapshot, 0, case_dir / name / scratch);
      ++removed;
    }
    (void)::unlinkat(cases.get(), name.c_str(), AT_REMOVEDIR);
  }
  return removed;
}

}  // namespace

std::optional<fs::path> make_import_scratch_folder(const fs::path& imports) {
  std::string pattern = (imports / "XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  (void)mark_own_folder_at(pattern);
  return fs::path(pattern);
}

size_t remove_install_leftovers(const fs::path& temp_dir, const fs::path& case_dir) {
  return remove_leftovers_in(temp_dir,
                             {{"quor-tlmgr-", true},
                              {"quor-tl-", true},
                              {"quor-engine-", true},
                              {"quor-work-", true}}) +
         remove_import_leftovers(case_dir);
}

}  // namespace quor
