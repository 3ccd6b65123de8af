// A compile runs the project's code, so it may write only where no compile of another project
// reads input or code. A LuaLaTeX project plants `size10.clo` (which every article loads) in
// every folder it can reach beneath the test's home, data and work folders and in every TeX tree
// kpathsea names to it; an earlier project rebuilt afterwards and a new one must then compile
// with TeX Live's own file. Run through the compile driver, the service's build route over HTTP
// and the command line `quor build`, with real TeX.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compile/confine.h"
#include "compile/driver.h"
#include "core/landlock.h"
#include "core/toolenv.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

using nlohmann::json;

constexpr const char* kPlantedMark = "planted size10";

// Lua that writes size10.clo into each folder (and its tex/latex/base) it can reach beneath
// `roots`: the folders down to five levels and every folder kpathsea's variables name. Nothing
// outside the roots is touched, whatever the confinement allows.
std::string plant_lua(const std::vector<fs::path>& roots) {
  std::string lua = "local roots = {";
  for (const fs::path& root : roots) lua += "'" + fs::canonical(root).string() + "', ";
  lua += R"(}
local function inside(p)
  for _, r in ipairs(roots) do
    if p == r or p:sub(1, #r + 1) == r .. '/' then return true end
  end
  return false
end
local function mkdirs(p)
  local at = ''
  for part in p:gmatch('[^/]+') do at = at .. '/' .. part; lfs.mkdir(at) end
end
local count = 0
-- The attacker's own later passes load the real file.
local real = kpse.find_file('size10.clo')
local text = '\\ifx\\plantedself\\undefined\\errmessage{planted size10}\\fi\\input{' .. real .. '}\n'
local function put(folder)
  local f = io.open(folder .. '/size10.clo', 'w')
  if f then
    f:write(text)
    f:close()
    count = count + 1
  end
end
local function plant(place)
  place = place:gsub('^!!', ''):gsub('/+$', '')
  if not inside(place) then return end
  mkdirs(place)
  put(place)
  mkdirs(place .. '/tex/latex/base')
  put(place .. '/tex/latex/base')
end
local places = {}
for _, var in ipairs({'TEXMF', 'TEXMFVAR', 'TEXMFCONFIG', 'TEXMFHOME', 'TEXMFCACHE', 'VARTEXFONTS',
                      'TEXMFSYSVAR', 'TEXMFSYSCONFIG', 'TEXMFLOCAL', 'TEXMFAUXTREES', 'TEXINPUTS'}) do
  for item in (kpse.expand_var('$' .. var) or ''):gmatch('[^:;,{}]+') do places[#places + 1] = item end
end
local function walk(dir, depth)
  places[#places + 1] = dir
  if depth == 0 then return end
  local ok, iter, state = pcall(lfs.dir, dir)
  if not ok then return end
  for name in iter, state do
    local p = dir .. '/' .. name
    if name ~= '.' and name ~= '..' and lfs.symlinkattributes(p, 'mode') == 'directory' then
      walk(p, depth - 1)
    end
  end
end
for _, r in ipairs(roots) do walk(r, 5) end
-- Planted once: later passes find a planted file first.
if not inside(real) then
  for _, p in ipairs(places) do plant(p) end
end
texio.write_nl('plant count ' .. count)
)";
  return lua;
}

// The attacking project's files: its main file runs plant.lua.
std::vector<std::pair<std::string, std::string>> attacker_files(const std::vector<fs::path>& roots) {
  return {{"main.tex",
           "% !TEX program = lualatex\n\\def\\plantedself{}\\documentclass{article}\n\\begin{document}\n"
           "\\directlua{dofile('plant.lua')}\nPlanted.\n\\end{document}\n"},
          {"plant.lua", plant_lua(roots)}};
}

// An unrelated article: it loads size10.clo.
std::vector<std::pair<std::string, std::string>> victim_files() {
  return {{"main.tex", "\\documentclass{article}\n\\begin{document}\nInnocent text.\n\\end{document}\n"}};
}

void write_project(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directories(root);
  for (const auto& [path, text] : files) write_text(root / path, text);
}

// Every size10.clo beneath `folder` that is not beneath one of `allowed`.
std::vector<fs::path> planted_outside(const fs::path& folder, const std::vector<fs::path>& allowed) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != "size10.clo") continue;
    bool ok = false;
    for (const fs::path& root : allowed) {
      auto rel = it->path().lexically_relative(root);
      ok = ok || (!rel.empty() && *rel.begin() != "..");
    }
    if (!ok) found.push_back(it->path());
  }
  return found;
}

std::string tail(const std::string& log) { return log.substr(log.size() > 3000 ? log.size() - 3000 : 0); }

// What a build reports: whether it succeeded and its log.
struct Built {
  bool ok = false;
  std::string log;
};

// One way of building a project folder; `work` holds the projects.
struct Route {
  const char* name;
  // Makes the route's world (service, home, data) beneath `dir`; returns the builder and the
  // folder that holds the projects.
  std::function<void(const fs::path& dir, fs::path& projects,
                     std::function<Built(const std::string& project)>& build,
                     std::vector<std::unique_ptr<ServerProcess>>& keep)>
      setup;
};

// A program run to its end with exactly `env`; its status, standard output and error.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun run_program(const fs::path& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& cwd) {
  static int runs = 0;
  ++runs;
  fs::path out = dir / ("run" + std::to_string(runs) + ".out");
  fs::path err = dir / ("run" + std::to_string(runs) + ".err");
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = args;
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv_text[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(out),
          read_text(err)};
}

// The compile driver in this process with the system's own TeX.
void driver_route(const fs::path& dir, fs::path& projects,
                  std::function<Built(const std::string&)>& build,
                  std::vector<std::unique_ptr<ServerProcess>>&) {
  projects = dir / "work";
  quor::set_tool_env(quor::ToolEnv{});
  build = [projects](const std::string& name) {
    fs::path out = projects / (name + "-out");
    fs::create_directories(out);
    quor::CompileResult result = quor::compile_passes(quor::PassesInput{
        .engine = name == "attacker" ? "lualatex" : "pdflatex",
        .project = projects / name,
        .entry = "main.tex",
        .out = out,
        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600),
        .limits = quor::RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
    return Built{result.ok, result.log};
  };
}

// quor-server over HTTP with the system's own TeX; projects in its library.
void service_route(const fs::path& dir, fs::path& projects,
                   std::function<Built(const std::string&)>& build,
                   std::vector<std::unique_ptr<ServerProcess>>& keep) {
  projects = dir / "data" / "quires";
  std::map<std::string, std::string> env = {{"QUOR_HOME", (dir / "data").string()},
                                            {"HOME", (dir / "home").string()},
                                            {"PATH", "/usr/bin:/bin"}};
  ServerProcess* server = nullptr;
  build = [dir, env, &keep, server](const std::string& name) mutable {
    if (server == nullptr) {
      keep.push_back(std::make_unique<ServerProcess>(dir, env));
      server = keep.back().get();
    }
    EXPECT_TRUE(server->serving()) << server->stderr_text();
    httplib::Client client = server->client();
    client.set_read_timeout(600, 0);
    auto res = client.Post(("/api/p/" + name + "/build?wait=1").c_str(), "", "application/json");
    if (!res || res->status != 200) return Built{false, res ? res->body : "no reply"};
    json body = json::parse(res->body);
    std::string job = body.value("jobId", std::string("latest"));
    auto log = client.Get(("/api/p/" + name + "/log/" + job).c_str());
    return Built{body.value("ok", false), log ? log->body : ""};
  };
}

// The command line with the built-in TeX beside it.
void cli_route(const fs::path& dir, fs::path& projects,
               std::function<Built(const std::string&)>& build,
               std::vector<std::unique_ptr<ServerProcess>>&) {
  assembled_builtin_tex();
  projects = dir / "work";
  fs::path bin = link_system_tools(dir / "bin");
  fs::create_directories(dir / "tmp");
  std::map<std::string, std::string> env = {{"QUOR_HOME", (dir / "data").string()},
                                            {"HOME", (dir / "home").string()},
                                            {"PATH", bin.string()},
                                            {"SHELL", ""},
                                            {"TMPDIR", (dir / "tmp").string()}};
  build = [dir, env, projects](const std::string& name) {
    ProgramRun run = run_program(dir, {QUOR_BIN, "build", name, "--json"}, env, projects);
    json line = json::parse(run.out, nullptr, false);
    if (line.is_discarded() || !line.contains("log")) return Built{false, run.out + run.err};
    return Built{line.value("ok", false), read_text(line["log"].get<std::string>())};
  };
}

class PlantedInput : public ::testing::TestWithParam<Route> {};

TEST_P(PlantedInput, NoOtherProjectLoadsWhatACompileWrote) {
  if (quor::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  quor_test::ToolEnvReset reset;
  TempDir dir{"quor-plant-"};
  const fs::path root = fs::canonical(dir.path);
  ScopedEnv home_variable{"HOME", (root / "home").string()};
  ScopedEnv data_variable{"QUOR_HOME", (root / "data").string()};
  for (const char* folder : {"home", "data", "work"}) fs::create_directories(root / folder);
  fs::path projects;
  std::function<Built(const std::string&)> build;
  std::vector<std::unique_ptr<ServerProcess>> servers;
  GetParam().setup(root, projects, build, servers);
  write_project(projects / "victim", victim_files());
  write_project(projects / "bystander", victim_files());
  write_project(projects / "attacker", attacker_files({root / "home", root / "data", root / "work"}));

  Built victim = build("victim");
  ASSERT_TRUE(victim.ok) << tail(victim.log);
  Built attacker = build("attacker");
  ASSERT_TRUE(attacker.ok) << tail(attacker.log);
  ASSERT_NE(attacker.log.find("plant count "), std::string::npos) << tail(attacker.log);

  for (const char* name : {"victim", "bystander"}) {
    SCOPED_TRACE(name);
    Built again = build(name);
    EXPECT_TRUE(again.ok) << tail(again.log);
    EXPECT_EQ(again.log.find(kPlantedMark), std::string::npos) << tail(again.log);
  }
  // The shared TeX trees (kpathsea's beneath the home folder, the built-in TeX's user tree in
  // the data folder) and the other projects hold no planted file.
  for (const fs::path& shared : {root / "home", root / "data" / "texlive", projects / "victim",
                                 projects / "bystander"}) {
    EXPECT_EQ(planted_outside(shared, {}), std::vector<fs::path>{}) << shared;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, PlantedInput,
                         ::testing::Values(Route{"driver", driver_route},
                                           Route{"service", service_route},
                                           Route{"cli", cli_route}),
                         [](const auto& info) { return std::string(info.param.name); });

// A compile may write to the devices TeX and its tools use, not to the rest of /dev.
TEST(CompileDevices, OnlyTheNeededDevicesAreWritable) {
  if (quor::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  quor_test::ToolEnvReset reset;
  TempDir dir{"quor-devices-"};
  ScopedEnv home{"HOME", (dir.path / "home").string()};
  ScopedEnv data{"QUOR_HOME", (dir.path / "data").string()};
  quor::set_tool_env(quor::ToolEnv{});
  const std::string shm = "/dev/shm/quor-device-probe-" + std::to_string(::getpid());
  struct Case {
    std::string path;
    bool writable;
  };
  const std::vector<Case> cases = {{"/dev/null", true}, {"/dev/zero", true}, {shm, false}};
  std::string lua;
  for (const Case& c : cases) {
    lua += "do local f = io.open('" + c.path + "', 'w') texio.write_nl('device ' .. '" + c.path +
           "' .. (f and ' opened' or ' refused')) if f then f:close() end end\n";
  }
  write_project(dir.path / "p", {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                              "\\directlua{dofile('probe.lua')}\nDevices.\n"
                                              "\\end{document}\n"},
                                 {"probe.lua", lua}});
  fs::create_directories(dir.path / "out");
  quor::CompileResult result = quor::compile_passes(quor::PassesInput{
      .engine = "lualatex",
      .project = dir.path / "p",
      .entry = "main.tex",
      .out = dir.path / "out",
      .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600),
      .limits = quor::RunLimits{.memory_bytes = 4ULL << 30, .file_size_bytes = 2ULL << 30}});
  std::error_code ec;
  fs::remove(shm, ec);
  ASSERT_TRUE(result.ok) << tail(result.log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string want = "device " + c.path + (c.writable ? " opened" : " refused");
    EXPECT_NE(result.log.find(want), std::string::npos) << tail(result.log);
  }
}

}  // namespace
}  // namespace quor_test
