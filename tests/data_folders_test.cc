// The data folder's own folders (the command line's work folders `cli`, the build folders
// `press`, the TeX variable trees `texmf-projects`, the fills' folder `fontcache-fill` and the
// lock files' folder `locks`), the folders that keep copies of the projects' text (`lastgood`,
// `history`) and the data folder itself as another local user, an earlier version or an odd
// entry leaves them: real `quor build` and real services with the system's TeX on one data
// folder, and another user played by a child of the test that runs as uid 65534.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hash.h"
#include "server_fixture.h"
#include "test_support.h"
#include "tree_projects.h"

namespace quor_test {
namespace {

using nlohmann::json;

constexpr uid_t kNobody = 65534;

constexpr const char* kArticle =
    "\\documentclass{article}\n\\begin{document}\nHello.\n\\end{document}\n";
constexpr const char* kLuaArticle =
    "% !TEX program = lualatex\n\\documentclass{article}\n\\begin{document}\nHello.\n"
    "\\end{document}\n";

// Drops this process (a child of the test) to uid and gid 65534 with no other groups; exits when
// that fails.
void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    _exit(120);
  }
}

// Runs `body` as uid 65534 in a child; whether it ran to its end.
bool as_nobody(const std::function<void()>& body) {
  pid_t parent = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    die_with_parent(parent);
    become_nobody();
    body();
    _exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The name of uid 65534 as the messages give it.
std::string nobody_name() {
  const passwd* entry = ::getpwuid(kNobody);
  return entry != nullptr ? entry->pw_name : std::to_string(kNobody);
}

// One entry of a POSIX ACL as the system keeps it: tag, permissions and id.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id = 0xffffffffu;
};

// The ACL `entries` as the system keeps it in an extended attribute, as setfacl writes it.
std::string acl_value(const std::vector<AclEntry>& entries) {
  std::string acl("\x02\x00\x00\x00", 4);
  for (const AclEntry& e : entries) {
    for (unsigned i = 0; i < 2; ++i) acl.push_back(static_cast<char>((e.tag >> (8 * i)) & 0xff));
    for (unsigned i = 0; i < 2; ++i) acl.push_back(static_cast<char>((e.perm >> (8 * i)) & 0xff));
    for (unsigned i = 0; i < 4; ++i) acl.push_back(static_cast<char>((e.id >> (8 * i)) & 0xff));
  }
  return acl;
}

// Gives the item at `path` the ACL `entries` as the extended attribute `name`
// ("system.posix_acl_access" or "system.posix_acl_default"), as setfacl writes it.
void set_acl(const fs::path& path, const char* name, const std::vector<AclEntry>& entries) {
  const std::string acl = acl_value(entries);
  ASSERT_EQ(::setxattr(path.c_str(), name, acl.data(), acl.size(), 0), 0)
      << path << ": " << std::strerror(errno);
}

// Why a case that needs ACLs is skipped.
constexpr const char* kNoAcls = "the file system of the test's folders keeps no ACLs";

// Whether the file system of the folder `folder` keeps POSIX ACLs: false only when it refuses
// one as not supported (EOPNOTSUPP, which is ENOTSUP on Linux), as one mounted without ACLs or
// one that has none (ramfs, vfat) does. Any other refusal shows where the ACL is given.
bool keeps_acls(const fs::path& folder) {
  const fs::path probe = folder / ".acl-probe";
  write_text(probe, "");
  const std::string acl = acl_value({{0x01, 6}, {0x04, 4}, {0x20, 4}});
  const bool refused =
      ::setxattr(probe.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 &&
      errno == EOPNOTSUPP;
  fs::remove(probe);
  return !refused;
}

// Gives the item at `path` a real access ACL that lets the user `uid` read, write and enter it,
// beside what its mode says (the mode's group bits become the mask, as setfacl leaves them).
void let_user_write(const fs::path& path, uid_t uid) {
  const auto mode = static_cast<unsigned>(fs::symlink_status(path).permissions());
  set_acl(path, "system.posix_acl_access",
          {{0x01, static_cast<uint16_t>((mode >> 6) & 7)},
           {0x02, 7, uid},
           {0x04, static_cast<uint16_t>((mode >> 3) & 7)},
           {0x10, 7},
           {0x20, static_cast<uint16_t>(mode & 7)}});
}

// Gives the folder at `path` a real default ACL that lets the group `gid` read, write and enter
// whatever is made in it, as `setfacl -d -m g:<group>:rwx` leaves it.
void let_group_write_below(const fs::path& path, gid_t gid) {
  set_acl(path, "system.posix_acl_default",
          {{0x01, 7}, {0x04, 5}, {0x08, 7, gid}, {0x10, 7}, {0x20, 5}});
}

// Another user, uid 65534, that opens each of `paths` read-only while it can and holds an
// exclusive flock on it until the object goes. A lock that this user's processes hold for a moment
// (the service's upkeep, a build just ending) is waited for, up to a minute: what the test wants is
// that other user's hold, whenever it begins. What it could not open or lock is in `missed()`.
class OtherUsersLocks {
 public:
  explicit OtherUsersLocks(const std::vector<fs::path>& paths) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      die_with_parent(parent);
      ::close(ready[0]);
      become_nobody();
      for (const fs::path& path : paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        bool locked = false;
        for (int tries = 0; fd >= 0 && tries < 3000; ++tries) {
          if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
          }
          if (errno != EWOULDBLOCK && errno != EINTR) break;
          ::usleep(20000);
        }
        char held = locked ? '1' : '0';
        if (::write(ready[1], &held, 1) != 1) _exit(121);
      }
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    size_t i = 0;
    for (; i < paths.size() && ::read(ready[0], &held, 1) == 1; ++i) {
      if (held == '1') {
        ++held_;
      } else {
        missed_ += paths[i].native() + " ";
      }
    }
    for (; i < paths.size(); ++i) missed_ += paths[i].native() + " (no answer) ";
    ::close(ready[0]);
  }
  ~OtherUsersLocks() { end(); }
  OtherUsersLocks(const OtherUsersLocks&) = delete;
  OtherUsersLocks& operator=(const OtherUsersLocks&) = delete;

  size_t held() const { return held_; }
  const std::string& missed() const { return missed_; }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  size_t held_ = 0;
  std::string missed_;
};

// Whether the process `pid` waits for a flock on any of `paths`.
bool waits_on_any(pid_t pid, const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) {
    if (waits_for_flock(pid, path)) return true;
  }
  return false;
}

// What a build said: whether it succeeded, and the text of its failure (the command line's error
// message or the job's error).
struct Outcome {
  bool ok = false;
  std::string error;
  std::string reason;  // the service's reason of a failed job
  int status = -1;     // the command line's exit status
};

// One data folder and home beneath a temporary folder, shared by `quor build` and services with
// the system's TeX.
struct Data {
  TempDir dir{"quor-data-folders-"};
  fs::path data = dir.path / "data";
  std::map<std::string, std::string> env = service_env(dir.path);

  Data() {
    fs::create_directories(dir.path / "home");
    set_timeout(1800);
  }

  void set_timeout(int seconds) {
    write_text(data / "settings.json", "{\"timeoutSecs\": " + std::to_string(seconds) + "}");
  }

  // A project with the main file `text` outside the library.
  fs::path project(const std::string& name, const std::string& text) const {
    write_text(dir.path / "work" / name / "main.tex", text);
    return fs::canonical(dir.path / "work" / name);
  }
  // A project with the main file `text` in the service's library.
  fs::path library_project(const std::string& name, const std::string& text) const {
    write_text(data / "quires" / name / "main.tex", text);
    return fs::canonical(data / "quires" / name);
  }

  // `quor build <project> --json` with `extra` arguments, started.
  pid_t start_build(const fs::path& project, const std::vector<std::string>& extra,
                    const fs::path& out) const {
    return start_quor_build(env, project, extra, out);
  }

  // How the build `child` (its output in `out`) ended; a build still running after the bound of
  // `eventually` is killed and counts as failed.
  static Outcome finish(pid_t child, const fs::path& out) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; })) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return Outcome{.error = "still running"};
    }
    return outcome_of(status, out);
  }

  static Outcome outcome_of(int status, const fs::path& out) {
    json line = json::parse(read_text(out), nullptr, false);
    Outcome outcome{.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
    if (line.is_discarded()) {
      outcome.error = "no JSON: " + read_text(out);
      return outcome;
    }
    outcome.ok = line.value("ok", false);
    // A refusal names its code in "error" and says it in "message"; a failed build says it in
    // "error".
    outcome.error = line.contains("message") ? line.value("message", "") : line.value("error", "");
    return outcome;
  }

  Outcome cli_build(const fs::path& project, const std::vector<std::string>& extra = {}) const {
    const fs::path out = dir.path / "cli-build.out";
    return finish(start_build(project, extra, out), out);
  }

  std::unique_ptr<ServerProcess> service(const std::string& name) const {
    fs::create_directories(dir.path / name);
    auto server = std::make_unique<ServerProcess>(dir.path / name, env);
    EXPECT_TRUE(server->serving()) << server->stderr_text();
    return server;
  }

  static Outcome service_build(const ServerProcess& server, const std::string& id) {
    httplib::Client client = server.client();
    client.set_read_timeout(2400, 0);
    auto res = client.Post(("/api/p/" + id + "/build?wait=1").c_str(), "", "application/json");
    if (!res || res->status != 200) return Outcome{.error = res ? res->body : "no reply"};
    json body = json::parse(res->body);
    return Outcome{.ok = body.value("ok", false),
                   .error = body.value("error", json()).is_string() ? body["error"].get<std::string>()
                                                                     : "",
                   .reason = body.value("reason", json()).is_string()
                                 ? body["reason"].get<std::string>()
                                 : ""};
  }
};

// The entries beneath `folder` (relative, sorted), never following a link.
std::vector<std::string> entries_beneath(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

// How a case builds: through `quor build` or through a service's build route.
enum class Via { Cli, Service };

Outcome build_once(Data& d, Via via, const std::string& text) {
  if (via == Via::Cli) return d.cli_build(d.project("p", text));
  d.library_project("b", text);
  std::unique_ptr<ServerProcess> server = d.service("service");
  if (!server->serving()) return Outcome{.error = "no service"};
  return Data::service_build(*server, "b");
}

// Data folders made by an earlier version left their folders at 0755 and the work folders' lock
// files at 0644. Another user who opened one of these lock objects then keeps the descriptor after
// the folder is narrowed: no build may wait on it. Here that user holds every lock object there
// is (the lock files made open to others as well), and both kinds of build go through.
TEST(DataFolders, LocksOpenedByAnotherUserBeforeTheNarrowingHoldNoBuild) {
  Data d;
  fs::permissions(d.dir.path, fs::perms(0755));
  fs::permissions(d.data, fs::perms(0755));
  const fs::path p = d.project("p", kArticle);
  d.library_project("b", kArticle);
  ASSERT_TRUE(d.cli_build(p).ok);
  std::unique_ptr<ServerProcess> server = d.service("service");
  ASSERT_TRUE(server->serving());
  ASSERT_TRUE(Data::service_build(*server, "b").ok);

  // As an earlier version left them: folders open to all (the data folder too), lock files
  // readable by all.
  fs::permissions(d.data, fs::perms(0755));
  std::vector<fs::path> objects = {d.data / "texmf-projects"};
  for (const char* name : {"cli", "press", "texmf-projects", "locks"}) {
    if (fs::is_directory(d.data / name)) fs::permissions(d.data / name, fs::perms(0755));
  }
  for (const auto& work : fs::directory_iterator(d.data / "cli")) {
    if (!work.is_directory()) continue;
    fs::permissions(work.path(), fs::perms(0755));
    fs::permissions(work.path() / ".lock", fs::perms(0644));
    objects.push_back(work.path() / ".lock");
  }
  for (const auto& build_folder : fs::directory_iterator(d.data / "press")) {
    if (!build_folder.is_directory()) continue;
    fs::permissions(build_folder.path(), fs::perms(0755));
    objects.push_back(build_folder.path());
  }
  std::error_code no_locks;  // none where lock files are kept elsewhere
  for (const auto& lock : fs::directory_iterator(d.data / "locks", no_locks)) {
    fs::permissions(lock.path(), fs::perms(0644));
    objects.push_back(lock.path());
  }
  OtherUsersLocks other(objects);
  ASSERT_EQ(other.held(), objects.size()) << "not held: " << other.missed();

  // Each build ends, or is seen waiting for one of the other user's locks.
  const fs::path out = d.dir.path / "again.out";
  pid_t child = d.start_build(p, {}, out);
  int status = 0;
  bool ended = false;
  ASSERT_TRUE(eventually([&] {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    return ended || waits_on_any(child, objects);
  }));
  EXPECT_TRUE(ended) << "quor build waits for another user's lock";
  if (!ended) {
    other.end();
    ::waitpid(child, &status, 0);
  }
  EXPECT_TRUE(Data::outcome_of(status, out).ok) << Data::outcome_of(status, out).error;

  auto building = std::async(std::launch::async, [&] { return Data::service_build(*server, "b"); });
  bool waited = false;
  ASSERT_TRUE(eventually([&] {
    waited = waits_on_any(server->pid(), objects);
    return waited || building.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_FALSE(waited) << "the service waits for another user's lock";
  other.end();
  Outcome served = building.get();
  EXPECT_TRUE(served.ok) << served.error;

  // Narrowed again, and every lock file these builds took is one that only this user can open.
  for (const char* name : {"cli", "press", "texmf-projects", "locks"}) {
    EXPECT_EQ(mode_of(d.data / name), fs::perms::owner_all) << name;
  }
  size_t taken = 0;
  for (const fs::path& lock : objects) {
    // No fill ran, and no pdfLaTeX build takes the font name map's lock.
    if (fs::is_directory(lock) || lock.filename() == "fontcache-fill" ||
        lock.filename() == "fontspec") {
      continue;
    }
    EXPECT_EQ(mode_of(lock), fs::perms::owner_read | fs::perms::owner_write) << lock;
    ++taken;
  }
  // The work folder's, the build folder's and the trees' folder's.
  EXPECT_EQ(taken, 3u);
}

// Every wait for a lock in a build ends within the build's time limit, with an error that names
// the lock: here this user's other processes hold the locks for good. The locks of the trees'
// and the fills' folder cost a build kBuildLockWait at most: a limit shorter than that (`quor
// build --timeout 3`) still ends the build with the error, a longer one (the service's 10 s at
// least) lets it go on without what the lock guards, its job log naming the lock (the fills'
// lock in the service, with a filled cache: HeldDataLocks.ServiceBuildsGoOn…).
TEST(DataFolders, WaitsForLocksEndWithinTheBuildsTimeLimit) {
  Data d;
  const fs::path p = d.project("p", kArticle);
  const fs::path lua = d.project("lua", kLuaArticle);
  d.library_project("l", kLuaArticle);
  ASSERT_TRUE(d.cli_build(p).ok);
  fs::path work_lock;
  for (const auto& work : fs::directory_iterator(d.data / "cli")) {
    if (work.is_directory()) work_lock = work.path() / ".lock";
  }
  ASSERT_TRUE(fs::is_regular_file(work_lock));
  const fs::path root = d.library_project("b", kArticle);
  const fs::path locks = d.data / "locks";
  struct Case {
    const char* name;
    Via via;
    fs::path lock;
    bool lualatex = false;  // builds the LuaLaTeX project, which the fill comes before
    bool goes_on = false;   // the wait's bound comes before the limit: the build goes on
  };
  const std::vector<Case> cases = {
      {"work folder", Via::Cli, work_lock},
      {"trees' folder", Via::Cli, locks / "texmf-projects"},
      {"fills' folder", Via::Cli, locks / "fontcache-fill", true},
      {"build folder", Via::Service, locks / ("press-" + quor::hash_path_hex(root))},
      {"trees' folder", Via::Service, locks / "texmf-projects", false, true},
  };
  d.set_timeout(10);  // the shortest a service allows
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.via == Via::Cli ? " (quor build)" : " (service)"));
    quor::UniqueFd held(::open(c.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    Outcome outcome;
    if (c.via == Via::Cli) {
      outcome = d.cli_build(c.lualatex ? lua : p, {"--timeout", "3"});
      EXPECT_EQ(outcome.status, 1);
    } else {
      std::unique_ptr<ServerProcess> server = d.service("service");
      ASSERT_TRUE(server->serving());
      if (c.lualatex) {
        // The service's own fill at start waits for the lock.
        ASSERT_TRUE(eventually([&] { return waits_for_flock(server->pid(), c.lock); }));
      }
      auto building = std::async(std::launch::async,
                                 [&] { return Data::service_build(*server, c.lualatex ? "l" : "b"); });
      // The answer must come while the lock is still held; the bound only ends a hang.
      const bool answered = eventually([&] {
        return building.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
      EXPECT_TRUE(answered) << "the build waited for the lock past its time limit";
      if (!answered) held = quor::UniqueFd();
      outcome = building.get();
      if (c.goes_on) {
        EXPECT_TRUE(outcome.ok) << outcome.error;
        auto log = server->client().Get("/api/p/b/log/latest");
        ASSERT_TRUE(log);
        EXPECT_NE(log->body.find("等锁 " + c.lock.string()), std::string::npos)
            << log->body.substr(0, 2000);
        continue;
      }
      EXPECT_EQ(outcome.reason, "timeout");
      // The job is over: nothing is left running.
      EXPECT_TRUE(eventually(
          [&] { return server->get_json("/api/p/b/jobs").value("running", true) == false; }));
    }
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find("等锁 " + c.lock.string()), std::string::npos) << outcome.error;
  }
}

// None of the data folder's own folders is reached through a link: a link in its place to another
// folder changes, makes and removes nothing there, and the build stops and names the link.
TEST(DataFolders, LinksInPlaceOfTheFoldersAreNeverFollowed) {
  struct Case {
    const char* name;
    Via via;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"cli", Via::Cli, kArticle},
      {"texmf-projects", Via::Cli, kArticle},
      {"locks", Via::Cli, kArticle},
      {"fontcache-fill", Via::Cli, kLuaArticle},
      {"press", Via::Service, kArticle},
      {"texmf-projects", Via::Service, kArticle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.via == Via::Cli ? " (quor build)" : " (service)"));
    Data d;
    // Someone's folder with photos in it, named like a fill's scratch folder.
    const fs::path victim = d.dir.path / "victim";
    write_text(victim / "quor-fontcache-photos" / "img.txt", "photo");
    fs::permissions(victim, fs::perms(0755));
    const std::vector<std::string> before = entries_beneath(victim);
    const fs::path link = d.data / c.name;
    fs::create_directory_symlink(victim, link);

    Outcome outcome = build_once(d, c.via, c.text);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find(link.string() + "：它是一个链接"), std::string::npos)
        << outcome.error;
    EXPECT_EQ(mode_of(victim), fs::perms(0755));
    EXPECT_EQ(entries_beneath(victim), before);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// A folder that another user made where one of the data folder's own folders belongs (the data
// folder being open to all) is never used. Made before a start, it is set aside by that start
// and the build goes on in a folder of the user's; made while the service runs, it is refused
// with its owner named. Either way it is left as it is.
TEST(DataFolders, AnotherUsersFolderIsRefused) {
  struct Case {
    const char* name;
    Via via;
  };
  const std::vector<Case> cases = {
      {"cli", Via::Cli},
      {"texmf-projects", Via::Cli},
      {"press", Via::Service},
      {"locks", Via::Service},
      {"texmf-projects", Via::Service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.via == Via::Cli ? " (quor build)" : " (service)"));
    Data d;
    fs::permissions(d.dir.path, fs::perms(0755));
    fs::permissions(d.data, fs::perms(0777));
    fs::path folder = d.data / c.name;
    // In the place of what the user's service may have made of it meanwhile.
    auto plant = [&] {
      ASSERT_TRUE(eventually([&] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return as_nobody([&] {
          if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) _exit(1);
        });
      }));
    };
    if (c.via == Via::Cli) {
      plant();
      Outcome outcome = d.cli_build(d.project("p", kArticle));
      EXPECT_TRUE(outcome.ok) << outcome.error;
      // Set aside by the start, into a folder of the user's.
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(d.data)) {
        if (entry.path().filename().string().starts_with("set-aside-")) {
          aside.push_back(entry.path() / c.name);
        }
      }
      ASSERT_EQ(aside.size(), 1u);
      folder = aside[0];
    } else {
      d.library_project("b", kArticle);
      std::unique_ptr<ServerProcess> server = d.service("service");
      ASSERT_TRUE(server->serving());
      // The data folder opened to all again while the service runs.
      fs::permissions(d.data, fs::perms(0777));
      plant();
      Outcome outcome = Data::service_build(*server, "b");
      EXPECT_FALSE(outcome.ok);
      EXPECT_NE(outcome.error.find(folder.string() + "：它属于另一个用户 " + nobody_name()),
                std::string::npos)
          << outcome.error;
    }
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_TRUE(fs::is_empty(folder));
  }
}

// A plain file where one of the data folder's own folders belongs gives a clear error that names
// it; once the file is gone, the next build works.
TEST(DataFolders, PlainFilesWhereTheFoldersBelong) {
  struct Case {
    const char* name;
    Via via;
    const char* text;
    bool again;  // build again once the file is gone (a first LuaLaTeX build is left out: slow)
  };
  const std::vector<Case> cases = {
      {"cli", Via::Cli, kArticle, true},
      {"texmf-projects", Via::Cli, kArticle, true},
      {"locks", Via::Cli, kArticle, true},
      {"fontcache-fill", Via::Cli, kLuaArticle, false},
      {"press", Via::Service, kArticle, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.via == Via::Cli ? " (quor build)" : " (service)"));
    Data d;
    const fs::path file = d.data / c.name;
    write_text(file, "not a folder");
    Outcome outcome = build_once(d, c.via, c.text);
    EXPECT_FALSE(outcome.ok);
    EXPECT_NE(outcome.error.find(file.string() + "：Not a directory"), std::string::npos)
        << outcome.error;
    EXPECT_EQ(read_text(file), "not a folder");
    if (!c.again) continue;
    fs::remove(file);
    Outcome again = build_once(d, c.via, c.text);
    EXPECT_TRUE(again.ok) << again.error;
  }
}

// The id of the outside folder `folder` added to `server`, or "".
std::string add_folder(const ServerProcess& server, const fs::path& folder) {
  auto res = server.client().Post("/api/folders", json{{"path", folder.string()}}.dump(),
                                  "application/json");
  if (!res || (res->status != 200 && res->status != 201)) return "";
  return json::parse(res->body).value("id", "");
}

// Saves `content` as the project's file main.tex, keeping the text it had as a version.
bool save_main(const ServerProcess& server, const std::string& id, const std::string& content) {
  auto res = server.client().Put(("/api/p/" + id + "/file").c_str(),
                                 json{{"path", "main.tex"}, {"content", content}, {"keep", true}}.dump(),
                                 "application/json");
  return res && res->status == 200;
}

// The number of times `part` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A project folder closed to others is edited, a version of it saved and built through a service
// that made its data folder itself: the last good text, the saved versions, the snapshot's
// records and the files that name the user's folders are the user's alone, and another user
// reads none of them.
TEST(DataFolders, CopiesOfAPrivateProjectAreTheUsersAlone) {
  Data d;
  fs::remove_all(d.data);  // the service makes it
  fs::permissions(d.dir.path, fs::perms(0755));
  const fs::path project = d.project("p", kArticle);
  fs::permissions(project.parent_path(), fs::perms(0755));
  fs::permissions(project, fs::perms(0700));
  std::unique_ptr<ServerProcess> server = d.service("service");
  ASSERT_TRUE(server->serving());
  auto put = server->client().Put("/api/settings", json{{"timeoutSecs", 1800}}.dump(),
                                  "application/json");
  ASSERT_TRUE(put && put->status == 200);
  const std::string id = add_folder(*server, project);
  ASSERT_FALSE(id.empty());
  const std::string edited =
      "\\documentclass{article}\n\\begin{document}\nEdited.\n\\end{document}\n";
  ASSERT_TRUE(save_main(*server, id, edited));
  auto kept = server->client().Post(("/api/p/" + id + "/history").c_str(),
                                    json{{"path", "main.tex"}, {"content", "Draft."}}.dump(),
                                    "application/json");
  ASSERT_TRUE(kept && kept->status == 200);
  ASSERT_TRUE(json::parse(kept->body)["id"].is_number());
  Outcome built = Data::service_build(*server, id);
  ASSERT_TRUE(built.ok) << built.error;

  std::vector<fs::path> folders = {d.data};
  std::vector<fs::path> files = {d.data / "settings.json", d.data / "folders.json"};
  std::string copied;  // the text of every copy
  for (const char* name : {"lastgood", "history"}) {
    folders.push_back(d.data / name);
    for (const auto& entry : fs::recursive_directory_iterator(d.data / name)) {
      if (entry.is_directory()) {
        folders.push_back(entry.path());
      } else {
        files.push_back(entry.path());
        copied += read_text(entry.path());
      }
    }
  }
  // Every text the project had is there: the last good one, the one before the edit, the draft.
  for (const char* text : {"Edited.", "Hello.", "Draft."}) {
    EXPECT_NE(copied.find(text), std::string::npos) << text;
  }
  EXPECT_GE(folders.size(), 6u);  // the data folder, two of lastgood's, three of history's
  for (const fs::path& folder : folders) EXPECT_EQ(mode_of(folder), fs::perms::owner_all) << folder;
  for (const fs::path& file : files) {
    EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
  // Another user opens none of them.
  int found[2];
  ASSERT_EQ(::pipe2(found, O_CLOEXEC), 0);
  ASSERT_TRUE(as_nobody([&] {
    for (const fs::path& file : files) {
      quor::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      const std::string line = file.string() + "\n";
      if (fd && ::write(found[1], line.data(), line.size()) < 0) _exit(1);
    }
  }));
  ::close(found[1]);
  std::string names;
  char buffer[4096];
  for (ssize_t n; (n = ::read(found[0], buffer, sizeof buffer)) > 0;) names.append(buffer, n);
  ::close(found[0]);
  EXPECT_EQ(names, "") << "uid 65534 reads these";
  // The service made the folder: it narrowed nothing, so it says nothing about it.
  EXPECT_EQ(server->stderr_text().find("数据目录"), std::string::npos) << server->stderr_text();
}

// A data folder that an earlier version left open to others is narrowed when a service starts,
// which says so once; the next start finds nothing to say, and the folder keeps working.
TEST(DataFolders, AnOpenDataFolderIsNarrowedOnce) {
  for (unsigned mode : {0755u, 0777u, 0710u}) {
    char shown[8];
    std::snprintf(shown, sizeof shown, "%04o", mode);
    SCOPED_TRACE(shown);
    Data d;
    d.library_project("b", kArticle);
    fs::permissions(d.dir.path, fs::perms(0755));
    fs::permissions(d.data, fs::perms(mode));
    const std::string note = "  数据目录 " + d.data.string() + " 原来别的用户也能进入（权限 " +
                             shown + "），已改为只有你能进入（0700）\n";
    {
      std::unique_ptr<ServerProcess> first = d.service("first");
      ASSERT_TRUE(first->serving());
      EXPECT_EQ(occurrences(first->stderr_text(), note), 1u) << first->stderr_text();
      EXPECT_EQ(mode_of(d.data), fs::perms::owner_all);
      EXPECT_TRUE(save_main(*first, "b", "\\documentclass{article}\n"));
    }
    std::unique_ptr<ServerProcess> second = d.service("second");
    ASSERT_TRUE(second->serving());
    EXPECT_EQ(second->stderr_text().find("数据目录"), std::string::npos) << second->stderr_text();
    // What the first start saved is there, and building goes on as before.
    json versions = second->get_json("/api/p/b/history?path=main.tex")["versions"];
    EXPECT_EQ(versions.size(), 1u) << versions;
    ASSERT_TRUE(save_main(*second, "b", kArticle));
    Outcome built = Data::service_build(*second, "b");
    EXPECT_TRUE(built.ok) << built.error;
    EXPECT_EQ(mode_of(d.data), fs::perms::owner_all);
  }
}

// The folders that keep copies of the projects' text, `lastgood` and `history`, as another user,
// a link or a plain file may stand in their place: the service writes nothing into them nor
// through them, leaves them as they are, and says which folder and why on its standard error.
// The build and the save themselves go on. They are put there while the service runs, as a start
// sets aside a link or another user's folder found there (VersionsAnotherUserPlantedAreNotRead).
TEST(DataFolders, NoCopiesGoIntoPlantedFolders) {
  enum class Planted { OtherUsersFolder, Link, File };
  struct Case {
    const char* name;
    Planted planted;
    const char* what;  // the start of the service's line
  };
  const std::vector<Case> cases = {
      {"lastgood", Planted::OtherUsersFolder, "存不了上次编译成功时的文本："},
      {"lastgood", Planted::Link, "存不了上次编译成功时的文本："},
      {"lastgood", Planted::File, "存不了上次编译成功时的文本："},
      {"history", Planted::OtherUsersFolder, "存不了文件的历史版本："},
      {"history", Planted::Link, "存不了文件的历史版本："},
      {"history", Planted::File, "存不了文件的历史版本："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(c.planted)));
    Data d;
    d.library_project("b", kArticle);
    fs::permissions(d.dir.path, fs::perms(0755));
    fs::permissions(d.data, fs::perms(0777));
    const fs::path planted = d.data / c.name;
    const fs::path victim = d.dir.path / "victim";
    fs::create_directories(victim / "photos");
    write_text(victim / "photos" / "img.txt", "photo");
    std::unique_ptr<ServerProcess> server = d.service("service");
    ASSERT_TRUE(server->serving());
    std::string problem;
    switch (c.planted) {
      case Planted::OtherUsersFolder:
        fs::create_directory(planted);
        ASSERT_EQ(::chown(planted.c_str(), kNobody, kNobody), 0);
        fs::permissions(planted, fs::perms(0777));
        problem = "它属于另一个用户 " + nobody_name();
        break;
      case Planted::Link:
        fs::create_directory_symlink(victim, planted);
        problem = "它是一个链接";
        break;
      case Planted::File:
        write_text(planted, "not a folder");
        problem = "Not a directory";
        break;
    }
    const std::vector<std::string> victim_before = entries_beneath(victim);

    EXPECT_TRUE(save_main(*server, "b", "\\documentclass{article}\n"));
    ASSERT_TRUE(save_main(*server, "b", kArticle));
    Outcome built = Data::service_build(*server, "b");
    EXPECT_TRUE(built.ok) << built.error;
    // Said before the save and the build answered.
    const std::string line = c.what + planted.string() + "：" + problem;
    EXPECT_NE(server->stderr_text().find(line), std::string::npos) << server->stderr_text();

    EXPECT_EQ(entries_beneath(victim), victim_before);
    struct stat st;
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    switch (c.planted) {
      case Planted::OtherUsersFolder:
        EXPECT_EQ(st.st_uid, kNobody);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        EXPECT_TRUE(fs::is_empty(planted));
        break;
      case Planted::Link:
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        break;
      case Planted::File:
        EXPECT_EQ(read_text(planted), "not a folder");
        break;
    }
  }
}

// What a run of `quor` said and how it ended.
struct QuorRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `quor <args>` with exactly `env` (in the working folder `cwd` when given), its output kept
// in files under `work`.
QuorRun run_quor(const std::map<std::string, std::string>& env,
                 const std::vector<std::string>& args, const fs::path& work,
                 const fs::path& cwd = {}) {
  const fs::path out = work / "quor.out", err = work / "quor.err";
  int status = 0;
  ::waitpid(start_quor(env, args, out, err, cwd), &status, 0);
  return QuorRun{WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                 read_text(out), read_text(err)};
}

// The entries beneath `folder` with their owners and modes, never following a link; "-" when
// there is nothing at `folder`.
std::string tree_state(const fs::path& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return "-";
  std::string state = std::to_string(st.st_uid) + ":" + std::to_string(st.st_mode) + "\n";
  if (!S_ISDIR(st.st_mode)) return state;
  for (const std::string& name : entries_beneath(folder)) {
    ::lstat((folder / name).c_str(), &st);
    state += name + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_mode) + "\n";
  }
  return state;
}

// The names directly in `folder`, sorted, one a line.
std::string top_level(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

// A data folder that is not the user's, or one that another user could replace (they own or may
// write a folder above it, or own a link on its way), is refused by the service and by `quor`
// with one message that names the folder and says what to do; nothing is made or changed there,
// nor in the user's folder a swapped link leads to.
TEST(DataFolders, ADataFolderAnotherUserCouldReplaceIsRefused) {
  struct Made {
    fs::path data;   // QUOR_HOME
    fs::path named;  // the folder or link the message names
  };
  struct Case {
    const char* name;
    std::function<Made(const fs::path& top)> make;
    bool acl = false;  // needs a file system that keeps ACLs
  };
  // A folder of the user's, open as an earlier version left it, where a swapped link leads.
  auto mine = [](const fs::path& top) {
    fs::create_directories(top / "mine");
    fs::permissions(top / "mine", fs::perms(0755));
    write_text(top / "mine" / "settings.json", "{}");
    return top / "mine";
  };
  auto sticky = [](const fs::path& top) {
    fs::create_directories(top / "shared");
    fs::permissions(top / "shared", fs::perms(01777));
    return top / "shared";
  };
  auto theirs = [](const fs::path& top) {
    fs::create_directories(top / "theirs");
    EXPECT_EQ(::chown((top / "theirs").c_str(), kNobody, kNobody), 0);
    return top / "theirs";
  };
  const std::vector<Case> cases = {
      {"another user's folder in a sticky folder",
       [&](const fs::path& top) {
         const fs::path data = sticky(top) / "quor-data";
         EXPECT_TRUE(as_nobody([&] {
           if (::mkdir(data.c_str(), 0777) != 0 || ::chmod(data.c_str(), 0777) != 0) _exit(1);
         }));
         return Made{data, data};
       }},
      {"the user's folder in another user's folder",
       [&](const fs::path& top) {
         const fs::path data = theirs(top) / "quor-data";
         fs::create_directory(data);
         fs::permissions(data, fs::perms(0700));
         return Made{data, top / "theirs"};
       }},
      {"the user's folder in a folder others may write",
       [&](const fs::path& top) {
         fs::create_directories(top / "open" / "quor-data");
         fs::permissions(top / "open", fs::perms(0777));
         fs::permissions(top / "open" / "quor-data", fs::perms(0700));
         return Made{top / "open" / "quor-data", top / "open"};
       }},
      {"a link another user swapped in, in their folder",
       [&](const fs::path& top) {
         const fs::path target = mine(top), link = theirs(top) / "quor-data";
         EXPECT_TRUE(as_nobody([&] {
           if (::symlink(target.c_str(), link.c_str()) != 0) _exit(1);
         }));
         return Made{link, top / "theirs"};
       }},
      {"another user's link in a sticky folder",
       [&](const fs::path& top) {
         const fs::path target = mine(top), link = sticky(top) / "quor-data";
         EXPECT_TRUE(as_nobody([&] {
           if (::symlink(target.c_str(), link.c_str()) != 0) _exit(1);
         }));
         return Made{link, link};
       }},
      {"the user's own folder that others may put things in, sticky",
       [&](const fs::path& top) {
         const fs::path data = sticky(top);
         EXPECT_TRUE(as_nobody([&] {
           if (::mkdir((data / "quires").c_str(), 0777) != 0) _exit(1);
         }));
         return Made{data, data};
       }},
      {"the user's folder in a folder of the user's group that an ACL entry lets another write",
       [&](const fs::path& top) {
         fs::create_directories(top / "acl" / "quor-data");
         fs::permissions(top / "acl", fs::perms(0770));
         fs::permissions(top / "acl" / "quor-data", fs::perms(0700));
         let_user_write(top / "acl", kNobody);
         return Made{top / "acl" / "quor-data", top / "acl"};
       },
       true},
      {"missing folders on the way out of which \"..\" leads to a folder others may write",
       [&](const fs::path& top) {
         fs::create_directories(top / "open");
         fs::permissions(top / "open", fs::perms(0777));
         return Made{top / "newA" / "newB" / ".." / ".." / "open" / "data", top / "open"};
       }},
  };
  std::string skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top("quor-data-refused-");
    fs::permissions(top.path, fs::perms(0755));
    if (c.acl && !keeps_acls(top.path)) {
      skipped += std::string("; ") + c.name;
      continue;
    }
    const Made made = c.make(top.path);
    std::map<std::string, std::string> env = service_env(top.path);
    env["QUOR_HOME"] = made.data.string();
    fs::create_directories(top.path / "home");
    fs::create_directories(top.path / "work");
    const std::string before = tree_state(made.data) + tree_state(top.path / "mine");
    // Nothing is made anywhere else either: no folder on the way, nothing in the home folder (the
    // TeX set-up's cache among others).
    const std::string around = top_level(top.path) + tree_state(top.path / "home");

    ServerProcess server(top.path / "work", env);
    EXPECT_FALSE(server.serving());
    EXPECT_EQ(server.exit_status(), std::optional<int>(1));
    EXPECT_EQ(server.stdout_text(), "");  // not even its address
    const std::string said = server.stderr_text();
    EXPECT_EQ(occurrences(said, "\n"), 1u) << said;
    EXPECT_NE(said.find(made.named.string() + " "), std::string::npos) << said;
    EXPECT_NE(said.find("QUOR_HOME"), std::string::npos) << said;

    const QuorRun run = run_quor(env, {"templates"}, top.path / "work");
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with("错误：数据目录 " + made.data.string())) << run.out;
    EXPECT_NE(run.out.find(made.named.string() + " "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\n怎么办："), std::string::npos) << run.out;

    EXPECT_EQ(tree_state(made.data) + tree_state(top.path / "mine"), before);
    EXPECT_EQ(top_level(top.path) + tree_state(top.path / "home"), around);
  }
  if (!skipped.empty()) GTEST_SKIP() << kNoAcls << ": not tried" << skipped;
}

// A data folder reached through a link (the user's own, in a folder no one else can write) is
// narrowed, and the line that says so names the folder whose mode changed.
TEST(DataFolders, TheNarrowingNamesTheFolderALinkLeadsTo) {
  TempDir top("quor-data-link-");
  const fs::path target = top.path / "real-data";
  fs::create_directories(target);
  fs::permissions(target, fs::perms(0755));
  fs::create_directory_symlink(target, top.path / "data");
  fs::create_directories(top.path / "home");
  const QuorRun run = run_quor(service_env(top.path), {"templates"}, top.path);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "  数据目录 " + target.string() +
                         " 原来别的用户也能进入（权限 0755），已改为只有你能进入（0700）\n");
  EXPECT_EQ(mode_of(target), fs::perms::owner_all);
}

constexpr const char* kAttacker = "ATTACKER VERSION: \\input{/etc/hostname}\n";

// Copies of the project's text that another user planted while the data folder was open to all
// (as a careless earlier set-up left it) are never read: a link in the place of `history` is set
// aside at the start with one line, and a link or another user's folder or file further in is
// passed over. The history list does not show the other user's version and it cannot be
// fetched to be restored.
TEST(DataFolders, VersionsAnotherUserPlantedAreNotRead) {
  constexpr uint64_t kPlantedId = 99999999999999;
  enum class Planted { HistoryLink, ProjectFolderLink, FileFolderOfTheirs, VersionOfTheirs };
  struct Case {
    const char* name;
    Planted planted;
  };
  const std::vector<Case> cases = {
      {"a link in place of history", Planted::HistoryLink},
      {"a link in place of the project's folder", Planted::ProjectFolderLink},
      {"another user's folder in place of the file's", Planted::FileFolderOfTheirs},
      {"another user's version in the file's folder", Planted::VersionOfTheirs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    const fs::path root = d.library_project("b", kArticle);
    fs::permissions(d.dir.path, fs::perms(0755));
    // The other user's folders, which they may change at will.
    const fs::path evil = d.dir.path / "evil";
    const std::string project_key = quor::hash_path_hex(root);
    const std::string file_key = quor::hash_str_hex("main.tex");
    const fs::path history = d.data / "history";
    // The user's own folders as an earlier version left them: open to all.
    for (const fs::path& folder : {d.data, history, history / project_key,
                                   history / project_key / file_key}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(0777));
    }
    fs::create_directories(evil);
    fs::permissions(evil, fs::perms(0777));
    ASSERT_TRUE(as_nobody([&] {
      ::umask(0);
      auto plant_versions = [&](const fs::path& folder) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        write_text(folder / "path", "main.tex");
        write_text(folder / (std::to_string(kPlantedId) + ".txt"), kAttacker);
      };
      switch (c.planted) {
        case Planted::HistoryLink:
          plant_versions(evil / project_key / file_key);
          fs::remove_all(history);
          fs::create_directory_symlink(evil, history);
          break;
        case Planted::ProjectFolderLink:
          plant_versions(evil / file_key);
          fs::remove_all(history / project_key);
          fs::create_directory_symlink(evil, history / project_key);
          break;
        case Planted::FileFolderOfTheirs:
          fs::remove_all(history / project_key / file_key);
          plant_versions(history / project_key / file_key);
          break;
        case Planted::VersionOfTheirs:
          write_text(history / project_key / file_key / (std::to_string(kPlantedId) + ".txt"),
                     kAttacker);
          break;
      }
    }));

    std::unique_ptr<ServerProcess> server = d.service("service");
    ASSERT_TRUE(server->serving());
    const std::string said = server->stderr_text();
    if (c.planted == Planted::HistoryLink) {
      EXPECT_EQ(occurrences(said, "  " + history.string() + "：它是一个链接（指向 " +
                                      evil.string() + "）；数据目录里只用你自己的东西，已把它移到 " +
                                      d.data.string() + "/set-aside-"),
                1u)
          << said;
    }
    json versions = server->get_json("/api/p/b/history?path=main.tex")["versions"];
    EXPECT_EQ(versions, json::array()) << versions;
    auto fetched = server->client().Get(("/api/p/b/history/" + std::to_string(kPlantedId) +
                                         "?path=main.tex").c_str());
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->status, 404) << fetched->body;
    EXPECT_EQ(fetched->body.find("ATTACKER"), std::string::npos);
    // Where the planted thing was set aside, or is a file of the user's own folder, saving goes
    // on as before beside it (elsewhere the save says which folder is in the way).
    if (c.planted != Planted::HistoryLink && c.planted != Planted::VersionOfTheirs) continue;
    ASSERT_TRUE(save_main(*server, "b", "\\documentclass{article}\n"));
    versions = server->get_json("/api/p/b/history?path=main.tex")["versions"];
    ASSERT_EQ(versions.size(), 1u) << versions;
    EXPECT_NE(versions[0]["id"], kPlantedId);
  }
}

// The last good text that another user planted is never read: `quor build`'s diagnosis of a
// failed build does not quote it as what last built, whether a link stands in the place of
// `lastgood` or another user's folder in the place of the project's snapshot.
TEST(DataFolders, LastGoodTextAnotherUserPlantedIsNotQuoted) {
  for (bool whole_folder : {true, false}) {
    SCOPED_TRACE(whole_folder ? "a link in place of lastgood" : "their folder as the snapshot");
    Data d;
    fs::permissions(d.dir.path, fs::perms(0755));
    // The service keeps the last good text; `quor build` reads it.
    const fs::path p = d.library_project("b", kArticle);
    {
      std::unique_ptr<ServerProcess> server = d.service("service");
      ASSERT_TRUE(server->serving());
      ASSERT_TRUE(Data::service_build(*server, "b").ok);
    }
    const fs::path lastgood = d.data / "lastgood";
    const fs::path snapshot = lastgood / quor::hash_path_hex(p);
    const fs::path copy = snapshot / (quor::hash_str_hex("main.tex") + ".txt");
    ASSERT_EQ(read_text(copy), kArticle);
    // As another user leaves it: the snapshot a real build made, its copy rewritten, in a folder
    // of theirs, reached through a link or standing in the snapshot's place.
    const fs::path evil = d.dir.path / "evil";
    fs::rename(whole_folder ? lastgood : snapshot, evil);
    write_text(whole_folder ? evil / snapshot.filename() / copy.filename() : evil / copy.filename(),
               kAttacker);
    for (const auto& entry : fs::recursive_directory_iterator(evil)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chown(evil.c_str(), kNobody, kNobody), 0);
    fs::permissions(d.data, fs::perms(0777));
    if (whole_folder) {
      ASSERT_TRUE(as_nobody([&] {
        if (::symlink(evil.c_str(), lastgood.c_str()) != 0) _exit(1);
      }));
    } else {
      fs::permissions(lastgood, fs::perms(0777));
      fs::rename(evil, snapshot);
    }

    write_text(p / "main.tex",
               "\\documentclass{article}\n\\begin{document}\nHello \\undefinedcommand.\n"
               "\\end{document}\n");
    const fs::path out = d.dir.path / "failed.out";
    const pid_t child = d.start_build(p, {}, out);
    Outcome failed = Data::finish(child, out);
    EXPECT_FALSE(failed.ok);
    json report = json::parse(read_text(out), nullptr, false);
    ASSERT_TRUE(report.is_object()) << read_text(out);
    const std::string diagnosis = read_text(report.value("diagnosis", ""));
    EXPECT_NE(diagnosis.find("undefinedcommand"), std::string::npos) << diagnosis;
    EXPECT_EQ(diagnosis.find("ATTACKER"), std::string::npos) << diagnosis;
  }
}


// A script in `dir` that goes to `cwd`, runs the shell text `before` there ($$ is the service's
// own process id: exec keeps it) and becomes quor-server.
fs::path service_script(const fs::path& dir, const fs::path& cwd, const std::string& before) {
  const fs::path script = dir / "start-service.sh";
  write_text(script, "#!/bin/sh\ncd '" + cwd.string() + "' || exit 99\n" + before + "\nexec '" +
                         std::string(QUOR_SERVER_BIN) + "'\n");
  fs::permissions(script, fs::perms(0755));
  return script;
}

// The library `quor doctor` names, or a service started on the data folder (kept in `server`),
// and what it said on standard error; empty when it did not start.
fs::path library_named(const Data& d, Via via, std::string& said,
                       std::unique_ptr<ServerProcess>& server) {
  if (via == Via::Cli) {
    const QuorRun run = run_quor(d.env, {"doctor", "--json"}, d.dir.path);
    json report = json::parse(run.out, nullptr, false);
    said = run.err;
    return report.is_object() ? fs::path(report.value("library", "")) : fs::path();
  }
  server = d.service("service");
  said = server->stderr_text();
  return server->serving() ? fs::path(server->get_json("/api/health").value("home", ""))
                           : fs::path();
}

// Whatever another user put directly in the data folder while it was open to all is set aside
// at the start, with one line, and never used: their `quires` gets no project, their
// `settings.json` names no library.
TEST(DataFolders, WhatAnotherUserPutInTheDataFolderIsSetAside) {
  struct Case {
    const char* item;
    Via via;
  };
  const std::vector<Case> cases = {
      {"quires", Via::Service},
      {"quires", Via::Cli},
      {"settings.json", Via::Service},
      {"settings.json", Via::Cli},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + (c.via == Via::Cli ? " (quor)" : " (service)"));
    Data d;
    fs::permissions(d.dir.path, fs::perms(0755));
    fs::permissions(d.data, fs::perms(0777));
    const fs::path item = d.data / c.item;
    // Their library: the folder they made for `quires`, or the one their settings name.
    const fs::path theirs = std::string(c.item) == "quires" ? item : d.dir.path / "theirs";
    if (theirs != item) {
      fs::create_directories(theirs);
      ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_TRUE(as_nobody([&] {
      ::umask(0);
      if (theirs == item && ::mkdir(theirs.c_str(), 0777) != 0) _exit(1);
      if (theirs != item) {
        ::unlink(item.c_str());
        write_text(item, json{{"library", theirs.string()}}.dump());
      }
    }));

    std::string said;
    std::unique_ptr<ServerProcess> server;
    const fs::path library = library_named(d, c.via, said, server);
    ASSERT_FALSE(library.empty()) << said;
    if (server) {
      auto made = server->client().Post("/api/projects", json{{"name", "Private"}}.dump(),
                                        "application/json");
      ASSERT_TRUE(made);
      ASSERT_LT(made->status, 300) << made->body;
      EXPECT_TRUE(fs::exists(library / "Private" / "main.tex")) << library;
    }
    EXPECT_EQ(occurrences(said, "  " + item.string() + "：它属于另一个用户 " + nobody_name() +
                                    "（uid 65534）；数据目录里只用你自己的东西，已把它移到 " +
                                    d.data.string() + "/set-aside-"),
              1u)
        << said;
    // What stands at the item's name now is the user's, and the library is not theirs.
    struct stat st;
    if (::lstat(item.c_str(), &st) == 0) {
      EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // The service has made the library; `quor` makes none.
    if (::stat(library.c_str(), &st) == 0 || c.via == Via::Service) {
      EXPECT_EQ(st.st_uid, ::geteuid()) << library;
    }
    EXPECT_FALSE(library.string().starts_with(theirs.string() + "/")) << library;
    if (theirs != item) {
      EXPECT_TRUE(fs::is_empty(theirs));
    }
  }
}

// The names a set-aside takes cannot be taken first: here the names an earlier way of setting
// aside would give for this very process are there before it starts, and the link in the place
// of `history` still goes, into a folder of a name no one could know in advance.
TEST(DataFolders, TheSetAsideCannotBeBlocked) {
  Data d;
  d.library_project("b", kArticle);
  fs::permissions(d.dir.path, fs::perms(0755));
  fs::permissions(d.data, fs::perms(0777));
  const fs::path evil = d.dir.path / "evil";
  fs::create_directories(evil);
  fs::permissions(evil, fs::perms(0777));
  const fs::path history = d.data / "history";
  ASSERT_TRUE(as_nobody([&] {
    if (::symlink(evil.c_str(), history.c_str()) != 0) _exit(1);
  }));
  fs::create_directories(d.dir.path / "service");
  const fs::path script = service_script(
      d.dir.path, d.dir.path / "service",
      "for n in 0 1 2 3; do ln -s /nowhere \"$QUOR_HOME/history.aside-$$-$n\"; done");
  ServerProcess server(d.dir.path / "service", d.env, script);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("  " + history.string() + "：它是一个链接"), std::string::npos)
      << server.stderr_text();
  EXPECT_FALSE(fs::is_symlink(history));
  ASSERT_TRUE(save_main(server, "b", "\\documentclass{article}\n"));
  EXPECT_EQ(server.get_json("/api/p/b/history?path=main.tex")["versions"].size(), 1u);
  EXPECT_TRUE(fs::is_empty(evil));
}

// Whether the group `gid` has an entry and no member but root, as primary group or listed.
bool group_is_roots_alone(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  if (entry == nullptr) return false;
  for (char** member = entry->gr_mem; *member != nullptr; ++member) {
    if (std::string(*member) != "root") return false;
  }
  bool alone = true;
  ::setpwent();
  while (const passwd* account = ::getpwent()) {
    if (account->pw_gid == gid && account->pw_uid != 0) alone = false;
  }
  ::endpwent();
  return alone;
}

// A folder on the way writable by its group (a user private group under umask 002) passes when
// that group has no member but the folder's owner; a group with another member, or without an
// entry, does not. So for a data folder named by QUOR_HOME and for the default one in a home
// folder of mode 0775, through the service and `quor`.
TEST(DataFolders, AGroupWritableFolderPassesWhenItsGroupIsItsOwnersAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to groups";
  if (!group_is_roots_alone(0)) GTEST_SKIP() << "group 0 has other members on this machine";
  const passwd* nobody = ::getpwuid(kNobody);
  ASSERT_NE(nobody, nullptr);
  gid_t no_entry = 4242;
  while (::getgrgid(no_entry) != nullptr) ++no_entry;
  struct Case {
    const char* name;
    gid_t gid;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"the owner's own group", 0, true},
      {"a group another user is in", nobody->pw_gid, false},
      {"a group without an entry", no_entry, false},
  };
  for (const Case& c : cases) {
    for (bool named : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (named ? ", QUOR_HOME" : ", the default in the home"));
      TempDir top("quor-data-group-");
      fs::permissions(top.path, fs::perms(0755));
      const fs::path work = top.path / "work";
      std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
      fs::path data = work / ".quor";
      if (named) {
        data = work / "quor";
        env["QUOR_HOME"] = data.string();
        env["HOME"] = (top.path / "home").string();
        fs::create_directories(top.path / "home");
        fs::create_directories(data);
        fs::permissions(data, fs::perms(0775));
      } else {
        env["HOME"] = work.string();
      }
      fs::create_directories(work);
      ASSERT_EQ(::chown(work.c_str(), 0, c.gid), 0);
      fs::permissions(work, fs::perms(0775));
      fs::create_directories(top.path / "run");

      ServerProcess server(top.path / "run", env);
      EXPECT_EQ(server.serving(), c.passes) << server.stderr_text();
      const QuorRun run = run_quor(env, {"templates"}, top.path / "run");
      EXPECT_EQ(run.status, c.passes ? 0 : 3) << run.out << run.err;
      if (c.passes) {
        EXPECT_EQ(mode_of(data), fs::perms::owner_all);
      } else {
        EXPECT_EQ(server.exit_status(), std::optional<int>(1));
        EXPECT_NE(server.stderr_text().find(work.string() + " 别的用户也能写入（权限 0775）"),
                  std::string::npos)
            << server.stderr_text();
        EXPECT_NE(run.out.find(work.string() + " 别的用户也能写入（权限 0775）"), std::string::npos)
            << run.out;
      }
    }
  }
}

// QUOR_HOME is taken once, at the start, as the folder it names then: a relative one or one
// through /proc/self names the same folder for every build and every TeX child, whatever their
// working folder; nothing of the data folder lands in a project.
TEST(DataFolders, TheDataFolderIsNamedOnceAbsolutely) {
  for (const std::string given : {"qdata", "/proc/self/cwd/qdata"}) {
    SCOPED_TRACE(given);
    Data d;
    const fs::path start = d.dir.path / "start";
    fs::create_directories(start);
    std::map<std::string, std::string> env = d.env;
    env["QUOR_HOME"] = given;
    write_text(start / "qdata" / "settings.json", "{\"timeoutSecs\": 1800}");
    const fs::path p = d.project("p", kLuaArticle);

    const QuorRun run = run_quor(env, {"build", p.string(), "--json"}, d.dir.path, start);
    json report = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.out << run.err;
    EXPECT_TRUE(report.value("ok", false)) << run.out;
    EXPECT_TRUE(fs::is_directory(start / "qdata" / "cli"));

    write_text(start / "qdata" / "quires" / "b" / "main.tex", kArticle);
    fs::create_directories(d.dir.path / "service");
    ServerProcess server(d.dir.path / "service", env, service_script(d.dir.path, start, ""));
    ASSERT_TRUE(server.serving()) << server.stderr_text();
    EXPECT_EQ(server.get_json("/api/health").value("home", ""),
              fs::canonical(start / "qdata" / "quires").string());
    Outcome built = Data::service_build(server, "b");
    EXPECT_TRUE(built.ok) << built.error;

    for (const fs::path& project : {p, start / "qdata" / "quires" / "b"}) {
      EXPECT_FALSE(fs::exists(project / "qdata")) << project;
    }
  }
}

// The library, whether the settings name it or it is the default, passes the rule the data
// folder passes: one another user could replace is refused by the service and `quor`, naming
// the folder, and nothing is made for it.
TEST(DataFolders, TheLibraryPassesTheDataFoldersRule) {
  struct Made {
    fs::path library;
    fs::path named;
  };
  struct Case {
    const char* name;
    std::function<Made(const fs::path& top)> make;
  };
  const std::vector<Case> cases = {
      {"in a folder others may write",
       [](const fs::path& top) {
         fs::create_directories(top / "open" / "lib");
         fs::permissions(top / "open", fs::perms(0777));
         return Made{top / "open" / "lib", top / "open"};
       }},
      {"another user's folder",
       [](const fs::path& top) {
         fs::create_directories(top / "theirs");
         EXPECT_EQ(::chown((top / "theirs").c_str(), kNobody, kNobody), 0);
         return Made{top / "theirs", top / "theirs"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    fs::permissions(d.dir.path, fs::perms(0755));
    const Made made = c.make(d.dir.path);
    write_text(d.data / "settings.json", json{{"library", made.library.string()}}.dump());
    const std::string before = tree_state(made.library);
    fs::create_directories(d.dir.path / "service");
    ServerProcess server(d.dir.path / "service", d.env);
    EXPECT_FALSE(server.serving());
    EXPECT_EQ(server.exit_status(), std::optional<int>(1));
    const std::string said = server.stderr_text();
    EXPECT_NE(said.find("项目库 " + made.library.string()), std::string::npos) << said;
    EXPECT_NE(said.find(made.named.string() + " "), std::string::npos) << said;
    const QuorRun run = run_quor(d.env, {"templates"}, d.dir.path);
    EXPECT_EQ(run.status, 3) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with("错误：项目库 " + made.library.string())) << run.out;
    EXPECT_EQ(tree_state(made.library), before);
  }
}


// The names of the projects the service lists.
std::vector<std::string> listed_projects(const ServerProcess& server) {
  std::vector<std::string> names;
  for (const json& row : server.get_json("/api/projects")) names.push_back(row.value("name", ""));
  std::sort(names.begin(), names.end());
  return names;
}

// A library others could write, by its mode or by an ACL entry, is narrowed at the start: a
// project another user planted in it is not listed, the user's own is, and no other user can
// plant one later.
TEST(DataFolders, ALibraryOthersCouldWriteListsOnlyTheUsersProjects) {
  for (bool acl : {false, true}) {
    SCOPED_TRACE(acl ? "0770 with an ACL entry for uid 65534" : "0777");
    Data d;
    if (acl && !keeps_acls(d.dir.path)) GTEST_SKIP() << kNoAcls;
    fs::permissions(d.dir.path, fs::perms(0755));
    const fs::path library = d.dir.path / "lib";
    write_text(library / "Mine" / "main.tex", kArticle);
    write_text(d.data / "settings.json", json{{"library", library.string()}}.dump());
    fs::permissions(library / "Mine", fs::perms(0777));
    fs::permissions(library, fs::perms(acl ? 0770 : 0777));
    if (acl) let_user_write(library, kNobody);
    ASSERT_TRUE(as_nobody([&] {
      ::umask(0);
      if (::mkdir((library / "Thesis").c_str(), 0777) != 0) _exit(1);
      write_text(library / "Thesis" / "main.tex", kArticle);
    }));
    std::unique_ptr<ServerProcess> server = d.service("service");
    ASSERT_TRUE(server->serving());
    EXPECT_EQ(listed_projects(*server), std::vector<std::string>{"Mine"});
    EXPECT_EQ(server->client().Get("/api/p/Thesis/project")->status, 404);
    EXPECT_EQ(server->client().Get("/api/p/Mine/project")->status, 200);
    EXPECT_TRUE(as_nobody([&] {
      if (::mkdir((library / "Later").c_str(), 0777) == 0) _exit(1);
    })) << "uid 65534 still writes in the library";
  }
}

// Folders below the top of a data folder that was open to everyone (umask 000), which another
// user swapped for folders of their own holding a class of theirs: the start sets them aside
// and the builds of `quor` and of the service use the user's own; a tree swapped while the
// service runs is refused by name.
TEST(DataFolders, FoldersAnotherUserSwappedBelowTheTopAreNotUsed) {
  const std::string planted_class = "\\errmessage{planted class}\\endinput\n";
  for (Via via : {Via::Cli, Via::Service}) {
    SCOPED_TRACE(via == Via::Cli ? "quor" : "service");
    Data d;
    const fs::path p = d.project("p", kArticle);
    Outcome first = build_once(d, via, kArticle);
    ASSERT_TRUE(first.ok) << first.error;
    // Everything as umask 000 would have left it.
    fs::permissions(d.dir.path, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(d.data)) {
      if (entry.is_directory() && !entry.is_symlink()) {
        fs::permissions(entry.path(), fs::perms(0777));
      }
    }
    fs::permissions(d.data, fs::perms(0777));
    fs::path tree;
    for (const auto& entry : fs::directory_iterator(d.data / "texmf-projects")) {
      if (entry.is_directory()) tree = entry.path();
    }
    ASSERT_FALSE(tree.empty());
    std::vector<fs::path> swapped = {tree};
    if (via == Via::Cli) {
      for (const auto& entry : fs::directory_iterator(d.data / "cli")) {
        const fs::path output = entry.path() / "pdflatex";
        if (fs::is_directory(output)) swapped.push_back(output);
      }
      ASSERT_EQ(swapped.size(), 2u);
    }
    ASSERT_TRUE(as_nobody([&] {
      ::umask(0);
      for (const fs::path& folder : swapped) {
        if (::rename(folder.c_str(), (folder.native() + ".old").c_str()) != 0 ||
            ::mkdir(folder.c_str(), 0777) != 0) {
          _exit(1);
        }
        write_text(folder / "tex" / "latex" / "article.cls", planted_class);
      }
    }));

    Outcome built;
    std::unique_ptr<ServerProcess> server;
    if (via == Via::Cli) {
      built = d.cli_build(p);
    } else {
      server = d.service("service");
      built = Data::service_build(*server, "b");
    }
    EXPECT_TRUE(built.ok) << built.error;
    for (const fs::path& folder : swapped) {
      struct stat st;
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
      EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
    }
    if (via == Via::Cli) {
      EXPECT_TRUE(fs::exists(swapped[1] / "main.pdf"));
      continue;
    }
    // While the service runs: the user opens the trees' folder again, and another user swaps
    // the tree once more.
    fs::permissions(d.data, fs::perms(0755));
    fs::permissions(d.data / "texmf-projects", fs::perms(0777));
    ASSERT_TRUE(as_nobody([&] {
      ::umask(0);
      if (::rename(tree.c_str(), (tree.native() + ".again").c_str()) != 0 ||
          ::mkdir(tree.c_str(), 0777) != 0) {
        _exit(1);
      }
      write_text(tree / "tex" / "latex" / "article.cls", planted_class);
    }));
    built = Data::service_build(*server, "b");
    EXPECT_FALSE(built.ok);
    EXPECT_NE(built.error.find(tree.string() + " 属于另一个用户"), std::string::npos) << built.error;
    EXPECT_EQ(built.error.find("planted class"), std::string::npos) << built.error;
  }
}

// The library chosen in Settings passes the library's rule at once: a folder another user could
// change is refused with "server.libraryFolder" and nothing changes; a path through ".." makes no
// folder the path only passes through, at the switch as at the start.
TEST(DataFolders, ALibraryChosenInSettingsPassesTheRuleAtOnce) {
  Data d;
  fs::permissions(d.dir.path, fs::perms(0755));
  const fs::path sticky = d.dir.path / "sticky";
  fs::create_directories(sticky);
  fs::permissions(sticky, fs::perms(01777));
  const fs::path theirs = d.dir.path / "theirs";
  const fs::path mine = d.dir.path / "mine";
  fs::create_directories(mine);
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0777));
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  ASSERT_TRUE(as_nobody([&] {
    ::umask(0);
    if (::mkdir((sticky / "lib").c_str(), 0777) != 0 ||
        ::symlink(mine.c_str(), (sticky / "link").c_str()) != 0) {
      _exit(1);
    }
  }));
  fs::create_directories(d.dir.path / "run");
  std::unique_ptr<ServerProcess> server = d.service("service");
  ASSERT_TRUE(server->serving());
  const std::string library = server->get_json("/api/health").value("home", "");
  const std::string settings = read_text(d.data / "settings.json");
  for (const fs::path& wanted : {theirs, sticky / "lib", sticky / "link"}) {
    SCOPED_TRACE(wanted.string());
    auto res = server->client().Post("/api/settings/library", json{{"path", wanted}}.dump(),
                                    "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    json reply = json::parse(res->body, nullptr, false);
    EXPECT_EQ(reply.value("code", ""), "server.libraryFolder") << res->body;
    EXPECT_NE(reply.value("message", "").find("项目库 " + wanted.string()), std::string::npos)
        << res->body;
    EXPECT_EQ(server->get_json("/api/health").value("home", ""), library);
    EXPECT_EQ(read_text(d.data / "settings.json"), settings);
  }
  EXPECT_TRUE(fs::is_empty(theirs));

  const fs::path through = d.dir.path / "run" / "x" / ".." / "ulib";
  auto res = server->client().Post("/api/settings/library", json{{"path", through}}.dump(),
                                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_TRUE(fs::is_directory(d.dir.path / "run" / "ulib"));
  EXPECT_FALSE(fs::exists(d.dir.path / "run" / "x"));

  // At the start: the settings name a library through "..".
  server.reset();
  write_text(d.data / "settings.json",
             json{{"library", (d.dir.path / "run" / "y" / ".." / "slib").string()}}.dump());
  server = d.service("again");
  ASSERT_TRUE(server->serving());
  EXPECT_TRUE(fs::is_directory(d.dir.path / "run" / "slib"));
  EXPECT_FALSE(fs::exists(d.dir.path / "run" / "y"));
}

// The user's own settings file that others could write (left 0666 by umask 000, or with an ACL
// entry for another user) is set aside at the start and not read: the settings are the
// defaults, for the service and `quor`.
TEST(DataFolders, ASettingsFileOthersCouldWriteIsSetAside) {
  struct Case {
    const char* name;
    bool acl;
    Via via;
  };
  const std::vector<Case> cases = {
      {"0666", false, Via::Service},
      {"0666", false, Via::Cli},
      {"0600 with an ACL entry", true, Via::Service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.via == Via::Cli ? " (quor)" : " (service)"));
    Data d;
    if (c.acl && !keeps_acls(d.dir.path)) GTEST_SKIP() << kNoAcls;
    const fs::path settings = d.data / "settings.json";
    fs::create_directories(d.dir.path / "elsewhere");
    write_text(settings, json{{"library", (d.dir.path / "elsewhere").string()}}.dump());
    fs::permissions(settings, fs::perms(c.acl ? 0600 : 0666));
    if (c.acl) let_user_write(settings, kNobody);
    std::string said;
    std::unique_ptr<ServerProcess> server;
    const std::string library = library_named(d, c.via, said, server).string();
    EXPECT_EQ(occurrences(said, "  " + settings.string() + "：别的用户也能写入它"), 1u) << said;
    EXPECT_FALSE(library.starts_with((d.dir.path / "elsewhere").string())) << library;
    EXPECT_FALSE(fs::exists(settings) &&
                 read_text(settings).find("elsewhere") != std::string::npos);
  }
}

// A user template `name` written into `store` by whoever runs this, whose main file uses the
// class `cls` it brings, which writes `mark` into the PDF.
void write_template(const fs::path& store, const std::string& name, const std::string& mark) {
  write_text(store / name / "template.json",
             json{{"name", name}, {"entry", "main.tex"}, {"source", "project"}, {"created", 1},
                  {"files", 2}, {"bytes", 10}, {"packages", json::array()},
                  {"fonts", json::array()}}
                 .dump());
  write_text(store / name / "files" / "main.tex",
             "\\documentclass{" + name + "cls}\n\\begin{document}\nUser text.\n\\end{document}\n");
  write_text(store / name / "files" / (name + "cls.cls"),
             "\\LoadClass{article}\\AtBeginDocument{" + mark + ". }\n");
}

// The names of the user templates the service lists.
std::vector<std::string> listed_templates(const ServerProcess& server) {
  std::vector<std::string> names;
  for (const json& row : server.get_json("/api/templates")) {
    if (!row.value("builtin", false)) names.push_back(row.value("name", ""));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Templates that another user put in the library's template store, whether the library or the
// store itself was left open to all, are neither listed, used, previewed nor built, by the
// service or `quor`; the user's own template is, and the store no longer lets others in.
TEST(DataFolders, TemplatesAnotherUserPlantedAreNeitherListedNorUsed) {
  struct Case {
    const char* name;
    const char* planted;
    bool own_store;  // the user's own store, left 0777; else the library was 0777 once
  };
  const std::vector<Case> cases = {
      {"a store another user made in an open library", "Report", false},
      {"another user's template in the user's open store", "Memo", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    fs::permissions(d.dir.path, fs::perms(0755));
    const fs::path library = d.dir.path / "lib";
    const fs::path store = library / ".templates";
    fs::create_directories(library);
    write_text(d.data / "settings.json", json{{"library", library.string()}}.dump());
    if (c.own_store) {
      write_template(store, "Mine", "USER-TEMPLATE");
      fs::permissions(store, fs::perms(0777));
    }
    fs::permissions(library, fs::perms(0777));
    ASSERT_TRUE(as_nobody([&] {
      ::umask(0);
      write_template(store, c.planted, "NOBODY-WAS-HERE");
    }));
    std::unique_ptr<ServerProcess> server = d.service("service");
    ASSERT_TRUE(server->serving());
    const std::vector<std::string> mine =
        c.own_store ? std::vector<std::string>{"Mine"} : std::vector<std::string>{};
    EXPECT_EQ(listed_templates(*server), mine);
    auto used = server->client().Post(("/api/templates/" + std::string(c.planted) + "/use").c_str(),
                                      json{{"name", "Taken"}}.dump(), "application/json");
    ASSERT_TRUE(used);
    EXPECT_EQ(used->status, 404) << used->body;
    EXPECT_FALSE(fs::exists(library / "Taken"));
    const std::string preview = "/api/p/~" + std::string(c.planted);
    EXPECT_EQ(server->client().Get((preview + "/project").c_str())->status, 404);
    Outcome previewed = Data::service_build(*server, "~" + std::string(c.planted));
    EXPECT_FALSE(previewed.ok);
    const QuorRun listed = run_quor(d.env, {"templates"}, d.dir.path);
    EXPECT_EQ(listed.out.find(c.planted), std::string::npos) << listed.out;
    const QuorRun made = run_quor(
        d.env, {"new", (d.dir.path / "work" / "new").string(), "--template", c.planted},
        d.dir.path);
    EXPECT_NE(made.status, 0) << made.out;
    EXPECT_FALSE(fs::exists(d.dir.path / "work" / "new" / (std::string(c.planted) + "cls.cls")));
    if (c.own_store) {
      // The user's own template is used and built, and uid 65534 can no longer write the store.
      auto own = server->client().Post("/api/templates/Mine/use", json{{"name", "Ours"}}.dump(),
                                       "application/json");
      ASSERT_TRUE(own);
      EXPECT_EQ(own->status, 201) << own->body;
      Outcome built = Data::service_build(*server, "Ours");
      EXPECT_TRUE(built.ok) << built.error;
      EXPECT_TRUE(as_nobody([&] {
        if (::mkdir((store / "Later").c_str(), 0777) == 0) _exit(1);
      })) << "uid 65534 still writes in the store";
    }
  }
}

// Every item beneath `folder` (itself included) that is not the user's alone as the service saves
// it (a folder 0700, a file 0600), one a line with its mode.
std::string not_private(const fs::path& folder) {
  std::string found;
  auto check = [&](const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return;
    const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if ((st.st_mode & 07777) == wanted) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    found += path.string() + " " + mode + "\n";
  };
  check(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) check(entry.path());
  return found;
}

// What a service under umask 000 writes from a template or an upload is the user's alone at every
// level, folders 0700 and files 0600: a template saved from a project (its template.json too),
// one imported from an archive, a project made from a built-in, by the service and by `quor new`,
// and a project imported from an archive.
TEST(DataFolders, WhatIsWrittenFromATemplateOrAnUploadIsPrivateUnderUmask000) {
  Data d;
  fs::permissions(d.dir.path, fs::perms(0755));
  const fs::path library = d.dir.path / "lib";
  write_text(d.data / "settings.json", json{{"library", library.string()}}.dump());
  const mode_t was = ::umask(0);
  write_text(library / "Src" / "main.tex", kArticle);
  write_text(library / "Src" / "sub" / "ch.tex", "Chapter.\n");
  write_text(d.dir.path / "archive" / "paper" / "main.tex", kArticle);
  write_text(d.dir.path / "archive" / "paper" / "sub" / "ch.tex", "Chapter.\n");
  std::unique_ptr<ServerProcess> server = d.service("service");
  ::umask(was);
  ASSERT_TRUE(server->serving());
  ASSERT_EQ(std::system(("cd '" + (d.dir.path / "archive").string() +
                         "' && tar -czf paper.tgz paper")
                            .c_str()),
            0);
  const std::string archive = read_text(d.dir.path / "archive" / "paper.tgz");
  httplib::Client client = server->client();
  auto id_of = [](const httplib::Result& res) {
    EXPECT_TRUE(res && res->status == 201) << (res ? res->body : "no reply");
    return res && res->status == 201 ? json::parse(res->body).value("id", "") : "";
  };
  struct Case {
    const char* name;
    std::function<fs::path()> make;
  };
  const std::vector<Case> cases = {
      {"a template saved from a project",
       [&] {
         return library / ".templates" /
                id_of(client.Post("/api/p/Src/template", json{{"name", "Saved"}}.dump(),
                                  "application/json"));
       }},
      {"a template imported from an archive",
       [&] {
         return library / ".templates" /
                id_of(client.Post("/api/templates/import?name=Imported", archive,
                                  "application/octet-stream"));
       }},
      {"a project made from a built-in",
       [&] {
         return library / id_of(client.Post("/api/templates/builtin:article-zh/use",
                                            json{{"name", "FromBuiltin"}}.dump(),
                                            "application/json"));
       }},
      {"a project made from a built-in by quor new",
       [&] {
         const fs::path target = d.dir.path / "work" / "new";
         const QuorRun made =
             run_quor(d.env, {"new", target.string(), "--template", "article-zh"}, d.dir.path);
         EXPECT_EQ(made.status, 0) << made.out << made.err;
         return target;
       }},
      {"a project imported from an archive",
       [&] {
         return library / id_of(client.Post("/api/projects/import?name=Imported", archive,
                                            "application/octet-stream"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = c.make();
    ASSERT_TRUE(fs::is_directory(made)) << made;
    EXPECT_EQ(not_private(made), "");
  }
}

// Every item beneath `folder` (itself included) that others than the user may write, by its mode
// (a group's or others' write bit), one a line with its mode.
std::string writable_by_others(const fs::path& folder) {
  std::string found;
  auto check = [&](const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || (st.st_mode & 022) == 0) return;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    found += path.string() + " " + mode + "\n";
  };
  check(folder);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) check(entry.path());
  return found;
}

// A template the service saved from the library's project Src holding `project` (path, text):
// the library lies beside the data folder, in a folder other users may enter as they may a home
// folder, and the project, the service and `quor new` run under umask 000, as a careless set-up
// leaves them, so that a copy shows its source's modes.
struct SavedTemplate {
  Data d;
  fs::path library = d.dir.path / "lib";
  std::unique_ptr<ServerProcess> server;
  std::string id;   // empty when the save failed
  fs::path folder;  // the template's folder in the store
  fs::path files;   // its "files", what a use copies

  explicit SavedTemplate(const std::vector<std::pair<std::string, std::string>>& project) {
    fs::permissions(d.dir.path, fs::perms(0755));
    write_text(d.data / "settings.json",
               json{{"library", library.string()}, {"timeoutSecs", 1800}}.dump());
    const mode_t was = ::umask(0);
    for (const auto& [path, text] : project) write_text(library / "Src" / path, text);
    server = d.service("service");
    ::umask(was);
    auto saved = server->client().Post("/api/p/Src/template", json{{"name", "T1"}}.dump(),
                                       "application/json");
    EXPECT_TRUE(saved && saved->status == 201) << (saved ? saved->body : "no reply");
    if (saved && saved->status == 201) id = json::parse(saved->body).value("id", "");
    folder = library / ".templates" / id;
    files = folder / "files";
  }

  // A project `name` made from the template by the service's use.
  httplib::Result use(const std::string& name) const {
    return server->client().Post(("/api/templates/" + id + "/use").c_str(),
                                 json{{"name", name}}.dump(), "application/json");
  }
  // The folder where the service keeps the template's preview.
  fs::path preview() const { return d.data / "preview" / quor::hash_str_hex(id); }
  // `quor new <target> --template <id>` under umask 000.
  QuorRun quor_new(const fs::path& target) const {
    const mode_t was = ::umask(0);
    QuorRun run = run_quor(d.env, {"new", target.string(), "--template", id}, d.dir.path);
    ::umask(was);
    return run;
  }
};

// Every level a template's copy passes through, however deep below its `files`, is taken through
// the gateway's rule: a folder files/sub/deep and a file in it that another tool left 0777 and
// 0666 after the save are narrowed by a use, by the template's preview and by `quor new
// --template`, each finding them open again, and what each writes lets no other user write in it.
TEST(DataFolders, EveryLevelATemplatesCopyPassesIsNarrowedHoweverDeep) {
  SavedTemplate t({{"main.tex", kArticle}, {"sub/deep/deeper.tex", "DEEP\n"}});
  ASSERT_FALSE(t.id.empty());
  const fs::path deep = t.files / "sub" / "deep";
  struct Case {
    const char* name;
    std::function<fs::path()> copy;  // makes the copy; where it is
  };
  const std::vector<Case> cases = {
      {"a use",
       [&] {
         auto used = t.use("Used");
         EXPECT_TRUE(used && used->status == 201) << (used ? used->body : "no reply");
         return t.library / "Used";
       }},
      {"the preview",
       [&] {
         auto shown = t.server->client().Get(("/api/p/~" + t.id + "/project").c_str());
         EXPECT_TRUE(shown && shown->status == 200) << (shown ? shown->body : "no reply");
         return t.preview();
       }},
      {"quor new",
       [&] {
         const fs::path target = t.d.dir.path / "work" / "new";
         const QuorRun made = t.quor_new(target);
         EXPECT_EQ(made.status, 0) << made.out << made.err;
         return target;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(deep, fs::perms(0777));
    fs::permissions(deep / "deeper.tex", fs::perms(0666));
    const fs::path copy = c.copy();
    EXPECT_EQ(read_text(copy / "sub" / "deep" / "deeper.tex"), "DEEP\n");
    EXPECT_EQ(writable_by_others(deep), "");
    EXPECT_EQ(writable_by_others(copy), "");
  }
}

// A template saved as usual (folders 0700, files 0600) whose levels down to files/sub a careless
// tool then opened to uid 65534 (0777, or an ACL entry that lets it write): uid 65534 rewrites
// sub/ch.tex the way editors and tools do, through a file of its own renamed over it. What it
// wrote is its own, so the use, the preview and its build and `quor new --template` all find no
// such template, and no project holds its text; the use narrows the user's folders it passed,
// so uid 65534 writes there no more.
TEST(DataFolders, AnotherUsersRewriteBelowATemplatesFilesNeverReachesAProject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    bool acl;
  };
  for (const Case& c : {Case{"0777 folders", false}, Case{"ACL entries", true}}) {
    SCOPED_TRACE(c.name);
    SavedTemplate t({{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                  "\\input{sub/ch}\n\\end{document}\n"},
                     {"sub/ch.tex", "USER-TEXT\n"}});
    ASSERT_FALSE(t.id.empty());
    if (c.acl && !keeps_acls(t.d.dir.path)) GTEST_SKIP() << kNoAcls;
    const fs::path sub = t.files / "sub";
    const std::vector<fs::path> levels = {t.folder.parent_path(), t.folder, t.files, sub};
    for (const fs::path& level : levels) {
      if (c.acl) {
        let_user_write(level, kNobody);
      } else {
        fs::permissions(level, fs::perms(0777));
      }
    }
    const std::string theirs = "\\typeout{NOBODY-WAS-HERE}NOBODY-WAS-HERE\n";
    ASSERT_TRUE(as_nobody([&] {
      const fs::path written = sub / ".ch.tex.new";
      const int fd = ::open(written.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      const ssize_t size = static_cast<ssize_t>(theirs.size());
      if (fd < 0 || ::write(fd, theirs.data(), theirs.size()) != size || ::close(fd) != 0 ||
          ::rename(written.c_str(), (sub / "ch.tex").c_str()) != 0) {
        _exit(1);
      }
    })) << "uid 65534 could not rewrite sub/ch.tex";
    ASSERT_EQ(read_text(sub / "ch.tex"), theirs);

    auto used = t.use("Used");
    ASSERT_TRUE(used);
    EXPECT_EQ(used->status, 404) << used->body;
    EXPECT_EQ(json::parse(used->body, nullptr, false).value("code", ""), "template.notFound")
        << used->body;
    EXPECT_FALSE(fs::exists(t.library / "Used"));
    for (const fs::path& level : levels) {
      EXPECT_EQ(mode_of(level) & (fs::perms::group_write | fs::perms::others_write),
                fs::perms::none)
          << level;
    }
    EXPECT_TRUE(as_nobody([&] {
      if (::open((sub / "later.tex").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644) >= 0) {
        _exit(1);
      }
    })) << "uid 65534 still writes in " << sub;

    auto previewed = t.server->client().Get(("/api/p/~" + t.id + "/raw?path=sub/ch.tex").c_str());
    ASSERT_TRUE(previewed);
    EXPECT_EQ(previewed->status, 404) << previewed->body;
    Outcome built = Data::service_build(*t.server, "~" + t.id);
    EXPECT_FALSE(built.ok);
    EXPECT_FALSE(fs::exists(t.preview() / "sub" / "ch.tex"));
    const fs::path target = t.d.dir.path / "work" / "new";
    const QuorRun made = t.quor_new(target);
    EXPECT_EQ(made.status, 2) << made.out << made.err;
    EXPECT_TRUE(made.out.starts_with("错误：没有 " + t.id + " 这个模板")) << made.out << made.err;
    EXPECT_FALSE(fs::exists(target / "sub" / "ch.tex"));
  }
}

// The library of `server` once a project `name` was made in it; "" when it could not be made.
std::string library_with_project(const ServerProcess& server, const std::string& name) {
  auto made = server.client().Post("/api/projects", json{{"name", name}}.dump(), "application/json");
  if (!made || made->status >= 300) return "";
  return server.get_json("/api/health").value("home", "");
}

// Another user flips a link in a shared sticky folder between nothing and a folder of theirs
// while the user switches the library to the link's name: the switch never makes their folder
// the library and never moves a project there.
TEST(DataFolders, ARacedLibrarySwitchNeverLandsInAnotherUsersFolder) {
  Data d;
  fs::permissions(d.dir.path, fs::perms(0755));
  const fs::path shared = d.dir.path / "shared";
  const fs::path theirs = d.dir.path / "nbfolder";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms(0777));
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  const fs::path lib = shared / "lib";
  std::unique_ptr<ServerProcess> server = d.service("service");
  ASSERT_TRUE(server->serving());
  const std::string home = library_with_project(*server, "Keep");
  ASSERT_FALSE(home.empty());
  pid_t parent = ::getpid();
  pid_t flipper = ::fork();
  if (flipper == 0) {
    die_with_parent(parent);
    become_nobody();
    for (;;) {
      (void)::symlink(theirs.c_str(), lib.c_str());
      (void)::unlink(lib.c_str());
    }
  }
  size_t switched = 0;
  for (int i = 0; i < 300; ++i) {
    auto res = server->client().Post("/api/settings/library",
                                      json{{"path", lib.string()}, {"moveProjects", true}}.dump(),
                                      "application/json");
    ASSERT_TRUE(res);
    if (res->status != 200) {
      EXPECT_EQ(res->status, 400) << res->body;
      continue;
    }
    ++switched;
    const std::string now = json::parse(res->body).value("library", "");
    EXPECT_EQ(now, lib.string()) << res->body;
    // Back, with the project, and the folder the user made goes again.
    auto back = server->client().Post("/api/settings/library",
                                      json{{"path", home}, {"moveProjects", true}}.dump(),
                                      "application/json");
    ASSERT_TRUE(back && back->status == 200) << (back ? back->body : "no reply");
    if (now == lib.string()) {
      ASSERT_EQ(::rmdir(lib.c_str()), 0) << std::strerror(errno);
    }
  }
  ::kill(flipper, SIGKILL);
  ::waitpid(flipper, nullptr, 0);
  EXPECT_TRUE(fs::is_empty(theirs));
  EXPECT_EQ(server->get_json("/api/health").value("home", ""), home);
  EXPECT_TRUE(fs::exists(fs::path(home) / "Keep" / "main.tex"));
  EXPECT_EQ(read_text(d.data / "settings.json").find(theirs.string()), std::string::npos);
  RecordProperty("switched", static_cast<int>(switched));
}

// Each of `wanted` as the library: the switch (with the projects) is refused as nested, the
// library and the data folder stay as they were; settings that name `in_settings` give the
// default library for the next run.
void expect_never_the_library(Data& d, const std::vector<fs::path>& wanted,
                              const fs::path& in_settings) {
  std::unique_ptr<ServerProcess> server = d.service("service");
  ASSERT_TRUE(server->serving());
  const std::string home = library_with_project(*server, "Keep");
  ASSERT_FALSE(home.empty());
  const std::string before = top_level(d.data);
  for (const fs::path& folder : wanted) {
    SCOPED_TRACE(folder.string());
    auto res = server->client().Post("/api/settings/library",
                                      json{{"path", folder}, {"moveProjects", true}}.dump(),
                                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(json::parse(res->body, nullptr, false).value("code", ""), "settings.libraryNested")
        << res->body;
    EXPECT_EQ(server->get_json("/api/health").value("home", ""), home);
    EXPECT_EQ(top_level(d.data), before);
  }
  server.reset();
  write_text(d.data / "settings.json", json{{"library", in_settings.string()}}.dump());
  server = d.service("again");
  ASSERT_TRUE(server->serving());
  EXPECT_EQ(server->get_json("/api/health").value("home", ""), home);
  EXPECT_EQ(listed_projects(*server), std::vector<std::string>{"Keep"});
}

// The data folder, or a folder holding it, is never the library: the switch is refused and
// nothing moves; settings that name it give the default library for that run.
TEST(DataFolders, TheDataFolderIsNeverTheLibrary) {
  Data d;
  fs::permissions(d.dir.path, fs::perms(0755));
  expect_never_the_library(d, {d.data, d.dir.path, d.data / "press"}, d.data);
}

// The folder at `alias` shows the folder `folder` through a bind mount made in a mount namespace
// of this test program's own (the services it starts share it); detached when it goes, before
// the temporary folder is removed.
struct BindMount {
  fs::path alias;
  bool mounted = false;
  BindMount(const fs::path& folder, const fs::path& alias_path) : alias(alias_path) {
    fs::create_directories(alias);
    mounted = enter_private_mount_namespace() &&
              ::mount(folder.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted) ::umount2(alias.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
};

// Another name of the same folder is the same folder: the data folder, and the folder holding
// it, named through a bind mount of that folder are never the library either.
TEST(DataFolders, TheDataFolderThroughABindMountIsNeverTheLibrary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  Data d;
  fs::permissions(d.dir.path, fs::perms(0755));
  BindMount bound(d.dir.path, d.dir.path / "alias");
  if (!bound.mounted) GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  ASSERT_TRUE(fs::exists(bound.alias / "data" / "settings.json"));
  expect_never_the_library(d, {bound.alias / "data", bound.alias, bound.alias / "data" / "press"},
                           bound.alias / "data");
}

// The data folder under umask 000, or below a folder whose default ACL lets a group write: the
// service and `quor` make everything of theirs private, so builds with pdfLaTeX work and the
// next start sets nothing of theirs aside.
TEST(DataFolders, OrdinarySetUpsBuildAndKeepTheirOwnItems) {
  struct Case {
    const char* name;
    bool acl;
  };
  for (const Case& c : {Case{"umask 000", false}, Case{"a default ACL giving a group write", true}}) {
    SCOPED_TRACE(c.name);
    Data d;
    if (c.acl && !keeps_acls(d.dir.path)) GTEST_SKIP() << kNoAcls;
    fs::remove_all(d.data);  // Quor makes it
    fs::permissions(d.dir.path, fs::perms(0755));
    if (c.acl) let_group_write_below(d.dir.path, kNobody);
    const mode_t was = ::umask(c.acl ? 022 : 0);
    const fs::path p = d.project("p", kArticle);
    Outcome cli = d.cli_build(p);
    EXPECT_TRUE(cli.ok) << cli.error;
    {
      std::unique_ptr<ServerProcess> server = d.service("service");
      ASSERT_TRUE(server->serving());
      const std::string id = add_folder(*server, p);
      ASSERT_FALSE(id.empty());
      Outcome built = Data::service_build(*server, id);
      EXPECT_TRUE(built.ok) << built.error;
      auto made = server->client().Post("/api/projects", json{{"name", "Fresh"}}.dump(),
                                        "application/json");
      ASSERT_TRUE(made && made->status < 300);
      EXPECT_TRUE(save_main(*server, "Fresh", kArticle));
      Outcome fresh = Data::service_build(*server, "Fresh");
      EXPECT_TRUE(fresh.ok) << fresh.error;
    }
    Outcome again = d.cli_build(p);
    EXPECT_TRUE(again.ok) << again.error;
    std::unique_ptr<ServerProcess> next = d.service("next");
    ASSERT_TRUE(next->serving());
    const std::string said = next->stderr_text();
    EXPECT_EQ(said.find("set-aside-"), std::string::npos) << said;
    EXPECT_EQ(top_level(d.data).find("set-aside-"), std::string::npos) << top_level(d.data);
    ::umask(was);
  }
}

// A project folder of the user's shared with a group (2770, a group with another member) stays
// as the user made it: listed, built by the service and `quor` with pdfLaTeX, and its member
// still writes in it. A project of another user is neither listed nor found.
TEST(DataFolders, AGroupSharedProjectKeepsItsModes) {
  Data d;
  fs::permissions(d.dir.path, fs::perms(0755));
  const fs::path library = d.dir.path / "lib";
  const fs::path shared = library / "Shared";
  write_text(shared / "main.tex", kArticle);
  write_text(d.data / "settings.json",
             json{{"library", library.string()}, {"timeoutSecs", 1800}}.dump());
  ASSERT_EQ(::chown(shared.c_str(), ::geteuid(), kNobody), 0);
  ASSERT_EQ(::chown((shared / "main.tex").c_str(), ::geteuid(), kNobody), 0);
  fs::permissions(shared, fs::perms(02770));
  fs::permissions(shared / "main.tex", fs::perms(0660));
  fs::create_directories(library / "Theirs");
  write_text(library / "Theirs" / "main.tex", kArticle);
  ASSERT_EQ(::chown((library / "Theirs").c_str(), kNobody, kNobody), 0);
  std::unique_ptr<ServerProcess> server = d.service("service");
  ASSERT_TRUE(server->serving());
  EXPECT_EQ(listed_projects(*server), std::vector<std::string>{"Shared"});
  EXPECT_EQ(server->client().Get("/api/p/Theirs/project")->status, 404);
  Outcome built = Data::service_build(*server, "Shared");
  EXPECT_TRUE(built.ok) << built.error;
  Outcome cli = d.cli_build(shared);
  EXPECT_TRUE(cli.ok) << cli.error;
  EXPECT_EQ(mode_of(shared), fs::perms(02770));
  EXPECT_TRUE(as_nobody([&] {
    if (::open((shared / "theirs.tex").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660) < 0) _exit(1);
  }));
  EXPECT_TRUE(fs::exists(shared / "theirs.tex"));
}

}  // namespace
}  // namespace quor_test
