#include "desktop/login_path.h"

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "core/paths.h"
#include "core/runner.h"
#include "tex/detect.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

constexpr auto kLoginShellDeadline = std::chrono::seconds(3);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, left by lossy decoding

std::vector<std::string> split_colon(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, colon - start));
    start = colon + 1;
  }
}

// Whether the path is absolute, and its components without empty and "." ones.
std::pair<bool, std::vector<std::string_view>> folder_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return {path.starts_with('/'), parts};
}

bool is_folder(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_directory(path, ec) && !ec;
}

}  // namespace

std::vector<std::string> login_path_entries(std::string_view output) {
  if (!is_valid_utf8(output)) return {};
  size_t first = output.find(kLoginPathMarker);
  if (first == std::string_view::npos) return {};
  std::string_view rest = output.substr(first + kLoginPathMarker.size());
  size_t second = rest.find(kLoginPathMarker);
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return split_colon(rest);
}

std::vector<std::string> probe_login_path() {
  const char* shell = std::getenv("SHELL");
  Command command;
  command.program = shell ? shell : "/bin/sh";
  if (command.program.empty()) return {};
  command.args = {"-l", "-c", "printf '\\n__QUOR__%s__QUOR__' \"$PATH\""};
  command.new_session = true;
  command.discard_stderr = true;
  Result<RunOutput> ran =
      run_limited(command, std::chrono::steady_clock::now() + kLoginShellDeadline);
  if (!ran || ran->timed_out) return {};
  // The runner decodes lossily; a replacement character means the shell wrote invalid UTF-8.
  if (ran->output.find(kReplacement) != std::string::npos) return {};
  return login_path_entries(ran->output);
}

bool same_path_folder(std::string_view a, std::string_view b) {
  return folder_components(a) == folder_components(b);
}

std::string augmented_path(const std::optional<std::string>& process_path,
                           const std::vector<std::string>& login,
                           const std::vector<std::string>& well_known) {
  std::vector<std::string> list;
  if (process_path) list = split_colon(*process_path);
  auto add = [&list](const std::string& entry) {
    if (!is_folder(entry)) return;
    for (const std::string& present : list) {
      if (same_path_folder(present, entry)) return;
    }
    list.push_back(entry);
  };
  for (const std::string& entry : login) add(entry);
  for (const std::string& entry : well_known) add(entry);
  std::string joined;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) joined += ':';
    joined += list[i];
  }
  return joined;
}

std::vector<std::string> well_known_path_folders(const fs::path& texlive_base) {
  std::vector<std::string> folders;
  std::optional<std::pair<unsigned, fs::path>> newest;
  std::error_code ec;
  for (fs::directory_iterator it(texlive_base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() != 4 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    fs::path bin = it->path() / "bin" / std::string(tex_platform());
    std::error_code dir_ec;
    if (!fs::is_directory(bin, dir_ec)) continue;
    unsigned year = static_cast<unsigned>(std::stoul(name));
    if (!newest || year > newest->first) newest.emplace(year, bin);
  }
  if (newest) folders.push_back(newest->second.string());
  folders.push_back("/usr/local/bin");
  return folders;
}

void augment_path() {
  const char* path = std::getenv("PATH");
  std::optional<std::string> process_path;
  if (path) process_path = path;
  std::string repaired =
      augmented_path(process_path, probe_login_path(), well_known_path_folders());
  ::setenv("PATH", repaired.c_str(), 1);
}

}  // namespace quor
