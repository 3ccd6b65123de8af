// The wall of a compile (its Landlock rule) is proven wherever the project lies and whoever runs
// it: by an ordinary user whose only writable folders lie inside the project (a main.tex in the
// home folder, the data folder below it), in a folder every user may write to where another user
// has planted names, and with nothing left behind. The proof is a FIFO, which no compile may
// make anywhere: a program of a compile cannot make one, nor a socket or a device node, in its
// own project. The FIFO goes, under a name drawn for each rule, in the first writable folder
// that the user may write to: a folder they may not write to proves nothing.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "compile/confine.h"
#include "core/beneath.h"
#include "core/landlock.h"
#include "core/runner.h"
#include "http_test_util.h"
#include "server_fixture.h"
#include "test_support.h"

namespace quor_test {
namespace {

using nlohmann::json;

constexpr uid_t kOtherUser = 65534;

constexpr const char* kArticle =
    "\\documentclass{article}\n\\begin{document}\nA wall proven without a folder outside.\n"
    "\\end{document}\n";

// What a program run to its end printed, and how it ended.
struct Ran {
  int status = -1;  // the exit status, or 128 + the signal
  std::string out;
};

// Runs `argv` with exactly `env`, as `uid` (with that uid as its group and no other
// groups) when it is not this process's, its standard output and error in `log`; waits for it.
// A child that cannot become that user or execute the program is a failure of the test that
// names the step, the path and the error.
Ran run_program(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                const fs::path& log, uid_t uid = ::geteuid()) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (std::string& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);
  ChildSteps steps;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    die_with_parent(parent);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) steps.failed(0, errno);
    if (uid != ::geteuid() && !become_user(uid)) steps.failed(1, errno);
    ::execve(args[0].c_str(), argp.data(), envp.data());
    steps.failed(2, errno);
  }
  const std::string failure = steps.failure({"open " + log.string(),
                                             "become uid " + std::to_string(uid),
                                             "execute " + args[0] + " as uid " +
                                                 std::to_string(uid)});
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failure.empty()) ADD_FAILURE() << failure;
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(log)};
}

// Another user who runs the service or the command line: skips where this process cannot become
// that user (it is not root) or the kernel has no Landlock (no wall to prove).
bool can_test_as_other_user(std::string& why) {
  if (::geteuid() != 0) {
    why = "only root can run the service as another user";
    return false;
  }
  if (quor::landlock_abi() <= 0) {
    why = "the kernel has no Landlock: a compile has no wall to prove";
    return false;
  }
  return true;
}

// An ordinary user (uid 65534) whose home folder lies in a folder they may not write to, so that
// every folder of theirs lies inside a project that is their home: `quor build` of the home folder
// and of its main.tex, and the service (its data folder in that home) building the home folder
// added as an outside folder, all build, and no probe is left anywhere. They run copies of the
// programs from a folder they may enter, wherever the build tree lies.
TEST(CompileWall, AnOrdinaryUserBuildsAProjectThatHoldsTheirDataFolder) {
  std::string why;
  if (!can_test_as_other_user(why)) GTEST_SKIP() << why;
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  const ProgramsForUser programs = programs_for_user(dir.path / "programs", kOtherUser);
  if (!programs.unreachable.empty()) GTEST_SKIP() << programs.unreachable;
  const fs::path homes = dir.path / "homes";  // root's, 0755: not theirs to write
  const fs::path home = homes / "nobody";
  fs::create_directories(home);
  fs::permissions(homes, fs::perms(0755));
  fs::permissions(home, fs::perms(0755));
  ASSERT_EQ(::chown(home.c_str(), kOtherUser, kOtherUser), 0);
  write_text(home / "main.tex", kArticle);
  ASSERT_EQ(::chown((home / "main.tex").c_str(), kOtherUser, kOtherUser), 0);
  const fs::path logs = dir.path / "logs";
  fs::create_directories(logs);

  // Their own environment: HOME, no QUOR_HOME (the data folder is ~/.quor, inside the project),
  // the system's programs.
  const std::map<std::string, std::string> env = {
      {"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"SHELL", ""}};
  struct Case {
    const char* name;
    std::string target;
  };
  for (const Case& c : {Case{"the home folder", home.string()},
                        Case{"its main.tex", (home / "main.tex").string()}}) {
    SCOPED_TRACE(c.name);
    fs::remove(home / "main.pdf");
    const Ran ran = run_program(
        {programs.quor.string(), "build", c.target, "--json", "--timeout", "1800"}, env,
        logs / "build.log", kOtherUser);
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_EQ(ran.out.find("无法启动"), std::string::npos) << ran.out;
    EXPECT_TRUE(fs::is_regular_file(home / "main.pdf")) << ran.out;
  }

  // The service, as they run it: its data folder in their home, the home added as a folder.
  const fs::path bin = dir.path / "bin";
  fs::create_directories(bin);
  fs::permissions(bin, fs::perms(0755));
  const fs::path as_them = bin / "quor-server-as-nobody";
  write_text(as_them, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                      "--clear-groups -- '" + programs.quor_server.string() + "' \"$@\"\n");
  fs::permissions(as_them, fs::perms(0755));
  std::map<std::string, std::string> service_env = env;
  service_env["QUOR_HOME"] = (home / ".quor").string();
  ServerProcess server(logs, service_env, as_them);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  const RawReply added = exchange_as(kOtherUser, server.port(), "POST", "/api/folders",
                                     json{{"path", home.string()}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string id = json::parse(added.body).value("id", "");
  ASSERT_FALSE(id.empty()) << added.body;
  const RawReply built =
      exchange_as(kOtherUser, server.port(), "POST", "/api/p/" + id + "/build?wait=1");
  ASSERT_EQ(built.status, 200) << built.body;
  EXPECT_EQ(json::parse(built.body).value("ok", false), true) << built.body;
  const RawReply log =
      exchange_as(kOtherUser, server.port(), "GET", "/api/p/" + id + "/log/latest");
  EXPECT_EQ(log.body.find("无法启动"), std::string::npos) << log.body;

  EXPECT_EQ(wall_probes_below(dir.path), std::vector<std::string>{});
}

// Everything another user (or `planter`) can plant at the names a probe in a shared folder
// could have had: a file, a folder, a FIFO and a link at each, taking turns.
void plant_every_kind(const fs::path& folder, const std::vector<std::string>& names,
                      uid_t planter = kOtherUser) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    die_with_parent(parent);
    if (planter != ::geteuid() && !become_user(planter)) _exit(124);
    int made = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string path = (folder / names[i]).string();
      int done = -1;
      switch (i % 4) {
        case 0:
          done = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (done >= 0) ::close(done);
          break;
        case 1:
          done = ::mkdir(path.c_str(), 0755);
          break;
        case 2:
          done = ::mkfifo(path.c_str(), 0644);
          break;
        case 3:
          done = ::symlink("/nonexistent-target", path.c_str());
          break;
      }
      if (done >= 0) ++made;
    }
    _exit(made == static_cast<int>(names.size()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not every name was planted";
}

// The kind of entry plant_every_kind leaves at its `i`-th name.
fs::file_type planted_kind(size_t i) {
  constexpr fs::file_type kKinds[] = {fs::file_type::regular, fs::file_type::directory,
                                      fs::file_type::fifo, fs::file_type::symlink};
  return kKinds[i % 4];
}

// The names a probe of a process with an id from `first` to `last` would have had in the
// shared folder, its first `count` of each.
std::vector<std::string> probe_names(pid_t first, pid_t last, int count) {
  std::vector<std::string> names;
  for (pid_t pid = first; pid <= last; ++pid) {
    for (int n = 1; n <= count; ++n) {
      names.push_back(".quor-landlock-probe-" + std::to_string(pid) + "-" + std::to_string(n));
    }
  }
  return names;
}

// The last process id the kernel handed out, as the next ones follow it.
pid_t last_pid() {
  std::ifstream in("/proc/sys/kernel/ns_last_pid");
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// A project in a folder every user may write to (1777, as /tmp is) builds, through the service
// and through `quor build`, while another user has planted files, folders, FIFOs and links at
// every name a probe beside the project could take, for the service's process and the hundreds of
// processes after it: what they plant changes no outcome, and is left as it was.
TEST(CompileWall, NamesAnotherUserPlantsBesideTheProjectChangeNoBuild) {
  std::string why;
  if (!can_test_as_other_user(why)) GTEST_SKIP() << why;
  ServiceHome home;
  fs::permissions(home.dir.path, fs::perms(0755));
  const fs::path shared = home.dir.path / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path project = shared / "paper";
  write_text(project / "main.tex", kArticle);
  assembled_builtin_tex();

  std::map<std::string, std::string> env = home.env();
  env["PATH"] = "/usr/bin:/bin";
  ServerProcess server(home.dir.path, env);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  const pid_t next = last_pid();
  std::vector<std::string> names = probe_names(server.pid(), server.pid(), 200);
  const std::vector<std::string> later = probe_names(next + 1, next + 400, 3);
  names.insert(names.end(), later.begin(), later.end());
  plant_every_kind(shared, names);
  const size_t planted = names.size() + 1;  // and the project

  auto client = server.client();
  auto added = client.Post("/api/folders", json{{"path", project.string()}}.dump(),
                           "application/json");
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 201) << added->body;
  const std::string id = body_of(added).value("id", "");
  for (int build = 0; build < 2; ++build) {
    auto built = client.Post(("/api/p/" + id + "/build?wait=1").c_str(), "", "application/json");
    ASSERT_TRUE(built);
    ASSERT_EQ(built->status, 200) << built->body;
    EXPECT_EQ(body_of(built).value("ok", false), true) << built->body;
  }
  for (int build = 0; build < 3; ++build) {
    const Ran ran = run_program({QUOR_BIN, "build", project.string(), "--json", "--timeout",
                                 "1800", "--fresh"},
                                env, home.dir.path / "cli.log");
    EXPECT_EQ(ran.status, 0) << ran.out;
  }

  size_t left = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(shared)) {
    (void)entry;
    ++left;
  }
  EXPECT_EQ(left, planted);
  EXPECT_EQ(fs::symlink_status(shared / names[2]).type(), fs::file_type::fifo);
  EXPECT_EQ(fs::symlink_status(shared / names[3]).type(), fs::file_type::symlink);
  EXPECT_EQ(wall_probes_below(home.dir.path), std::vector<std::string>{});
}

// Binds a unix socket at `path`: 0, or the errno.
int bind_socket_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = bound == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Why this process may not make a character device node (no CAP_MKNOD, as for an ordinary
// user), tried in `folder`; empty when it may (the node made is removed again).
std::string cannot_make_device_nodes(const fs::path& folder) {
  const fs::path node = folder / "null-device";
  if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) {
    return std::string("this process may make no device node (it needs CAP_MKNOD): ") +
           std::strerror(errno);
  }
  fs::remove(node);
  return "";
}

// The rule a compile's programs run under lets them write files, folders and links in the
// project, but make no FIFO, socket or device node there, nor anywhere: the FIFO's refusal is
// the wall's proof, and a compile run by root (CAP_MKNOD) makes no device either. Real programs
// (mkfifo, python3 binding a socket, mknod, touch, ln) under the compile's own confinement. The
// device node's case needs a process that may make one outside the rule; where this one may not,
// it is left out and the test says so.
TEST(CompileWall, AProgramOfACompileMakesNoFifoOrSocketInItsProject) {
  if (quor::landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir;
  const fs::path project = dir.path / "project";
  const fs::path out = dir.path / "out";
  fs::create_directories(project);
  fs::create_directories(out);
  const std::string no_devices = cannot_make_device_nodes(dir.path);
  quor::UniqueFd project_fd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(project_fd);
  quor::CompileConfinement confined = quor::compile_confinement(out, project_fd.get(), project);
  ASSERT_FALSE(confined.failure) << confined.failure->message;

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    bool allowed;
    fs::path made;
  };
  const std::string socket_script =
      "import socket,sys\ns=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1])\n";
  std::vector<Case> cases = {
      {"a file", {"/usr/bin/touch", (project / "file").string()}, true, project / "file"},
      {"a folder", {"/bin/mkdir", (project / "folder").string()}, true, project / "folder"},
      {"a link", {"/bin/ln", "-s", "file", (project / "link").string()}, true, project / "link"},
      {"a FIFO in the project", {"/usr/bin/mkfifo", (project / "fifo").string()}, false,
       project / "fifo"},
      {"a FIFO in the output", {"/usr/bin/mkfifo", (out / "fifo").string()}, false, out / "fifo"},
      {"a socket in the project",
       {"/usr/bin/python3", "-c", socket_script, (project / "socket").string()},
       false,
       project / "socket"},
  };
  if (no_devices.empty()) {
    cases.push_back({"a device node in the project",
                     {"/usr/bin/mknod", (project / "dev").string(), "c", "1", "3"},
                     false,
                     project / "dev"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quor::Command command{.program = c.argv[0],
                          .args = std::vector<std::string>(c.argv.begin() + 1, c.argv.end())};
    command.confine = confined.confinement;
    auto run = quor::run_limited(command,
                                 std::chrono::steady_clock::now() + std::chrono::minutes(5));
    ASSERT_TRUE(run.ok()) << run.fail().message << " " << run.fail().params.dump();
    EXPECT_EQ(run->success, c.allowed) << run->output;
    EXPECT_EQ(fs::symlink_status(c.made).type() != fs::file_type::not_found, c.allowed);
  }
  // This process, outside the rule, makes them all: the refusals were the rule's.
  EXPECT_EQ(::mkfifo((project / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(bind_socket_at(project / "socket"), 0);
  if (no_devices.empty()) {
    EXPECT_EQ(::mknod((project / "dev").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0)
        << std::strerror(errno);
  }
  EXPECT_EQ(wall_probes_below(dir.path), std::vector<std::string>{});
  if (!no_devices.empty()) GTEST_SKIP() << "the device node's case was left out: " << no_devices;
}

// The FIFO of each rule's probe has a name of its own, ".quor-wall-probe-" and 32 hexadecimal
// digits drawn for that rule, in the output folder (the first folder a compile may write to), so
// nobody can plant it ahead: the names earlier rules drew, planted as a file, a folder, a FIFO
// and a link in the output folder, beside it and in the project, change no start of a
// compile's program, and stay as they were.
TEST(CompileWall, AProbesNameIsDrawnForEachRuleSoNoPlantedNameStopsAStart) {
  if (quor::landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir dir;
  const fs::path project = dir.path / "project";
  const fs::path out = dir.path / "build" / "out";
  fs::create_directories(project);
  fs::create_directories(out);
  quor::UniqueFd project_fd(::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(project_fd);
  quor::CompileConfinement confined = quor::compile_confinement(out, project_fd.get(), project);
  ASSERT_FALSE(confined.failure) << confined.failure->message;

  struct stat out_folder;
  ASSERT_EQ(::stat(out.c_str(), &out_folder), 0);
  const std::regex form("\\.quor-wall-probe-[0-9a-f]{32}");
  std::set<std::string> names;
  for (int i = 0; i < 4; ++i) {
    auto ruleset = quor::build_landlock_ruleset(confined.confinement);
    ASSERT_TRUE(ruleset.ok()) << ruleset.fail().message;
    const std::string name = ruleset->probe_name();
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    struct stat folder;
    ASSERT_EQ(::fstat(ruleset->probe_folder(), &folder), 0);
    EXPECT_TRUE(folder.st_dev == out_folder.st_dev && folder.st_ino == out_folder.st_ino)
        << "the probe of " << name << " goes elsewhere than in the output folder";
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 4u) << "two rules drew the same name: " << *names.begin();

  const std::vector<std::string> planted(names.begin(), names.end());
  std::set<std::string> planted_paths;
  for (const fs::path& folder : {out, out.parent_path(), project}) {
    plant_every_kind(folder, planted, ::geteuid());
    for (const std::string& name : planted) planted_paths.insert((folder / name).string());
  }
  for (int start = 0; start < 3; ++start) {
    quor::Command command{.program = "/usr/bin/touch", .args = {(project / "ran").string()}};
    command.confine = confined.confinement;
    auto run = quor::run_limited(command,
                                 std::chrono::steady_clock::now() + std::chrono::minutes(5));
    ASSERT_TRUE(run.ok()) << run.fail().message << " " << run.fail().params.dump();
    EXPECT_TRUE(run->success) << run->output;
  }
  EXPECT_TRUE(fs::exists(project / "ran"));
  for (const fs::path& folder : {out, out.parent_path(), project}) {
    for (size_t i = 0; i < planted.size(); ++i) {
      EXPECT_EQ(fs::symlink_status(folder / planted[i]).type(), planted_kind(i))
          << folder / planted[i];
    }
  }
  const std::vector<std::string> left = wall_probes_below(dir.path);
  EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), planted_paths);
}

// The probe goes in the first writable folder that this user may write to, as the system's
// permission check answers: in a folder they may not write to, the FIFO is refused with EACCES
// whether or not a rule is in force, which proves nothing. The user (uid 65534 when the test runs
// as root, else the test's own) runs a program (quor-test-confined-run, as the process runner
// runs a compile's) under a rule whose first writable folder they may not write to (root's,
// 0755; their own, made 0555) and whose second is theirs. Where the rule only claims to be in
// force (a preloaded library), the FIFO is made in their folder, removed again, and the start is
// refused; where the rule is in force, the program starts and its write outside is refused;
// with no folder they may write to, no rule is built. The program never writes outside.
TEST(CompileWall, AFolderTheUserMayNotWriteToProvesNoRule) {
  if (quor::landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kOtherUser : ::geteuid();
  TempDir dir;
  fs::permissions(dir.path, fs::perms(0755));
  const ProgramsForUser programs =
      programs_for_user(dir.path / "programs", user,
                        {QUOR_TEST_CONFINED_RUN_BIN, QUOR_TEST_KERNEL_WITHOUT_LIB});
  if (!programs.unreachable.empty()) GTEST_SKIP() << programs.unreachable;
  // A folder of the user's with the mode `mode`.
  const auto theirs = [&](const fs::path& folder, fs::perms mode) {
    fs::create_directories(folder);
    if (root) {
      EXPECT_EQ(::chown(folder.c_str(), user, user), 0) << folder;
    }
    fs::permissions(folder, mode);
    return folder;
  };
  // Folders the user may not write to, made in `case_dir`: theirs made 0555, and, when the test
  // runs as root, root's.
  struct Unwritable {
    const char* what;
    std::function<fs::path(const fs::path&)> make;
  };
  std::vector<Unwritable> unwritable = {
      {"their own folder, made 0555",
       [&](const fs::path& case_dir) { return theirs(case_dir / "read-only", fs::perms(0555)); }}};
  if (root) {
    unwritable.push_back({"root's folder, 0755", [](const fs::path& case_dir) {
                            fs::create_directories(case_dir / "root-owned");
                            fs::permissions(case_dir / "root-owned", fs::perms(0755));
                            return case_dir / "root-owned";
                          }});
  }
  const fs::path logs = dir.path / "logs";
  fs::create_directories(logs);

  const json refused = {{"started", false},
                        {"code", "run.startFailed"},
                        {"detail", "a wall is missing: Landlock: a FIFO, which no folder lets "
                                   "it make, was made"}};
  const json no_rule = {
      {"started", false},
      {"code", "run.confineFailed"},
      {"detail", "none of the folders it may write to is one this user may write to"}};
  struct Case {
    std::string what;
    const Unwritable* first;  // the first writable folder
    bool then_theirs;         // and then one of their own
    const char* pretend;      // QUOR_TEST_PRETEND
    json said;                // what quor-test-confined-run says, a start's output left out
  };
  std::vector<Case> cases;
  for (const Unwritable& u : unwritable) {
    const std::string what = u.what;
    cases.push_back({what + " first, the rule pretended", &u, true, "landlock", refused});
    cases.push_back({what + " first, the rule in force", &u, true, "",
                     {{"started", true}, {"success", false}}});
    cases.push_back({what + " alone, the rule pretended", &u, false, "landlock", no_rule});
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const fs::path case_dir = dir.path / ("case-" + std::to_string(i));
    fs::create_directories(case_dir);
    fs::permissions(case_dir, fs::perms(0755));
    const fs::path own = theirs(case_dir / "own", fs::perms(0700));
    const fs::path outside = theirs(case_dir / "outside", fs::perms(0700)) / "written";
    std::vector<fs::path> folders = {c.first->make(case_dir)};
    if (c.then_theirs) folders.push_back(own);

    std::vector<std::string> argv = {(programs.bin / "quor-test-confined-run").string()};
    for (const fs::path& folder : folders) argv.push_back(folder.string());
    argv.insert(argv.end(), {"--", "/usr/bin/touch", outside.string()});
    const Ran ran = run_program(
        argv,
        {{"PATH", "/usr/bin:/bin"},
         {"HOME", own.string()},
         {"LD_PRELOAD", (programs.bin / "libquor-test-kernel-without.so").string()},
         {"QUOR_TEST_PRETEND", c.pretend}},
        logs / "run.log", user);
    ASSERT_EQ(ran.status, 0) << ran.out;
    json said = json::parse(ran.out, nullptr, false);
    ASSERT_TRUE(said.is_object()) << ran.out;
    said.erase("output");
    EXPECT_EQ(said, c.said) << ran.out;
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(wall_probes_below(case_dir), std::vector<std::string>{});
    for (const fs::path& folder : folders) EXPECT_TRUE(fs::is_empty(folder)) << folder;
  }
}

}  // namespace
}  // namespace quor_test
