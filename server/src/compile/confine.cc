#include "compile/confine.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/landlock.h"
#include "core/toolenv.h"

namespace quor {

namespace fs = std::filesystem;

namespace {

// The kpathsea variables whose folders TeX programs write to.
constexpr const char* kWriteVars[] = {"TEXMFVAR", "TEXMFCONFIG", "TEXMFCACHE", "VARTEXFONTS"};

// Splits a kpathsea path list (":" or ";" separated, "!!" marks) into absolute folders.
void add_folders(std::string_view list, std::vector<fs::path>& folders) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(":;\n", start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    start = end + 1;
    while (item.starts_with("!!")) item.remove_prefix(2);
    if (item.empty() || item.front() != '/' || item.find_first_of("{}$") != std::string_view::npos) {
      continue;
    }
    fs::path folder = fs::path(std::string(item)).lexically_normal();
    bool known = false;
    for (const fs::path& have : folders) known = known || have == folder;
    if (!known) folders.push_back(folder);
  }
}

// kpathsea's values of kWriteVars for the current tool environment, one per line.
std::string kpathsea_write_values() {
  Command command = tool_command("kpsewhich");
  std::string wanted;
  for (const char* var : kWriteVars) {
    wanted += "$";
    wanted += var;
    wanted += "\n";
  }
  command.args = {"-expand-var=" + wanted};
  auto run = run_limited(command, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (!run.ok() || !run->success) return {};
  return run->output;
}

// What kpathsea's answer depends on: the tool environment's PATH and variables, and the
// process's HOME and kpathsea variables.
std::string tool_env_key() {
  auto env = current_tool_env();
  std::string key = env->path.value_or("");
  for (const auto& [name, value] : env->vars) key += "\n" + name + "=" + value;
  for (const char* name : {"HOME", "PATH", "TEXMFVAR", "TEXMFCONFIG", "TEXMFCACHE", "VARTEXFONTS"}) {
    const char* value = std::getenv(name);
    key += "\n";
    key += name;
    if (value != nullptr) key += std::string("=") + value;
  }
  return key;
}

// fontconfig's per-user cache, which xelatex refreshes when fonts changed.
std::optional<fs::path> fontconfig_cache() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "fontconfig";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".cache" / "fontconfig";
  return std::nullopt;
}

}  // namespace

Confinement compile_confinement(const fs::path& out_dir, const fs::path& project_dir) {
  static std::mutex mutex;
  static std::map<std::string, std::string> answers;  // tool env key -> kpathsea's values
  const std::string key = tool_env_key();
  std::optional<std::string> known;
  {
    std::lock_guard lock(mutex);
    auto found = answers.find(key);
    if (found != answers.end()) known = found->second;
  }
  if (!known && landlock_abi() == 0) {
    known = std::string();  // nothing will enforce the list: kpathsea is not asked
  } else if (!known) {
    known = kpathsea_write_values();
    std::lock_guard lock(mutex);
    if (answers.size() > 16) answers.clear();
    answers.emplace(key, *known);
  }

  Confinement confinement;
  std::error_code ec;
  for (const fs::path& folder : {out_dir, project_dir}) {
    fs::path absolute = fs::absolute(folder, ec);
    confinement.write_beneath.push_back(ec ? folder : absolute.lexically_normal());
  }
  for (const char* var : kWriteVars) {
    if (auto value = tool_env_var(var)) add_folders(*value, confinement.write_beneath);
  }
  add_folders(*known, confinement.write_beneath);
  if (auto cache = fontconfig_cache()) confinement.write_beneath.push_back(*cache);
  // Landlock can only allow a folder that exists: a fresh user's TeX variable tree or font
  // folder (mktexpk, luaotfload and fontconfig make them on first use) is made here, or the
  // first font a compile must generate or cache would be refused.
  if (landlock_abi() > 0) {
    for (size_t i = 2; i < confinement.write_beneath.size(); ++i) {
      fs::create_directories(confinement.write_beneath[i], ec);
    }
  }
  confinement.write_beneath.push_back("/dev");
  return confinement;
}

void confine_compile_command(Command& command, const Confinement& confinement) {
  if (!confinement.write_beneath.empty()) {
    command.env.emplace_back("TMPDIR", confinement.write_beneath.front().native());
  }
  command.confine = confinement;
}

}  // namespace quor
