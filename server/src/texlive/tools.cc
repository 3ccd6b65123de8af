#include "texlive/tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "core/toolenv.h"
#include "texlive/root.h"
#include "texlive/tltext.h"

namespace quor {

namespace fs = std::filesystem;

Result<RunOutput> run_tool(const fs::path& program, std::vector<std::string> args,
                           std::chrono::steady_clock::time_point deadline) {
  Command command = tool_command(program);
  command.args = std::move(args);
  return run_limited(command, deadline);
}

Result<RunOutput> curl_download(const std::filesystem::path& curl, const std::string& url,
                                const std::filesystem::path& target,
                                std::chrono::steady_clock::time_point deadline) {
  Command command = tool_command(curl);
  command.args = {"-fsSL", "--retry", "2", "--connect-timeout", "20", "-o", target.string(), "--",
                  url};
  return run_limited(command, deadline);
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
  return fs::path(pattern);
}

}  // namespace quor
