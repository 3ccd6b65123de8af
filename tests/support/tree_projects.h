// Projects and builds of the tests of the per-project TeX trees: an article that loads
// size10.clo, a LuaLaTeX project that plants its own size10.clo into its tree, and a build
// through a real service with its job's log.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server_fixture.h"

namespace quor_test {

using ProjectFileList = std::vector<std::pair<std::string, std::string>>;

// The text a planted size10.clo prints, put together at run time so that no source shows it.
constexpr const char* kPlantedLine = "PLANTED";

// An unrelated article: it loads size10.clo.
inline ProjectFileList victim_files() {
  return {{"main.tex", "\\documentclass{article}\n\\begin{document}\nInnocent text.\n\\end{document}\n"}};
}

// A LuaLaTeX project that writes tex/latex/base/size10.clo into its own TeX variable tree (the
// one TEXMFVAR names during its compile), once: the planted file prints PLANTED and then reads
// TeX Live's own file. A later build of the project prints PLANTED only from the tree it had.
inline ProjectFileList tree_planter_files() {
  return {{"main.tex", "% !TEX program = lualatex\n\\documentclass{article}\n\\begin{document}\n"
                       "\\directlua{dofile('plant.lua')}\nPlanter.\n\\end{document}\n"},
          {"plant.lua", R"(local tree = kpse.var_value('TEXMFVAR')
local real = kpse.find_file('size10.clo')
if real:sub(1, #tree + 1) ~= tree .. '/' and not lfs.attributes('planted.txt') then
  local at = tree
  for _, part in ipairs({'tex', 'latex', 'base'}) do at = at .. '/' .. part; lfs.mkdir(at) end
  local f = io.open(at .. '/size10.clo', 'w')
  f:write('\\typeout{PLANT' .. 'ED}\\input{' .. real .. '}\n')
  f:close()
  f = io.open('planted.txt', 'w')
  f:write(tree)
  f:close()
  texio.write_nl('planted into the tree')
end
)"}};
}

inline void write_project(const fs::path& root, const ProjectFileList& files) {
  fs::create_directories(root);
  for (const auto& [path, text] : files) write_text(root / path, text);
}

// The last 3000 bytes of a log, for a failure message.
inline std::string tail(const std::string& log) {
  return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// What a build reports: whether it succeeded and its log.
struct Built {
  bool ok = false;
  std::string log;
  std::string error;  // what a failed build said of its failure
};

// Builds the project `name` through the service's build route and reads the job's log.
inline Built build_over_http(const ServerProcess& server, const std::string& name) {
  EXPECT_TRUE(server.serving()) << server.stderr_text();
  httplib::Client client = server.client();
  client.set_read_timeout(2400, 0);
  auto res = client.Post(("/api/p/" + name + "/build?wait=1").c_str(), "", "application/json");
  if (!res || res->status != 200) return Built{false, res ? res->body : "no reply"};
  json body = json::parse(res->body);
  std::string job = body.value("jobId", std::string("latest"));
  auto log = client.Get(("/api/p/" + name + "/log/" + job).c_str());
  const json error = body.value("error", json());
  return Built{body.value("ok", false), log ? log->body : "",
               error.is_string() ? error.get<std::string>() : ""};
}

// The environment of a service or command line with the system's TeX, its data and home
// folders beneath `dir`.
inline std::map<std::string, std::string> service_env(const fs::path& dir) {
  return {{"QUOR_HOME", (dir / "data").string()},
          {"HOME", (dir / "home").string()},
          {"PATH", "/usr/bin:/bin"}};
}

// Starts `quor <args>` with exactly `env` and an empty SHELL, its standard output in the file
// `out` and its standard error in the file `err` (discarded when empty), in the working folder
// `cwd` when one is given, on `terminal` when one is given; its process id, or -1.
// Everything the child needs is built before fork, which then only opens files and execs.
inline pid_t start_quor(const std::map<std::string, std::string>& env,
                        const std::vector<std::string>& args, const fs::path& out,
                        const fs::path& err = {}, const fs::path& cwd = {},
                        const Terminal* terminal = nullptr) {
  std::vector<std::string> entries;
  for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
  entries.push_back("SHELL=");
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> all = {QUOR_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string err_path = err.empty() ? std::string("/dev/null") : err.string();
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    die_with_parent(parent);
    if (terminal != nullptr && !terminal->take()) _exit(125);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(err_fd, 2);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

// Starts `quor build <project> --json <extra...>` as start_quor does, its standard error
// discarded.
inline pid_t start_quor_build(const std::map<std::string, std::string>& env,
                              const fs::path& project, const std::vector<std::string>& extra,
                              const fs::path& out, const Terminal* terminal = nullptr) {
  std::vector<std::string> args = {"build", project.string(), "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return start_quor(env, args, out, {}, {}, terminal);
}

}  // namespace quor_test
