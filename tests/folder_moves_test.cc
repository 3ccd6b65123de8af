// Builds while project folders move and other processes share the data folder: real services and
// `quor build` on one data folder with the system's TeX, real LuaLaTeX. The test moves folders at
// the moment it chooses: while it holds the trees' lock and a build waits for it, or while a pass
// waits on a FIFO the test holds open.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "core/landlock.h"
#include "core/runner.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tree_projects.h"

namespace quor_test {
namespace {

using nlohmann::json;

// Lua that every pass of a waiting project runs: it prints the inode of the pass's TeX variable
// tree. The first pass that finds "hold.txt" in its folder then waits until the FIFO named there
// is closed by the test, and prints the inode again.
constexpr const char* kWaitLua = R"(local tree = kpse.var_value('TEXMFVAR')
local function show() texio.write_nl('tree inode ' .. tostring(lfs.attributes(tree, 'ino'))) end
show()
local hold = io.open('hold.txt')
if hold and not lfs.attributes('waited') then
  local fifo = hold:read('l')
  io.open('waited', 'w'):close()
  local gate = io.open(fifo, 'r')
  gate:read('a')
  gate:close()
  show()
end
if hold then hold:close() end
)";

// A LuaLaTeX article whose passes run wait.lua and, when `plants`, then the planter's plant.lua
// (tree_planter_files).
ProjectFileList waiting_files(bool plants) {
  ProjectFileList files = {{"wait.lua", kWaitLua}};
  std::string body = "\\directlua{dofile('wait.lua')}\n";
  if (plants) {
    files.push_back(tree_planter_files().back());
    body += "\\directlua{dofile('plant.lua')}\n";
  }
  files.emplace_back("main.tex", "% !TEX program = lualatex\n\\documentclass{article}\n"
                                 "\\begin{document}\n" + body + "Waited.\n\\end{document}\n");
  return files;
}

// The inodes a waiting project's build printed, in order ("nil" where the tree was gone).
std::vector<std::string> tree_inodes(const std::string& log) {
  std::vector<std::string> inodes;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("tree inode ")) continue;
    std::string rest = line.substr(11);  // what TeX or an error wrote next may follow on the line
    inodes.push_back(rest.starts_with("nil") ? "nil"
                                             : rest.substr(0, rest.find_first_not_of("0123456789")));
  }
  return inodes;
}

// A FIFO that holds the first pass of a waiting project (its "hold.txt" names it) until the test
// lets the pass go on, or the object goes.
class PassGate {
 public:
  explicit PassGate(fs::path path) : path_(std::move(path)) {
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
  }
  bool made() const { return made_; }
  const fs::path& path() const { return path_; }
  // Waits until a pass has opened the FIFO (it then waits for its end), keeping it open.
  bool wait_for_pass() {
    return eventually([&] {
      writer_ = quor::UniqueFd(::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      return static_cast<bool>(writer_);
    });
  }
  // Lets the waiting pass go on: it reads the FIFO's end.
  void open() { writer_ = quor::UniqueFd(); }

 private:
  fs::path path_;
  bool made_ = false;
  quor::UniqueFd writer_;
};

// One data folder and home folder beneath a temporary folder, shared by services and `quor build`
// with the system's TeX; the compile timeout leaves room for a pass that waits.
struct SharedData {
  TempDir dir{"quor-moves-"};
  fs::path data = dir.path / "data";
  fs::path trees = data / "texmf-projects";
  fs::path trees_lock = data / "locks" / "texmf-projects";  // the lock file of the trees' folder
  fs::path library = data / "quires";
  std::map<std::string, std::string> env = service_env(dir.path);

  SharedData() {
    fs::create_directories(dir.path / "home");
    write_text(data / "settings.json", R"({"timeoutSecs": 1800})");
  }

  // A service on the data folder; its banner and errors in the folder `name`.
  std::unique_ptr<ServerProcess> service(const std::string& name) const {
    fs::create_directories(dir.path / name);
    return std::make_unique<ServerProcess>(dir.path / name, env);
  }

  // A `quor build --json` of the folder `project` started in the background; `name` names its
  // output file.
  struct CliChild {
    pid_t pid = -1;
    fs::path out;
  };
  CliChild start_cli_build(const fs::path& project, const std::string& name) const {
    CliChild child{.out = dir.path / (name + ".out")};
    child.pid = start_quor_build(env, project, {}, child.out);
    return child;
  }

  // How a started build ended: its exit status (128 + the signal that ended it) and the JSON
  // line it printed (discarded when none). A build still running after 20 minutes is killed.
  struct CliEnd {
    int status = -1;
    json line;
  };
  CliEnd finish(const CliChild& child) const {
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (waitpid(child.pid, &status, WNOHANG) != child.pid) {
      if (std::chrono::steady_clock::now() >= give_up) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        return CliEnd{-1, json(json::value_t::discarded)};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return CliEnd{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                  json::parse(read_text(child.out), nullptr, false)};
  }

  // The trees' lock, held exclusively (its lock file made as the builds make it); none when it
  // cannot be.
  quor::UniqueFd hold_trees_lock() const {
    fs::create_directories(trees_lock.parent_path());
    fs::permissions(trees_lock.parent_path(), fs::perms::owner_all);
    quor::UniqueFd lock(::open(trees_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock || ::flock(lock.get(), LOCK_EX) != 0) return quor::UniqueFd();
    return lock;
  }

  // Holds the trees' lock while `start` starts a build that waits for it in the process it
  // returns; once that process waits, runs `meanwhile` and lets the lock go. False when the build
  // was never seen waiting.
  bool while_a_build_waits(const std::function<pid_t()>& start,
                           const std::function<void()>& meanwhile) const {
    quor::UniqueFd lock = hold_trees_lock();
    if (!lock) return false;
    const pid_t waiter = start();
    if (!eventually([&] { return waits_for_flock(waiter, trees_lock); })) return false;
    meanwhile();
    return true;
  }

  // `quor build` of the folder `project`, with its saved log.
  Built cli_build(const fs::path& project) const {
    return built(finish(start_cli_build(project, "cli-build")));
  }

  static Built built(const CliEnd& end) {
    if (end.line.is_discarded() || !end.line.contains("log")) {
      return Built{false, "exit " + std::to_string(end.status)};
    }
    return Built{end.line.value("ok", false), read_text(end.line["log"].get<std::string>()),
                 end.line.value("error", "")};
  }

  // Makes the tree of a folder that is gone, which a service's start-up pruning removes, and
  // returns a check that holds once nothing of it is left: that pruning is then over.
  std::function<bool()> pruning_over() const {
    const std::string name = quor::sha256_hex((dir.path / "gone").native());
    write_text(trees / name / "fonts" / "gone.pk", "x");
    write_text(trees / (name + ".project"),
               R"({"path":")" + (dir.path / "gone").native() +
                   R"(","dev":1,"ino":1,"birth":null,"generation":null})");
    return [this, name] {
      for (const fs::directory_entry& entry : fs::directory_iterator(trees)) {
        if (entry.path().filename().native().starts_with(name)) return false;
      }
      return true;
    };
  }

  // A service on the data folder whose start-up pruning is over, so that from then on it takes
  // the trees' lock only for its builds; none when it does not serve or the pruning never ends.
  std::unique_ptr<ServerProcess> pruned_service(const std::string& name) const {
    std::function<bool()> pruned = pruning_over();
    std::unique_ptr<ServerProcess> server = service(name);
    EXPECT_TRUE(server->serving()) << server->stderr_text();
    if (!server->serving() || !eventually(pruned)) return nullptr;
    return server;
  }

  // The trees made for single compiles.
  std::vector<std::string> own_trees() const {
    std::vector<std::string> own;
    for (const std::string& name : stray_trees()) {
      if (name.find(".own-") != std::string::npos) own.push_back(name);
    }
    return own;
  }

  // The names in the trees' folder that are neither a folder's tree nor its record.
  std::vector<std::string> stray_trees() const {
    std::vector<std::string> stray;
    for (const fs::directory_entry& entry : fs::directory_iterator(trees)) {
      std::string name = entry.path().filename().native();
      bool tree_or_record = name.size() == 64 || (name.size() == 72 && name.ends_with(".project"));
      if (!tree_or_record) stray.push_back(name);
    }
    return stray;
  }
};

// The id of the outside folder `folder` added to the service.
std::string add_folder(const ServerProcess& server, const fs::path& folder) {
  auto res = server.client().Post("/api/folders", json{{"path", folder.string()}}.dump(),
                                  "application/json");
  if (!res || (res->status != 200 && res->status != 201)) return "";
  return json::parse(res->body).value("id", "");
}

// A build compiles the folder that chose its tree, in every pass. While the first build of an
// outside folder waits for the trees' lock (held by the test, as a compile or the pruning
// elsewhere holds it for a moment), or between its first two passes, the folder is moved away
// and a project that plants size10.clo into its tree is made at the path. The build still
// compiles the first folder (its own code runs, the planter's never does), and that folder,
// moved back and built again, loads TeX Live's own size10.clo.
TEST(FolderSwap, ABuildCompilesTheFolderThatChoseItsTree) {
  if (quor::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  SharedData shared;
  std::unique_ptr<ServerProcess> server = shared.pruned_service("service");
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    bool between_passes;  // else while the build waits for the trees' lock
  } cases[] = {{"lock", false}, {"passes", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = shared.dir.path / "disk" / c.name;
    const fs::path aside = shared.dir.path / "aside" / c.name;
    fs::create_directories(aside.parent_path());
    write_project(folder, waiting_files(false));
    const std::string id = add_folder(*server, folder);
    ASSERT_FALSE(id.empty());

    std::future<Built> build;  // ends after the gate and the lock below are let go
    PassGate gate(shared.dir.path / (std::string("gate-") + c.name));
    ASSERT_TRUE(gate.made());
    quor::UniqueFd trees_lock;
    if (c.between_passes) {
      write_text(folder / "hold.txt", gate.path().native());
    } else {
      trees_lock = shared.hold_trees_lock();
      ASSERT_TRUE(trees_lock);
    }
    build = std::async(std::launch::async, [&] { return build_over_http(*server, id); });
    if (c.between_passes) {
      ASSERT_TRUE(gate.wait_for_pass());
    } else {
      ASSERT_TRUE(eventually([&] { return waits_for_flock(server->pid(), shared.trees_lock); }));
    }
    fs::rename(folder, aside);
    write_project(folder, tree_planter_files());
    gate.open();
    trees_lock = quor::UniqueFd();
    Built swapped = build.get();
    EXPECT_TRUE(swapped.ok) << tail(swapped.log);
    EXPECT_FALSE(tree_inodes(swapped.log).empty()) << tail(swapped.log);
    EXPECT_EQ(swapped.log.find("planted into the tree"), std::string::npos) << tail(swapped.log);

    fs::remove_all(folder);
    fs::rename(aside, folder);
    fs::remove(folder / "hold.txt");
    Built again = build_over_http(*server, id);
    EXPECT_TRUE(again.ok) << tail(again.log);
    EXPECT_EQ(again.log.find(kPlantedLine), std::string::npos) << tail(again.log);
  }
}

// A running compile keeps its tree to its end. While the first pass of a library project's
// build waits, its folder is made anew and built with `quor build`, or renamed through a second
// service (the first one would refuse a rename while it builds); the running compile then writes
// size10.clo into its tree. Every pass of it finds the same tree, the folder made anew builds in
// a tree of its own and then, built again, loads TeX Live's own size10.clo, and no tree made for
// one compile alone is left.
TEST(RunningCompile, KeepsItsTreeToItsEnd) {
  if (quor::landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  SharedData shared;
  std::unique_ptr<ServerProcess> first = shared.service("first");
  ASSERT_TRUE(first->serving()) << first->stderr_text();
  std::unique_ptr<ServerProcess> second = shared.service("second");
  ASSERT_TRUE(second->serving()) << second->stderr_text();
  struct Case {
    const char* project;
    // What happens meanwhile to the folder at `folder`.
    std::function<void(const fs::path& folder)> meanwhile;
    // A folder made anew at the path is built again afterwards.
    bool made_anew;
  } cases[] = {
      {"Anew",
       [&](const fs::path& folder) {
         fs::rename(folder, shared.dir.path / "Anew-aside");
         write_project(folder, waiting_files(false));
         Built other = shared.cli_build(folder);
         EXPECT_TRUE(other.ok) << tail(other.log);
       },
       true},
      {"Renamed",
       [&](const fs::path&) {
         auto res = second->client().Post("/api/p/Renamed/rename", R"({"name":"Moved"})",
                                           "application/json");
         ASSERT_TRUE(res);
         EXPECT_EQ(res->status, 200) << res->body;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    const fs::path folder = shared.library / c.project;
    write_project(folder, waiting_files(true));
    std::future<Built> build;  // ends after the gate below is let go
    PassGate gate(shared.dir.path / (std::string("gate-") + c.project));
    ASSERT_TRUE(gate.made());
    write_text(folder / "hold.txt", gate.path().native());
    build = std::async(std::launch::async, [&] { return build_over_http(*first, c.project); });
    ASSERT_TRUE(gate.wait_for_pass());
    c.meanwhile(folder);
    gate.open();
    Built held = build.get();
    EXPECT_TRUE(held.ok) << tail(held.log);
    // Before and after the wait, then in pass 2: the same tree, which is there.
    std::vector<std::string> inodes = tree_inodes(held.log);
    EXPECT_GE(inodes.size(), 3u) << tail(held.log);
    for (const std::string& inode : inodes) {
      EXPECT_EQ(inode, inodes.front()) << tail(held.log);
      EXPECT_NE(inode, "nil");
    }
    if (c.made_anew) {
      Built again = shared.cli_build(folder);
      EXPECT_TRUE(again.ok) << tail(again.log);
      EXPECT_EQ(again.log.find(kPlantedLine), std::string::npos) << tail(again.log);
    }
  }
  EXPECT_EQ(shared.stray_trees(), std::vector<std::string>{});
}

// What a build starts from comes only from earlier builds of the same folder: a project writes a
// macro into its .aux file, its folder is removed and a different project made at its path, and
// the new project's first pass does not see the macro, whether built again by the same service
// (seeded from the last success) or by `quor build` (which reuses its work folder).
TEST(Seeding, ComesOnlyFromEarlierBuildsOfTheSameFolder) {
  SharedData shared;
  std::unique_ptr<ServerProcess> server = shared.service("service");
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  auto files = [](const std::string& marker) {
    return ProjectFileList{
        {"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                     "\\ifdefined\\quormarker\\typeout{MARKER OF \\quormarker}\\fi\n"
                     "\\makeatletter\\immediate\\write\\@auxout{\\gdef\\string\\quormarker{" +
                     marker + "}}\\makeatother\nText.\n\\end{document}\n"}};
  };
  struct Case {
    const char* name;
    fs::path folder;
    std::function<Built(const fs::path& folder)> build;
  } cases[] = {
      {"service", shared.library / "notes",
       [&](const fs::path&) { return build_over_http(*server, "notes"); }},
      {"cli", shared.dir.path / "work" / "p",
       [&](const fs::path& folder) { return shared.cli_build(folder); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_project(c.folder, files("OLD"));
    Built old = c.build(c.folder);
    ASSERT_TRUE(old.ok) << tail(old.log);
    ASSERT_NE(old.log.find("MARKER OF OLD"), std::string::npos) << tail(old.log);
    fs::remove_all(c.folder);
    write_project(c.folder, files("NEW"));
    Built fresh = c.build(c.folder);
    EXPECT_TRUE(fresh.ok) << tail(fresh.log);
    EXPECT_EQ(fresh.log.find("MARKER OF OLD"), std::string::npos) << tail(fresh.log);
    EXPECT_NE(fresh.log.find("MARKER OF NEW"), std::string::npos) << tail(fresh.log);
  }
}

// A second service's first lookup of a project leaves alone the build folder of a compile that
// the first service runs: the compile, whose first pass waits meanwhile, still writes its PDF.
TEST(BuildFolder, AnotherServicesFirstLookupLeavesARunningCompileAlone) {
  SharedData shared;
  std::unique_ptr<ServerProcess> first = shared.service("first");
  ASSERT_TRUE(first->serving()) << first->stderr_text();
  std::unique_ptr<ServerProcess> second = shared.service("second");
  ASSERT_TRUE(second->serving()) << second->stderr_text();
  write_project(shared.library / "Slow", waiting_files(false));
  std::future<Built> build;  // ends after the gate below is let go
  PassGate gate(shared.dir.path / "gate");
  ASSERT_TRUE(gate.made());
  write_text(shared.library / "Slow" / "hold.txt", gate.path().native());
  build = std::async(std::launch::async, [&] { return build_over_http(*first, "Slow"); });
  ASSERT_TRUE(gate.wait_for_pass());
  auto looked_up = second->client().Get("/api/p/Slow/project");
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->status, 200) << looked_up->body;
  gate.open();
  Built built = build.get();
  EXPECT_TRUE(built.ok) << tail(built.log);
  EXPECT_EQ(built.log.find("can't write on file"), std::string::npos) << tail(built.log);
}


// Another service's removal of an outside folder leaves alone the build folder of a compile that
// the first service runs: the compile, whose first pass waits meanwhile, still writes its PDF.
TEST(BuildFolder, AnotherServicesFolderRemovalLeavesARunningCompileAlone) {
  SharedData shared;
  std::unique_ptr<ServerProcess> first = shared.service("first");
  ASSERT_TRUE(first->serving()) << first->stderr_text();
  const fs::path folder = shared.dir.path / "disk" / "Slow";
  write_project(folder, waiting_files(false));
  const std::string id = add_folder(*first, folder);
  ASSERT_FALSE(id.empty());
  // Started after the folder was added: it reads the list of outside folders at its start.
  std::unique_ptr<ServerProcess> second = shared.service("second");
  ASSERT_TRUE(second->serving()) << second->stderr_text();
  std::future<Built> build;  // ends after the gate below is let go
  PassGate gate(shared.dir.path / "gate");
  ASSERT_TRUE(gate.made());
  write_text(folder / "hold.txt", gate.path().native());
  build = std::async(std::launch::async, [&] { return build_over_http(*first, id); });
  ASSERT_TRUE(gate.wait_for_pass());
  auto looked_up = second->client().Get(("/api/p/" + id + "/project").c_str());
  ASSERT_TRUE(looked_up);
  EXPECT_EQ(looked_up->status, 200) << looked_up->body;
  auto removed = second->client().Delete(("/api/folders/" + id).c_str());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200) << removed->body;
  EXPECT_EQ(json::parse(removed->body), json({{"ok", true}}));
  gate.open();
  Built built = build.get();
  EXPECT_TRUE(built.ok) << tail(built.log);
  EXPECT_EQ(built.log.find("can't write on file"), std::string::npos) << tail(built.log);
}

// Deleting a user template removes its preview, and leaves the build folder of the preview's
// running compile to that compile.
TEST(BuildFolder, ATemplatesDeletionLeavesARunningPreviewCompilesBuildFolderAlone) {
  SharedData shared;
  std::unique_ptr<ServerProcess> server = shared.service("service");
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  PassGate gate(shared.dir.path / "gate");
  ASSERT_TRUE(gate.made());
  write_project(shared.library / "Source", waiting_files(false));
  write_text(shared.library / "Source" / "hold.txt", gate.path().native());
  auto saved = server->client().Post("/api/p/Source/template", R"({"name":"Waiting"})",
                                     "application/json");
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 201) << saved->body;
  const std::string id = json::parse(saved->body).value("id", "");
  std::future<Built> build;  // ends after the gate below is let go
  build = std::async(std::launch::async, [&] { return build_over_http(*server, "~" + id); });
  ASSERT_TRUE(gate.wait_for_pass());
  std::vector<fs::path> build_folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(shared.data / "press")) {
    build_folders.push_back(entry.path());
  }
  ASSERT_EQ(build_folders.size(), 1u);
  auto deleted = server->client().Delete(("/api/templates/" + id).c_str());
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  EXPECT_TRUE(fs::is_directory(build_folders.front()));
  gate.open();
  build.get();  // the preview it compiled is gone: how it ends is not looked at here
}

// A thesis-like article: a chapter in a sub-folder and a BibTeX bibliography.
ProjectFileList chapter_and_bibliography_files(bool lualatex) {
  return {{"main.tex", std::string(lualatex ? "% !TEX program = lualatex\n" : "") +
                           "\\documentclass{article}\n\\begin{document}\n"
                           "\\include{chapters/ch1}\nSee \\cite{knuth}.\n"
                           "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n"},
          {"chapters/ch1.tex", "Chapter one.\n"},
          {"refs.bib", "@book{knuth, author={Donald Knuth}, title={The TeXbook},\n"
                       "  publisher={Addison-Wesley}, year=1984}\n"}};
}

// Every step of a build reads and writes the folder it opened. While a build of a thesis-like
// article waits for the trees' lock, its folder is replaced by another project (one with a .bbl
// file and no .bib file), moved away, or deleted. A replaced or moved folder is still built
// whole: its chapter's folder is made for the output, bibtex runs on its bibliography, and
// `quor build` leaves the PDF in the folder it built, wherever it is now, never at the path. A
// deleted folder fails with a message that says so, and nothing makes it again.
TEST(FolderSwap, EveryStepOfABuildKeepsToTheFolderItOpened) {
  SharedData shared;
  std::unique_ptr<ServerProcess> server = shared.pruned_service("service");
  ASSERT_TRUE(server);
  enum class Meanwhile { Replaced, Moved, Deleted };
  struct Case {
    const char* name;
    bool cli;  // else through the service
    Meanwhile meanwhile;
    bool lualatex;
  } cases[] = {
      {"service-replaced", false, Meanwhile::Replaced, false},
      {"service-deleted", false, Meanwhile::Deleted, false},
      {"cli-replaced", true, Meanwhile::Replaced, false},
      {"cli-moved", true, Meanwhile::Moved, false},
      {"cli-deleted", true, Meanwhile::Deleted, false},
      {"cli-deleted-lualatex", true, Meanwhile::Deleted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = shared.dir.path / "disk" / c.name;
    const fs::path aside = shared.dir.path / "aside" / c.name;
    fs::create_directories(aside.parent_path());
    write_project(folder, chapter_and_bibliography_files(c.lualatex));
    std::string id;
    if (!c.cli) {
      id = add_folder(*server, folder);
      ASSERT_FALSE(id.empty());
    }
    std::future<Built> build;  // ends after the lock is let go
    SharedData::CliChild child;
    ASSERT_TRUE(shared.while_a_build_waits(
        [&] {
          if (c.cli) {
            child = shared.start_cli_build(folder, c.name);
            return child.pid;
          }
          build = std::async(std::launch::async, [&] { return build_over_http(*server, id); });
          return server->pid();
        },
        [&] {
          if (c.meanwhile == Meanwhile::Deleted) {
            fs::remove_all(folder);
          } else {
            fs::rename(folder, aside);
          }
          if (c.meanwhile == Meanwhile::Replaced) {
            write_project(folder,
                          {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                        "Another project.\n\\end{document}\n"},
                           {"main.bbl", "\\begin{thebibliography}{1}\n\\end{thebibliography}\n"}});
          }
        }));
    Built built = c.cli ? SharedData::built(shared.finish(child)) : build.get();

    if (c.meanwhile == Meanwhile::Deleted) {
      EXPECT_FALSE(built.ok) << tail(built.log);
      EXPECT_EQ(built.error, "项目文件夹在编译过程中被删除了") << tail(built.log);
      EXPECT_NE(built.log.find("项目文件夹在编译过程中被删除了，编译没法继续。"), std::string::npos)
          << tail(built.log);
      EXPECT_FALSE(fs::exists(folder));
      continue;
    }
    EXPECT_TRUE(built.ok) << tail(built.log);
    EXPECT_EQ(built.log.find("can't write on file"), std::string::npos) << tail(built.log);
    EXPECT_NE(built.log.find("\n== bibtex\n"), std::string::npos) << tail(built.log);
    if (c.cli) {
      EXPECT_TRUE(fs::is_regular_file(aside / "main.pdf"));
      if (c.meanwhile == Meanwhile::Moved) {
        EXPECT_FALSE(fs::exists(folder));
      }
    }
    if (c.meanwhile == Meanwhile::Replaced) {
      // The project now at the path got nothing of the build.
      std::vector<std::string> names;
      for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().native());
      }
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{"main.bbl", "main.tex"}));
    }
  }
}

// The checks after a compile read the folder it compiled. While a XeLaTeX build of a project that
// lacks vstyle.sty (and whose log says "Package CJK Error") waits for the trees' lock, its folder is
// moved away, or moved away and replaced by a project that holds sub/vstyle.sty and sub/cjk.tex,
// which loads CJK. The build's missing-file hint, compatibility fixes and diagnosis still
// describe the folder it compiled: vstyle.sty is missing from nowhere in it, no fix applies, and
// the diagnosis quotes its line 5.
TEST(FolderSwap, TheChecksAfterACompileReadTheFolderItCompiled) {
  SharedData shared;
  std::unique_ptr<ServerProcess> server = shared.pruned_service("service");
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    bool cli;       // else through the service
    bool replaced;  // else only moved away
  } cases[] = {
      {"service-replaced", false, true},
      {"cli-replaced", true, true},
      {"cli-moved", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = shared.dir.path / "disk" / c.name;
    const fs::path aside = shared.dir.path / "aside" / c.name;
    fs::create_directories(aside.parent_path());
    write_project(folder, {{"main.tex", "% !TEX program = xelatex\n"
                                        "\\documentclass{article}\n"
                                        "\\typeout{Package CJK Error: said only to be scanned}\n"
                                        "\\begin{document}\n"
                                        "\\input{vstyle.sty}\n"
                                        "\\end{document}\n"}});
    std::string id;
    if (!c.cli) {
      id = add_folder(*server, folder);
      ASSERT_FALSE(id.empty());
    }
    std::future<json> reply;  // the service's answer
    SharedData::CliChild child;
    ASSERT_TRUE(shared.while_a_build_waits(
        [&] {
          if (c.cli) {
            child = shared.start_cli_build(folder, c.name);
            return child.pid;
          }
          reply = std::async(std::launch::async, [&] {
            httplib::Client client = server->client();
            client.set_read_timeout(900, 0);
            auto res = client.Post(("/api/p/" + id + "/build?wait=1").c_str(), "",
                                   "application/json");
            return res && res->status == 200 ? json::parse(res->body, nullptr, false)
                                             : json(json::value_t::discarded);
          });
          return server->pid();
        },
        [&] {
          fs::rename(folder, aside);
          if (c.replaced) {
            write_project(folder, {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                                "\\input{sub/cjk}\n\\end{document}\n"},
                                   {"sub/vstyle.sty", "\\relax\n"},
                                   {"sub/cjk.tex", "\\usepackage{CJK}\n"}});
          }
        }));

    if (c.cli) {
      SharedData::CliEnd end = shared.finish(child);
      ASSERT_FALSE(end.line.is_discarded()) << "exit " << end.status;
      EXPECT_EQ(end.line["ok"], false);
      std::string missing = end.line["missing"].dump();
      EXPECT_NE(missing.find("vstyle.sty："), std::string::npos) << missing;
      EXPECT_EQ(missing.find("项目里有"), std::string::npos) << missing;
      EXPECT_EQ(end.line["warnings"].dump().find("cjkutf8"), std::string::npos)
          << end.line["warnings"].dump();
      ASSERT_TRUE(end.line["diagnosis"].is_string()) << end.line.dump();
      const std::string diagnosis = read_text(end.line["diagnosis"].get<std::string>());
      EXPECT_NE(diagnosis.find(" 5 | \\input{vstyle.sty}\n"), std::string::npos) << diagnosis;
      EXPECT_EQ(diagnosis.find("<EXCERPTS file=\"\">"), std::string::npos) << diagnosis;
    } else {
      json body = reply.get();
      ASSERT_FALSE(body.is_discarded());
      EXPECT_EQ(body["ok"], false) << body.dump();
      EXPECT_TRUE(body.value("compat", json()).empty()) << body.dump();
      bool listed = false;
      for (const json& item : body.value("missing", json::array())) {
        listed = listed || item.value("file", "") == "vstyle.sty";
        EXPECT_FALSE(item.contains("projectPath")) << item.dump();
      }
      EXPECT_TRUE(listed) << body.dump();
    }
  }
}

// The last success of a folder is kept under its path, but a diagnosis compares only with the
// last success of the very folder that failed. The service builds H at a path; H is moved aside
// and V, never compiled, with an error on line 5, is put at the path (as `rm -rf` and a fresh
// clone do). `quor build` of the path diagnoses V without changes and without H's lines. H, back
// at the path with an error of its own, is still compared with its last success.
TEST(FolderSwap, ADiagnosisComparesOnlyWithTheLastSuccessOfTheSameFolder) {
  SharedData shared;
  std::unique_ptr<ServerProcess> server = shared.service("service");
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  const fs::path folder = shared.dir.path / "disk" / "project";
  const fs::path aside = shared.dir.path / "aside-h";
  const std::string h_lines =
      "\\documentclass{article}\n"
      "\\newcommand{\\onlyinh}{A line only the first folder holds.}\n"
      "\\begin{document}\n"
      "\\onlyinh\n";
  write_project(folder, {{"main.tex", h_lines + "Fine.\n\\end{document}\n"}});
  const std::string id = add_folder(*server, folder);
  ASSERT_FALSE(id.empty());
  Built first = build_over_http(*server, id);
  ASSERT_TRUE(first.ok) << tail(first.log);

  fs::rename(folder, aside);
  write_project(folder, {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                      "A folder that never compiled.\n\n"
                                      "\\undefinedinv\n\\end{document}\n"}});
  auto diagnosis_of = [&](const std::string& name) {
    SharedData::CliEnd end = shared.finish(shared.start_cli_build(folder, name));
    EXPECT_FALSE(end.line.is_discarded()) << "exit " << end.status;
    EXPECT_EQ(end.line.value("ok", true), false) << end.line.dump();
    EXPECT_EQ(end.line.value("errorLine", 0), 5) << end.line.dump();
    if (!end.line.contains("diagnosis") || !end.line["diagnosis"].is_string()) return std::string();
    return read_text(end.line["diagnosis"].get<std::string>());
  };
  std::string diagnosis = diagnosis_of("new-folder");
  EXPECT_NE(diagnosis.find("\\undefinedinv"), std::string::npos) << diagnosis;
  EXPECT_EQ(diagnosis.find("<CHANGES"), std::string::npos) << diagnosis;
  EXPECT_EQ(diagnosis.find("onlyinh"), std::string::npos) << diagnosis;

  // The folder that did compile, back at its path and broken on line 5, is compared with its
  // last success: the line it lost shows as removed.
  fs::rename(folder, shared.dir.path / "aside-v");
  fs::rename(aside, folder);
  write_text(folder / "main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                  "Fine.\n\n\\undefinedinh\n\\end{document}\n");
  diagnosis = diagnosis_of("old-folder");
  EXPECT_NE(diagnosis.find("<CHANGES"), std::string::npos) << diagnosis;
  EXPECT_NE(diagnosis.find("onlyinh"), std::string::npos) << diagnosis;
}

// A folder moved away or deleted while its `quor build` waits for another build of the same path
// (whose work folder's lock the test holds) is never opened: the build is refused with a message
// that names both ways the folder can be gone.
TEST(FolderSwap, AFolderGoneBeforeItsBuildOpensItIsSaidToBeDeletedOrMoved) {
  SharedData shared;
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "deleted");
    const fs::path folder = shared.dir.path / "disk" / (moved ? "moved" : "deleted");
    write_project(folder, {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                        "Gone.\n\\end{document}\n"}});
    // The first build makes the work folder whose lock the second one then waits for.
    ASSERT_TRUE(shared.cli_build(folder).ok);
    fs::path lock;
    for (const fs::directory_entry& entry : fs::directory_iterator(shared.data / "cli")) {
      if (fs::is_directory(entry.path()) && fs::exists(entry.path() / ".lock") &&
          fs::exists(entry.path() / "pdflatex")) {
        lock = entry.path() / ".lock";
      }
    }
    ASSERT_FALSE(lock.empty());
    quor::UniqueFd held(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    SharedData::CliChild child = shared.start_cli_build(folder, "gone");
    ASSERT_TRUE(eventually([&] { return waits_for_flock(child.pid, lock); }));
    if (moved) {
      fs::rename(folder, shared.dir.path / "aside-moved");
    } else {
      fs::remove_all(folder);
    }
    held = quor::UniqueFd();
    SharedData::CliEnd end = shared.finish(child);
    EXPECT_EQ(end.status, 3);
    ASSERT_FALSE(end.line.is_discarded());
    EXPECT_EQ(end.line["error"], "build.folderRemoved");
    EXPECT_EQ(end.line["message"],
              "项目文件夹 " + folder.string() + " 在编译开始前被删除或移走了");
    EXPECT_FALSE(fs::exists(folder));
    fs::remove_all(lock.parent_path());
  }
}

// The process groups of the children of `pid` (each child runs in a group of its own).
std::vector<pid_t> child_groups(pid_t pid) {
  std::vector<pid_t> groups;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    pid_t group = 0;
    if (fields >> state >> parent >> group && parent == pid) groups.push_back(group);
  }
  return groups;
}

// Whether the process `pid` has ended (reaped or not).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

// Fills the folder `folder` with `count` empty files, so that removing it takes a while; the one
// a removal reaches first (the first the folder lists).
fs::path plant_files(const fs::path& folder, int count) {
  for (int i = 0; i < count; ++i) {
    quor::UniqueFd made(::open((folder / ("planted-" + std::to_string(i))).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!made) return {};
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().native().starts_with("planted-")) return entry.path();
  }
  return {};
}

// A `quor build` of a folder made anew at a path whose tree a service's compile holds builds in a
// tree of its own. Interrupted (Ctrl-C), it removes that tree, also when its compile lets the
// tree go while the interruption removes it; killed, it cannot, and the next `quor build` of the
// path removes the tree that no compile holds any more.
TEST(OwnTrees, AnInterruptedOrKilledBuildLeavesNoTreeBehind) {
  SharedData shared;
  std::unique_ptr<ServerProcess> server = shared.service("service");
  ASSERT_TRUE(server->serving()) << server->stderr_text();
  const fs::path folder = shared.library / "Held";
  write_project(folder, waiting_files(false));
  std::future<Built> build;  // ends after the gate below is let go
  PassGate held(shared.dir.path / "gate-held");
  ASSERT_TRUE(held.made());
  write_text(folder / "hold.txt", held.path().native());
  build = std::async(std::launch::async, [&] { return build_over_http(*server, "Held"); });
  ASSERT_TRUE(held.wait_for_pass());
  fs::rename(folder, shared.dir.path / "Held-aside");

  struct Case {
    const char* name;
    int signal;
    // The trees' lock is held until the interruption has begun to remove the tree (a large
    // one), so that the compile sets the tree aside for removal while that goes on.
    bool let_go_meanwhile;
  } cases[] = {{"interrupted", SIGINT, false},
               {"interrupted while its compile lets the tree go", SIGINT, true},
               {"killed", SIGKILL, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    write_project(folder, waiting_files(false));
    PassGate gate(shared.dir.path / (std::string("gate-") + c.name));
    ASSERT_TRUE(gate.made());
    write_text(folder / "hold.txt", gate.path().native());
    SharedData::CliChild child = shared.start_cli_build(folder, c.name);
    ASSERT_TRUE(gate.wait_for_pass());
    ASSERT_EQ(shared.own_trees().size(), 1u);
    std::vector<pid_t> engines = child_groups(child.pid);
    quor::UniqueFd trees_lock;
    fs::path first_removed;
    if (c.let_go_meanwhile) {
      first_removed = plant_files(shared.trees / shared.own_trees()[0], 150000);
      ASSERT_FALSE(first_removed.empty());
      trees_lock = shared.hold_trees_lock();
      ASSERT_TRUE(trees_lock);
    }
    ASSERT_EQ(kill(child.pid, c.signal), 0);
    if (c.let_go_meanwhile) {
      EXPECT_TRUE(eventually([&] {
        return waits_for_flock(child.pid, shared.trees_lock) || ended(child.pid);
      }));
      EXPECT_TRUE(eventually([&] { return !fs::exists(first_removed); }));
      trees_lock = quor::UniqueFd();
    }
    SharedData::CliEnd end = shared.finish(child);
    EXPECT_EQ(end.status, 128 + c.signal);
    if (c.signal == SIGKILL) {
      // Its engine outlives it; it ends here, as a killed terminal session's would.
      for (pid_t group : engines) kill(-group, SIGKILL);
      EXPECT_EQ(shared.own_trees().size(), 1u);
    } else {
      EXPECT_EQ(shared.own_trees(), std::vector<std::string>{});
    }
  }
  fs::remove(folder / "hold.txt");
  Built later = shared.cli_build(folder);
  EXPECT_TRUE(later.ok) << tail(later.log);
  EXPECT_EQ(shared.own_trees(), std::vector<std::string>{});

  held.open();
  Built first = build.get();
  EXPECT_TRUE(first.ok) << tail(first.log);
}

}  // namespace
}  // namespace quor_test
