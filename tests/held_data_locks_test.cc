// Builds while another process holds one of the data folder's locks that a build takes (the TeX
// variable trees' folder "texmf-projects", the LuaTeX fills' folder "fontcache-fill"), as a
// `quor build` stopped in the middle of its own build holds it: through `quor build` and through
// the service, with the built-in TeX. Each build waits a short while only, goes on without what
// the lock guards, succeeds, and names the lock in its warnings (the command line's report, the
// service's job log).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
};

std::string document(const std::string& engine) {
  return "% !TEX program = " + engine +
         "\n\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n";
}

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

const double kWait = std::chrono::duration<double>(quor::kBuildLockWait).count();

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
  // Far beyond what the wait and a small compile take on a loaded machine.
  constexpr int kTimeout = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lock) + ", " + c.engine);
    LockHome h;
    h.env["TEXMFCACHE"] = cache.string();
    const fs::path p = h.project("paper", document(c.engine));
    TakenDataLock held(h.data, c.lock);
    ASSERT_TRUE(held.fd);
    const auto began = std::chrono::steady_clock::now();
    auto [built, line] = h.build(p, kTimeout);
    const double took = seconds_since(began);
    ASSERT_FALSE(line.is_discarded());
    EXPECT_TRUE(built) << line.dump();
    EXPECT_EQ(line["ok"], true) << line.dump();
    EXPECT_TRUE(fs::is_regular_file(p / "main.pdf"));
    // It waited for the lock, and no longer than its bound plus the compile.
    EXPECT_GE(took, kWait - 0.5);
    EXPECT_LT(took, kTimeout - 10) << line.dump();
    std::vector<std::string> naming;
    for (const json& warning : line["warnings"]) {
      if (warning.get<std::string>().find("锁 " + held.path.string()) != std::string::npos) {
        naming.push_back(warning.get<std::string>());
      }
    }
    EXPECT_EQ(naming.size(), 1u) << line.dump();
  }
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

}  // namespace
}  // namespace quor_test
