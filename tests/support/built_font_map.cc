#include "built_font_map.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/paths.h"
#include "core/toolenv.h"
#include "made_once.h"
#include "tex/fontmap.h"
#include "test_support.h"

namespace quor_test {

namespace {

// Size and modification time of `path`, or "-" when it cannot be read.
std::string identity_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// What the map of the TeX on `path` is made from, as far as a test can tell it cheaply: the
// program that checks it (quor-server, built from the same code as this program's map) and the
// file databases (ls-R) of the TeX trees, which TeX Live's installs write anew. Once a process.
std::string map_key(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::string> keys;
  std::lock_guard lock(mutex);
  if (auto it = keys.find(path); it != keys.end()) return it->second;
  std::string key = "build_fontspec_map, PATH " + path + ", HOME without fonts\nquor-server " +
                    identity_of(QUOR_SERVER_BIN) + "\n";
  const std::optional<std::string> databases = program_output(
      fs::temp_directory_path(), {"/usr/bin/env", "PATH=" + path, "kpsewhich", "--all", "ls-R"});
  const std::string listed = databases.value_or("");
  for (std::string_view line : quor::text_lines(listed)) {
    if (!line.empty()) key += std::string(line) + " " + identity_of(fs::path(line)) + "\n";
  }
  keys.emplace(path, key);
  return key;
}

}  // namespace

fs::path built_font_map(const std::string& path) {
  return made_once("font-name-map", map_key(path), [&](const fs::path& made) {
    TempDir scratch{"quor-font-map-"};
    fs::create_directories(scratch.path / "data");
    fs::create_directories(scratch.path / "home");
    std::optional<fs::path> tree;
    {
      // The map's code finds the data folder, the home folder (TEXMFHOME) and the tools as a
      // service does: through QUOR_HOME, HOME and the tool path.
      // A tool environment is set only where one was set already: an in-process service that
      // starts later installs its own only into an empty slot.
      ScopedEnv data("QUOR_HOME", (scratch.path / "data").string());
      ScopedHome home(scratch.path / "home");
      ScopedEnv tool_path("PATH", path);
      std::shared_ptr<const quor::ToolEnv> before =
          quor::tool_env_installed() ? quor::current_tool_env() : nullptr;
      if (before) {
        quor::ToolEnv tools;
        tools.path = path;
        quor::set_tool_env(tools);
      }
      tree = quor::build_fontspec_map();
      if (before) quor::set_tool_env(*before);
    }
    if (!tree) return false;
    std::error_code ec;
    fs::copy(*tree, made / "fontspec", fs::copy_options::recursive, ec);
    return !ec;
  }) / "fontspec";
}

void give_built_font_map(const fs::path& data, const std::string& path) {
  // Without kpsewhich on the path a service builds no map, and has none to be given. The map is
  // what that kpsewhich answers: it is built once for the folder kpsewhich is in, whatever else
  // the path holds, so that a test's own tools before it do not make a map of their own.
  if (fs::exists(data / "fontspec")) return;
  const std::optional<fs::path> kpsewhich = quor::find_in_path(path, "kpsewhich");
  if (!kpsewhich) return;
  fs::create_directories(data);
  fs::copy(built_font_map(kpsewhich->parent_path().string()), data / "fontspec",
           fs::copy_options::recursive);
}

std::function<void(std::map<std::string, std::string>&)> with_built_font_map(
    std::function<void(std::map<std::string, std::string>&)> then) {
  return [then = std::move(then)](std::map<std::string, std::string>& env) {
    give_built_font_map(env.at("QUOR_HOME"), env.at("PATH"));
    if (then) then(env);
  };
}

}  // namespace quor_test
