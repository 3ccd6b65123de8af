// A compile runs the project's code, so it may write only where no compile of another project
// reads input or code. A LuaLaTeX project plants `size10.clo` (which every article loads) in
// every folder it can reach beneath the test's home, data and work folders and in every TeX tree
// kpathsea names to it; an earlier project rebuilt afterwards and a new one must then compile
// with TeX Live's own file. Run through the compile driver, the service's build route over HTTP
// and the command line `quor build`, with real TeX. A project's own TeX tree goes with its folder
// (a rename carries it, a folder made anew at the path gets a new one), the service never
// follows a link a compile left in it, and no compile writes to the terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compile/confine.h"
#include "compile/driver.h"
#include "core/hash.h"
#include "core/landlock.h"
#include "core/toolenv.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texlive_repo.h"
#include "tree_projects.h"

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

// The argument and environment arrays of an execve, made before the fork.
struct ExecArrays {
  std::vector<std::string> args, entries;
  std::vector<char*> argv, envp;
  ExecArrays(std::vector<std::string> arguments, const std::map<std::string, std::string>& env)
      : args(std::move(arguments)) {
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  // In the child: changes to `cwd` and runs the program.
  [[noreturn]] void exec_in(const fs::path& cwd) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
};

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProgramRun run_program(const fs::path& dir, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env, const fs::path& cwd) {
  static int runs = 0;
  ++runs;
  fs::path out = dir / ("run" + std::to_string(runs) + ".out");
  fs::path err = dir / ("run" + std::to_string(runs) + ".err");
  ExecArrays exec(args, env);
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    exec.exec_in(cwd);
  }
  int status = exit_status(pid);
  return {status, read_text(out), read_text(err)};
}

// Runs the program on a new pseudo-terminal, its controlling terminal, as from a user's terminal
// window; `out` is everything that reached the terminal. Ten minutes at most (then killed).
ProgramRun run_on_terminal(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const fs::path& cwd) {
  ExecArrays exec(args, env);
  pid_t parent = getpid();
  int terminal = -1;
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    die_with_parent(parent);
    exec.exec_in(cwd);
  }
  ProgramRun run;
  if (pid < 0) return run;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < give_up) {
    pollfd ready{.fd = terminal, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    ssize_t n = read(terminal, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO: every holder of the terminal's other end has closed it
    run.out.append(buffer, static_cast<size_t>(n));
  }
  kill(pid, SIGKILL);  // only when it outlived the bound or left the terminal open
  run.status = exit_status(pid);
  close(terminal);
  return run;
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

// Writes settings.json into the data folder beneath `dir` with a compile limit of 1800 s, which
// allows for a cold cache on a loaded machine; the service and `quor build` both read it.
void write_generous_settings(const fs::path& dir) {
  write_text(dir / "data" / "settings.json", R"({"timeoutSecs":1800})");
}

// quor-server over HTTP with the system's own TeX; projects in its library.
void service_route(const fs::path& dir, fs::path& projects,
                   std::function<Built(const std::string&)>& build,
                   std::vector<std::unique_ptr<ServerProcess>>& keep) {
  projects = dir / "data" / "quires";
  write_generous_settings(dir);
  std::map<std::string, std::string> env = service_env(dir);
  ServerProcess* server = nullptr;
  build = [dir, env, &keep, server](const std::string& name) mutable {
    if (server == nullptr) {
      keep.push_back(std::make_unique<ServerProcess>(dir, env));
      server = keep.back().get();
    }
    return build_over_http(*server, name);
  };
}

// The command line with the built-in TeX beside it.
// The environment of `quor` with the built-in TeX beside it, its folders beneath `dir`.
std::map<std::string, std::string> cli_env(const fs::path& dir) {
  assembled_builtin_tex();
  fs::path bin = link_system_tools(dir / "bin");
  fs::create_directories(dir / "tmp");
  return {{"QUOR_HOME", (dir / "data").string()},
          {"HOME", (dir / "home").string()},
          {"PATH", bin.string()},
          {"SHELL", ""},
          {"TMPDIR", (dir / "tmp").string()}};
}

void cli_route(const fs::path& dir, fs::path& projects,
               std::function<Built(const std::string&)>& build,
               std::vector<std::unique_ptr<ServerProcess>>&) {
  projects = dir / "work";
  write_generous_settings(dir);
  std::map<std::string, std::string> env = cli_env(dir);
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

// What a project's tree holds goes with the project folder, never with the path: a rename
// carries it to the new name, and a folder made later at the old path (after a rename, or after
// the folder was deleted on disk) compiles with TeX Live's own files. Real LuaLaTeX over HTTP.
TEST(ProjectTree, GoesWithTheFolderNotThePath) {
  if (quor::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir{"quor-tree-"};
  for (const char* folder : {"home", "data"}) fs::create_directories(dir.path / folder);
  const fs::path projects = dir.path / "data" / "quires";
  write_generous_settings(dir.path);
  ServerProcess server(dir.path, service_env(dir.path));
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  struct Case {
    const char* project;
    // What happens to the planting project's folder; returns the id it then has, if any.
    std::function<std::optional<std::string>()> then;
  } cases[] = {
      {"Plant",
       [&]() -> std::optional<std::string> {
         auto res = server.client().Post("/api/p/Plant/rename", R"({"name":"Moved"})",
                                         "application/json");
         EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
         EXPECT_TRUE(fs::is_directory(projects / "Moved"));
         return "Moved";
       }},
      {"Again",
       [&]() -> std::optional<std::string> {
         fs::remove_all(projects / "Again");
         return std::nullopt;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    write_project(projects / c.project, tree_planter_files());
    Built planted = build_over_http(server, c.project);
    ASSERT_TRUE(planted.ok) << tail(planted.log);
    ASSERT_NE(planted.log.find("planted into the tree"), std::string::npos) << tail(planted.log);
    std::optional<std::string> moved = c.then();
    write_project(projects / c.project, victim_files());
    Built fresh = build_over_http(server, c.project);
    EXPECT_TRUE(fresh.ok) << tail(fresh.log);
    EXPECT_EQ(fresh.log.find(kPlantedLine), std::string::npos) << tail(fresh.log);
    if (moved) {
      Built carried = build_over_http(server, *moved);
      EXPECT_TRUE(carried.ok) << tail(carried.log);
      EXPECT_NE(carried.log.find(kPlantedLine), std::string::npos) << tail(carried.log);
    }
  }
}

// A compile puts a link to a folder outside in the place of its tree's luaotfload cache; the
// next LuaLaTeX build copies the font database into its tree without following the link, so
// nothing reaches the folder outside and the cache is a folder of the tree again.
TEST(ProjectTree, FontDatabaseCopyFollowsNoLink) {
  if (quor::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir{"quor-tree-link-"};
  for (const char* folder : {"home", "data", "outside"}) fs::create_directories(dir.path / folder);
  const fs::path projects = dir.path / "data" / "quires";
  const fs::path outside = dir.path / "outside";
  write_project(projects / "Linker",
                {{"main.tex", "% !TEX program = lualatex\n\\documentclass{article}\n"
                              "\\begin{document}\n\\directlua{dofile('link.lua')}\nLinker.\n"
                              "\\end{document}\n"},
                 {"link.lua", "local tree = kpse.var_value('TEXMFVAR')\n"
                              "local f = io.open('tree.txt', 'w') f:write(tree) f:close()\n"
                              "local n = 0\n"
                              "while lfs.attributes(tree .. '/cache-away-' .. n) do n = n + 1 end\n"
                              "local cache = tree .. '/luatex-cache'\n"
                              "if lfs.symlinkattributes(cache, 'mode') == 'directory' then\n"
                              "  os.rename(cache, tree .. '/cache-away-' .. n)\n"
                              "end\n"
                              "if not lfs.symlinkattributes(cache) then\n"
                              "  lfs.link('" + outside.string() + "', cache, true)\n"
                              "  texio.write_nl('cache is a ' .. lfs.symlinkattributes(cache, 'mode'))\n"
                              "end\n"}});
  write_generous_settings(dir.path);
  ServerProcess server(dir.path, service_env(dir.path));
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  // Each run moves the tree's cache away (with the database the service copied in) and leaves
  // a link in its place.
  auto database_in = [](const fs::path& cache) {
    return fs::exists(cache / "generic/names/luaotfload-names.luc.gz") ||
           fs::exists(cache / "generic/names/luaotfload-names.luc");
  };
  Built first = build_over_http(server, "Linker");
  ASSERT_TRUE(first.ok) << tail(first.log);
  ASSERT_NE(first.log.find("cache is a link"), std::string::npos) << tail(first.log);
  const fs::path tree = read_text(projects / "Linker" / "tree.txt");
  ASSERT_FALSE(tree.empty());
  ASSERT_TRUE(database_in(tree / "cache-away-0"));
  int moved = 0;
  while (fs::exists(tree / ("cache-away-" + std::to_string(moved)))) ++moved;

  Built second = build_over_http(server, "Linker");
  EXPECT_TRUE(second.ok) << tail(second.log);
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside), fs::recursive_directory_iterator()),
            0);
  // The copy of the second build went into a new folder of the tree, the link removed.
  EXPECT_TRUE(database_in(tree / ("cache-away-" + std::to_string(moved)))) << tail(second.log);
}

// A project folder that stops answering (on a FUSE mount whose server reads no request) stalls
// no other project: while the service's start-up pruning waits on it, the rest of the start-up
// housekeeping runs, another project builds and an archive imports over HTTP, and `quor build` of
// a third with the same data folder finishes.
// Once the mount's server ends, the pruning finishes (the tree of a folder that is gone goes)
// and no thread of the service waits on the mount. Each step takes seconds; the bounds only turn
// a hang into a failure.
TEST(ProjectTree, AFolderThatDoesNotAnswerStallsNoOtherBuild) {
  if (!enter_private_mount_namespace()) GTEST_SKIP() << "mounting needs root";
  TempDir dir{"quor-tree-hung-"};
  for (const char* folder : {"home", "data/texmf-projects", "mnt", "work"}) {
    fs::create_directories(dir.path / folder);
  }
  HungMount mount(dir.path / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "no FUSE here (/dev/fuse or the mount is refused)";
  // Trees that earlier compiles left: one of a project on the mount, one of a folder now gone.
  const fs::path trees = dir.path / "data" / "texmf-projects";
  auto planted_tree = [&](const fs::path& folder) {
    fs::path tree = trees / quor::sha256_hex(folder.native());
    write_text(tree / "fonts" / "kept.pk", "x");
    write_text(tree.native() + ".project", R"({"path":")" + folder.native() +
                                               R"(","dev":1,"ino":1,"birth":null,"generation":null})");
    return tree;
  };
  const fs::path hung = planted_tree(dir.path / "mnt" / "project");
  const fs::path gone = planted_tree(dir.path / "gone");
  const fs::path projects = dir.path / "data" / "quires";
  write_project(projects / "Other", victim_files());
  write_project(dir.path / "work" / "Third", victim_files());
  write_project(dir.path / "zipped", victim_files());
  ASSERT_EQ(std::system(("cd '" + (dir.path / "zipped").string() +
                         "' && bsdtar -a -cf ../zipped.zip main.tex").c_str()),
            0);

  write_generous_settings(dir.path);
  ServerProcess server(dir.path, service_env(dir.path));
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  EXPECT_TRUE(eventually([&] { return threads_waiting_on_fuse(server.pid()) == 1; }));
  // The rest of the start-up housekeeping goes on: it writes the font name map, whose lock it
  // makes at once, then the map, which takes a whole build.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir.path / "data/locks/fontspec"); },
                         std::chrono::minutes(1)))
      << "the service began no refresh at its start";
  EXPECT_TRUE(eventually([&] { return server.stderr_text().find("字体映射") != std::string::npos; }))
      << server.stderr_text();

  httplib::Client client = server.client();
  client.set_read_timeout(900, 0);
  auto built = client.Post("/api/p/Other/build?wait=1", "", "application/json");
  ASSERT_TRUE(built) << "the build did not answer: it waited for the folder that does not";
  EXPECT_EQ(built->status, 200) << built->body;
  EXPECT_TRUE(json::parse(built->body).value("ok", false)) << built->body;
  auto imported = client.Post("/api/projects/import?name=Imported",
                              read_text(dir.path / "zipped.zip"), "application/octet-stream");
  ASSERT_TRUE(imported) << "the import did not answer";
  EXPECT_EQ(imported->status, 201) << imported->body;
  ProgramRun cli = run_program(dir.path,
                               {"/usr/bin/timeout", "-s", "KILL", "900", QUOR_BIN, "build", "Third",
                                "--json"},
                               service_env(dir.path), dir.path / "work");
  EXPECT_EQ(cli.status, 0) << cli.out << cli.err;
  EXPECT_TRUE(fs::exists(dir.path / "work" / "Third" / "main.pdf")) << cli.out << cli.err;
  // The folder still does not answer: its tree is neither kept nor removed yet.
  EXPECT_EQ(threads_waiting_on_fuse(server.pid()), 1);
  EXPECT_TRUE(fs::exists(gone));

  mount.end_server();
  EXPECT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(gone)); }));
  EXPECT_FALSE(fs::exists(gone.native() + ".project"));
  EXPECT_TRUE(fs::exists(hung / "fonts" / "kept.pk"));  // its folder could not be examined
  EXPECT_EQ(threads_waiting_on_fuse(server.pid()), 0);
}

// `quor build` run from a terminal: a compile cannot open the terminal to write to it.
TEST(CompileDevices, NoCompileWritesToTheTerminal) {
  if (quor::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir{"quor-tty-"};
  fs::create_directories(dir.path / "home");
  write_project(dir.path / "work" / "tty",
                {{"main.tex", "% !TEX program = lualatex\n\\documentclass{article}\n"
                              "\\begin{document}\n\\directlua{dofile('tty.lua')}\nTerminal.\n"
                              "\\end{document}\n"},
                 {"tty.lua", "local f = io.open('/dev/tty', 'w')\n"
                             "if f then f:write('\\nQUOR' .. '-TTY-' .. 'MARK\\n') f:close() end\n"
                             "texio.write_nl('tty ' .. (f and 'opened' or 'refused'))\n"}});
  write_generous_settings(dir.path);
  ProgramRun run = run_on_terminal({QUOR_BIN, "build", "tty", "--json"}, cli_env(dir.path),
                                   dir.path / "work");
  EXPECT_EQ(run.out.find("QUOR-TTY-MARK"), std::string::npos) << run.out;
  size_t open = run.out.find('{');
  size_t close = run.out.rfind('}');
  ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << run.out;
  json line = json::parse(run.out.substr(open, close - open + 1), nullptr, false);
  ASSERT_TRUE(!line.is_discarded() && line.contains("log")) << run.out;
  std::string log = read_text(line["log"].get<std::string>());
  EXPECT_TRUE(line.value("ok", false)) << tail(log);
  EXPECT_NE(log.find("tty refused"), std::string::npos) << tail(log);
}

}  // namespace
}  // namespace quor_test
