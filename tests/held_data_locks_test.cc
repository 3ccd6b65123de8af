// Builds while another process holds one of the data folder's locks that a build takes (the TeX
// variable trees' folder "texmf-projects", the LuaTeX fills' folder "fontcache-fill", the font
// map's "fontspec"), as a `quor build` stopped in the middle of its own build holds it: through
// `quor build` and through the service, with the built-in TeX. Each build waits a short while
// only (once per holder of the lock), goes on without what the lock guards, succeeds, and names
// the lock in its warnings (the command line's report, the service's job log).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_luatex_cache.h"
#include "core/beneath.h"
#include "core/data_locks.h"
#include "core/runner.h"
#include "made_once.h"
#include "tex/fontmap.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

using nlohmann::json;

// The lock `name` of the data folder `data` taken as another Quor process holds it: the lock
// file as Quor makes it (0600, in a "locks" folder of mode 0700), locked through a descriptor of
// the test's own and let go when the object goes.
struct TakenDataLock {
  fs::path path;
  quor::UniqueFd fd;
  TakenDataLock(const fs::path& data, const std::string& name) : path(data / "locks" / name) {
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    fd = quor::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd && ::flock(fd.get(), LOCK_EX) != 0) fd = quor::UniqueFd();
  }
};

// The lock `name` of the data folder `data` held by another process: a child of the test's that
// takes it (on the lock file as Quor makes it) and holds it until it is killed, when the object
// goes.
struct HoldingProcess {
  pid_t pid = -1;
  HoldingProcess(const fs::path& data, const std::string& name) {
    const fs::path path = data / "locks" / name;
    fs::create_directories(path.parent_path());
    fs::permissions(path.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    quor::UniqueFd made(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    int ready[2];
    if (!made || ::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) {
      die_with_parent(parent);
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      const char held = 1;
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], &held, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // One byte once the child holds the lock; the end of the pipe when it ended without.
    char held = 0;
    ssize_t n = 0;
    do {
      n = pid > 0 ? ::read(ready[0], &held, 1) : 0;
    } while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n != 1) end();
  }
  HoldingProcess(const HoldingProcess&) = delete;
  HoldingProcess& operator=(const HoldingProcess&) = delete;
  ~HoldingProcess() { end(); }
  explicit operator bool() const { return pid > 0; }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The warnings of a build (its JSON line, or the lines of a job log) that name the lock file
// `lock`.
std::vector<std::string> warnings_naming(const std::vector<std::string>& warnings,
                                         const fs::path& lock) {
  std::vector<std::string> naming;
  for (const std::string& warning : warnings) {
    if (warning.find("锁 " + lock.string()) != std::string::npos) naming.push_back(warning);
  }
  return naming;
}

std::vector<std::string> warnings_of(const json& line) {
  std::vector<std::string> warnings;
  for (const json& warning : line["warnings"]) warnings.push_back(warning.get<std::string>());
  return warnings;
}

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// A fresh data folder, home and PATH of system tools (no TeX: build/bin/quor finds the built-in
// TeX beside it), all beneath one temporary folder.
struct LockHome {
  TempDir dir{"quor-locks-"};
  fs::path data = dir.path / "data";
  fs::path home = dir.path / "home";
  fs::path bin = dir.path / "bin";
  fs::path work = dir.path / "work";
  fs::path tmp = dir.path / "tmp";
  std::map<std::string, std::string> env;

  LockHome() {
    assembled_builtin_tex();
    for (const fs::path& folder : {data, home, work, tmp}) fs::create_directories(folder);
    fs::permissions(data, fs::perms::owner_all);
    link_system_tools(bin);
    env = {{"QUOR_HOME", data.string()},
           {"HOME", home.string()},
           {"PATH", bin.string()},
           {"SHELL", ""},
           {"TMPDIR", tmp.string()}};
  }

  fs::path project(const std::string& name, const std::string& main) const {
    write_text(work / name / "main.tex", main);
    return fs::canonical(work / name);
  }

  // `quor build <project> --json --timeout <timeout>`, bounded far beyond that limit: whether it
  // exited with status 0, and its JSON line (discarded when none).
  std::pair<bool, json> build(const fs::path& project, int timeout) const {
    quor::Command command{.program = QUOR_BIN,
                          .args = {"build", project.string(), "--json", "--timeout",
                                   std::to_string(timeout)}};
    for (const auto& [name, value] : env) command.env.emplace_back(name, value);
    command.discard_stderr = true;
    auto run = quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(20));
    if (!run.ok()) return {false, json(json::value_t::discarded)};
    return {run->success, json::parse(run->output, nullptr, false)};
  }

  // build(), which is to succeed: its JSON line (discarded when none) and how long it took, in
  // seconds.
  std::pair<json, double> build_ok(const fs::path& project, int timeout) const {
    const auto began = std::chrono::steady_clock::now();
    auto [built, line] = build(project, timeout);
    const double took = seconds_since(began);
    EXPECT_FALSE(line.is_discarded());
    EXPECT_TRUE(built) << line.dump();
    if (!line.is_discarded()) {
      EXPECT_EQ(line["ok"], true) << line.dump();
    }
    return {line, took};
  }
};

std::string document(const std::string& engine) {
  return "% !TEX program = " + engine +
         "\n\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n";
}

const double kWait = std::chrono::duration<double>(quor::kBuildLockWait).count();

// Runs `body` for each of `cases`, each on a thread of its own, all at once, and returns once
// all have ended: for cases that wait out a lock's bound in data folders of their own.
template <typename Case, size_t N, typename Body>
void run_at_once(const Case (&cases)[N], const Body& body) {
  std::vector<std::future<void>> runs;
  for (const Case& c : cases) runs.push_back(std::async(std::launch::async, [&body, &c] { body(c); }));
  for (std::future<void>& run : runs) run.get();
}

// `quor build` of each engine that takes the lock, with the lock held: each waits the short
// bound, then builds (in a TeX variable tree of its own, without the fill) and succeeds long
// before its time limit, and its report names the lock.
TEST(HeldDataLocks, QuorBuildGoesOnAfterAShortWaitAndNamesTheLock) {
  struct Case {
    const char* lock;
    const char* engine;
  };
  const Case cases[] = {{"texmf-projects", "pdflatex"},
                        {"texmf-projects", "xelatex"},
                        {"texmf-projects", "lualatex"},
                        {"fontcache-fill", "lualatex"}};
  const fs::path cache = filled_builtin_luatex_cache();
  assembled_builtin_tex();
  // Far beyond what the wait and a small compile take on a loaded machine.
  constexpr int kTimeout = 90;
  // Each case has a data folder of its own: they run at once, so that their waits overlap.
  run_at_once(cases, [&](const Case& c) {
    SCOPED_TRACE(std::string(c.lock) + ", " + c.engine);
    LockHome h;
    h.env["TEXMFCACHE"] = cache.string();
    const fs::path p = h.project("paper", document(c.engine));
    TakenDataLock held(h.data, c.lock);
    ASSERT_TRUE(held.fd);
    auto [line, took] = h.build_ok(p, kTimeout);
    ASSERT_FALSE(line.is_discarded());
    EXPECT_TRUE(fs::is_regular_file(p / "main.pdf"));
    // It waited for the lock, and no longer than its bound plus the compile.
    EXPECT_GE(took, kWait - 0.5);
    EXPECT_LT(took, kTimeout - 10) << line.dump();
    EXPECT_EQ(warnings_naming(warnings_of(line), held.path).size(), 1u) << line.dump();
  });
}

// The service's builds with both locks held from before its start (its start-up fill waits for
// the fills' lock meanwhile): a pdfLaTeX and a LuaLaTeX build each succeed well within the
// compile limit, and each job log names the locks it went without.
TEST(HeldDataLocks, ServiceBuildsGoOnAfterAShortWaitAndTheirLogsNameTheLocks) {
  ServiceHome home;
  const fs::path program = install_with_builtin_tex(home.dir.path / "app");
  constexpr int kTimeout = 90;
  write_text(home.data / "settings.json", json{{"timeoutSecs", kTimeout}}.dump());
  write_text(home.data / "quires" / "plain" / "main.tex", document("pdflatex"));
  write_text(home.data / "quires" / "lua" / "main.tex", document("lualatex"));
  TakenDataLock trees(home.data, "texmf-projects");
  TakenDataLock fills(home.data, "fontcache-fill");
  ASSERT_TRUE(trees.fd && fills.fd);
  std::map<std::string, std::string> env = home.env();
  env["QUOR_TEX"] = "bundled";
  env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  ServerProcess server(home.dir.path, env, program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();

  struct Case {
    const char* project;
    std::vector<const TakenDataLock*> named;
  };
  const Case cases[] = {{"plain", {&trees}}, {"lua", {&trees, &fills}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    auto client = server.client();
    client.set_read_timeout(1200, 0);
    const auto began = std::chrono::steady_clock::now();
    auto res = client.Post(("/api/p/" + std::string(c.project) + "/build?wait=1").c_str(), "",
                           "application/json");
    const double took = seconds_since(began);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json reply = json::parse(res->body);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_GE(took, kWait - 0.5);
    EXPECT_LT(took, kTimeout - 10) << reply.dump();
    auto log = server.client().Get(("/api/p/" + std::string(c.project) + "/log/latest").c_str());
    ASSERT_TRUE(log);
    for (const TakenDataLock* lock : c.named) {
      EXPECT_NE(log->body.find("锁 " + lock->path.string()), std::string::npos)
          << log->body.substr(0, 2000);
    }
  }
}

// A held lock's wait is paid once per holder: of `quor build`s beside a stopped holder of the
// font map's lock or the trees' folder's, the first waits the bound, the second goes on at once
// and says so, and once that holder has ended and another one holds the lock, a build waits for
// the new holder again.
TEST(HeldDataLocks, QuorBuildWaitsOncePerHolder) {
  struct Case {
    const char* lock;
    const char* engine;
    double wait;  // the bound of that wait
  };
  const Case cases[] = {
      {"fontspec", "xelatex", std::chrono::duration<double>(quor::kCompileWait).count()},
      {"texmf-projects", "pdflatex", kWait}};
  constexpr int kTimeout = 90;
  assembled_builtin_tex();
  // Each case has a data folder of its own: they run at once, so that their waits overlap.
  run_at_once(cases, [&](const Case& c) {
    SCOPED_TRACE(std::string(c.lock) + ", " + c.engine);
    LockHome h;
    const fs::path p = h.project("paper", document(c.engine));
    const fs::path lock = h.data / "locks" / c.lock;
    auto holder = std::make_unique<HoldingProcess>(h.data, c.lock);
    ASSERT_TRUE(*holder);
    for (const char* step : {"first", "second", "another holder"}) {
      SCOPED_TRACE(step);
      const bool waits = std::string(step) != "second";
      if (std::string(step) == "another holder") {
        holder.reset();
        holder = std::make_unique<HoldingProcess>(h.data, c.lock);
        ASSERT_TRUE(*holder);
      }
      auto [line, took] = h.build_ok(p, kTimeout);
      ASSERT_FALSE(line.is_discarded());
      const std::vector<std::string> naming = warnings_naming(warnings_of(line), lock);
      ASSERT_EQ(naming.size(), 1u) << line.dump();
      // What the build says it did: waited, or went on at once after an earlier wait in vain.
      EXPECT_EQ(naming[0].find(quor::kNotAwaitedAgain) == std::string::npos, waits) << naming[0];
      if (waits) {
        EXPECT_GE(took, c.wait - 0.5);
      }
    }
  });
}

// The service started while another process holds the font map's lock: its start-up refresh
// waits for that holder, and of two XeLaTeX compiles meanwhile the second does not wait again; its
// job log names the lock and says so.
TEST(HeldDataLocks, ServiceWaitsOncePerHolderOfTheMapLock) {
  ServiceHome home;
  const fs::path program = install_with_builtin_tex(home.dir.path / "app");
  constexpr int kTimeout = 90;
  write_text(home.data / "settings.json", json{{"timeoutSecs", kTimeout}}.dump());
  for (const char* project : {"one", "two"}) {
    write_text(home.data / "quires" / project / "main.tex", document("xelatex"));
  }
  HoldingProcess holder(home.data, "fontspec");
  ASSERT_TRUE(holder);
  std::map<std::string, std::string> env = home.env();
  env["QUOR_TEX"] = "bundled";
  ServerProcess server(home.dir.path, env, program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  const std::string lock = "锁 " + (home.data / "locks" / "fontspec").string();
  for (const char* project : {"one", "two"}) {
    SCOPED_TRACE(project);
    auto client = server.client();
    client.set_read_timeout(1200, 0);
    auto res = client.Post(("/api/p/" + std::string(project) + "/build?wait=1").c_str(), "",
                           "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(json::parse(res->body)["ok"], true) << res->body;
    auto log = server.client().Get(("/api/p/" + std::string(project) + "/log/latest").c_str());
    ASSERT_TRUE(log);
    EXPECT_NE(log->body.find(lock), std::string::npos) << log->body.substr(0, 2000);
    if (std::string(project) == "two") {
      EXPECT_NE(log->body.find(quor::kNotAwaitedAgain), std::string::npos)
          << log->body.substr(0, 2000);
    }
  }
  // Let go before the service stops, whose refresh waits for it.
  holder.end();
}

// LuaLaTeX finds fonts by name without the font map: beside a stopped holder of the map's lock
// a LuaLaTeX build neither waits for it nor builds a map of its own, and sets its text in a font
// of TeX Live asked for by family name.
TEST(HeldDataLocks, LuaLaTeXDoesNotWaitForTheMap) {
  LockHome h;
  h.env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  const fs::path p = h.project(
      "paper", "% !TEX program = lualatex\n\\documentclass{article}\n\\usepackage{fontspec}\n"
               "\\setmainfont{TeX Gyre Termes}\n\\begin{document}\nText.\n\\end{document}\n");
  HoldingProcess holder(h.data, "fontspec");
  ASSERT_TRUE(holder);
  const json line = h.build_ok(p, 90).first;
  ASSERT_FALSE(line.is_discarded());
  // A wait for the lock, or a map of its own, would say so and name the lock.
  EXPECT_EQ(warnings_naming(warnings_of(line), h.data / "locks" / "fontspec").size(), 0u)
      << line.dump();
  // The font asked for by name is the one used.
  const std::string log = read_text(line["log"].get<std::string>());
  EXPECT_NE(log.find("texgyretermes-regular.otf"), std::string::npos) << log;
}

// Beside a stopped holder of the trees' folder's lock, a LuaLaTeX build in a tree of its own
// still reads the project's own caches: the font its compile cached before (in the project's
// tree, with the lock free) is not cached again in its own tree, and luaotfload's database is
// not built again. The document itself tells whether its tree got the font's cache.
TEST(HeldDataLocks, LuaLaTeXBesideAHeldTreeLockReadsTheProjectsCaches) {
  LockHome h;
  h.env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  const fs::path p = h.project(
      "paper",
      "% !TEX program = lualatex\n\\documentclass{article}\n\\usepackage{fontspec}\n"
      "\\setmainfont{TeX Gyre Termes}\n\\begin{document}\nText.\n"
      "\\directlua{texio.write_nl('term and log', 'own cache: ' .. tostring(lfs.isfile(os.getenv('TEXMFVAR')"
      " .. '/luatex-cache/generic/fonts/otl/texgyretermes-regular.luc')))}\n\\end{document}\n");
  const fs::path lock = h.data / "locks" / "texmf-projects";
  std::unique_ptr<HoldingProcess> holder;
  for (const char* step : {"lock free", "lock held"}) {
    SCOPED_TRACE(step);
    const bool held = std::string(step) == "lock held";
    if (held) {
      holder = std::make_unique<HoldingProcess>(h.data, "texmf-projects");
      ASSERT_TRUE(*holder);
    }
    const json line = h.build_ok(p, 90).first;
    ASSERT_FALSE(line.is_discarded());
    EXPECT_EQ(warnings_naming(warnings_of(line), lock).size(), held ? 1u : 0u) << line.dump();
    const std::string log = read_text(line["log"].get<std::string>());
    // The first build caches the font in the project's tree; the second reads that cache.
    EXPECT_NE(log.find(held ? "own cache: false" : "own cache: true"), std::string::npos) << log;
    EXPECT_EQ(log.find("generating new one"), std::string::npos) << log;
  }
}


// The note of a wait in vain ("<lock>.waited") holds for a later process only as this user wrote
// it, in the locks folder itself, in this boot: a process reads the note another one wrote, but
// not one reached through a link or of another user, nor one that does not name this boot (a
// process id and start repeat after a reboot).
TEST(HeldDataLocks, AWaitedNoteHoldsOnlyAsThisUserWroteItInThisBoot) {
  TempDir dir{"quor-locks-"};
  ScopedEnv data_variable{"QUOR_HOME", (dir.path / "data").string()};
  fs::create_directories(dir.path / "data");
  fs::permissions(dir.path / "data", fs::perms::owner_all, fs::perm_options::replace);
  const std::string name = "texmf-projects";
  const fs::path note = dir.path / "data" / "locks" / (name + ".waited");
  quor::HeldLock held;
  std::optional<quor::FolderTrouble> trouble;
  ASSERT_EQ(quor::lock_data_lock(name, LOCK_EX, std::nullopt, held, trouble),
            quor::LockTake::Held);
  const std::vector<quor::LockHolder> holders = quor::data_lock_holders(name);
  ASSERT_EQ(holders.size(), 1u);
  // Noted by another process, as a `quor build` that waited in vain notes it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    quor::note_holders_waited_for(name, holders);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(note));
  const std::string written = read_text(note);
  const std::string boot = read_text("/proc/sys/kernel/random/boot_id");
  ASSERT_FALSE(boot.empty());
  EXPECT_TRUE(written.starts_with(boot)) << written;
  std::string other_boot = boot;
  other_boot[0] = other_boot[0] == '0' ? '1' : '0';
  std::string after_reboot = written;
  if (written.starts_with(boot)) after_reboot.replace(0, boot.size(), other_boot);
  const fs::path elsewhere = dir.path / "data" / "note-elsewhere";
  struct Case {
    const char* name;
    std::function<bool()> plant;  // false when the machine cannot make it
    bool holds;
  } cases[] = {
      {"as written", [&] { return true; }, true},
      {"written before a reboot", [&] { write_text(note, after_reboot); return true; }, false},
      {"without the boot",
       [&] {
         const size_t line = written.find('\n');
         write_text(note, written.substr(line == std::string::npos ? 0 : line + 1));
         return true;
       },
       false},
      {"a link to the note",
       [&] {
         write_text(elsewhere, written);
         fs::remove(note);
         fs::create_symlink(elsewhere, note);
         return true;
       },
       false},
      {"another user's note",
       [&] { return ::geteuid() == 0 && ::chown(note.c_str(), 65534, 65534) == 0; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(note);
    write_text(note, written);
    fs::permissions(note, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    if (!c.plant()) {
      std::cout << "skipped (needs root): " << c.name << "\n";
      continue;
    }
    EXPECT_EQ(quor::holders_waited_for_before(name), c.holds);
  }
}

}  // namespace
}  // namespace quor_test
