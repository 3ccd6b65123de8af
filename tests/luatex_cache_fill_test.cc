// The one-time fill of the shared LuaTeX font caches before the first LuaLaTeX compile of a fresh
// home: `quor build` with the system's TeX, real luaotfload-tool and lualatex, the tool reached
// through a wrapper first on the PATH that records when it ran or fails as a broken one would;
// and the fill that the service's start does with the built-in TeX.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/beneath.h"
#include "core/runner.h"
#include "server_fixture.h"
#include "test_support.h"

namespace quor_test {
namespace {

using nlohmann::json;

// A data folder, a fresh home (no luaotfload database, no font caches), a temporary folder and a
// folder first on the PATH for the wrapper, all beneath one temporary folder; the system's TeX.
struct FreshHome {
  TempDir dir{"quor-fill-"};
  fs::path data = dir.path / "data";
  fs::path home = dir.path / "home";
  fs::path tmp = dir.path / "tmp";
  fs::path bin = dir.path / "bin";

  FreshHome() {
    for (const fs::path& folder : {data, home, tmp, bin}) fs::create_directories(folder);
    write_text(data / "settings.json", R"({"tex": "own"})");
  }

  // `quor build --json` of `project`, generously bounded; its JSON line (discarded when none)
  // and the milliseconds it took from start to end, as seen from here.
  std::pair<json, uint64_t> build(const fs::path& project) const {
    quor::Command command{.program = QUOR_BIN,
                          .args = {"build", project.string(), "--json", "--timeout", "1800"}};
    command.env = {{"QUOR_HOME", data.string()},
                   {"HOME", home.string()},
                   {"TMPDIR", tmp.string()},
                   // Running as root, luaotfload would otherwise keep its caches in the system's
                   // variable tree, shared by every test.
                   {"TEXMFCACHE", (home / "texmf-cache").string()},
                   {"PATH", bin.string() + ":/usr/bin:/bin"},
                   {"SHELL", ""}};
    command.discard_stderr = true;
    auto started = std::chrono::steady_clock::now();
    auto run =
        quor::run_limited(command, std::chrono::steady_clock::now() + std::chrono::minutes(20));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    json line = run.ok() ? json::parse(run->output, nullptr, false) : json(json::value_t::discarded);
    return {line, static_cast<uint64_t>(took.count())};
  }
};

// The nanosecond times the wrapper wrote, one a line.
std::vector<int64_t> logged_times(const fs::path& log) {
  std::vector<int64_t> times;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) times.push_back(std::stoll(line));
  return times;
}

// The fill runs before the compile's clock starts: the time `quor build` reports leaves out the
// font database update, which the wrapper timed. Scratch folders that earlier fills left in the
// fills' folder are removed, one that a running fill holds stays, and the fill leaves none of its
// own. A fill whose update fails says so in the log, and the document still compiles. Any user
// may lock the temporary folder: the build never waits for that lock (the test holds it and lets
// it go at once should the build wait for it).
TEST(LuaTexCacheFill, RunsOutsideTheCompilesTimeAndSaysWhenItFailed) {
  struct Case {
    const char* name;
    const char* wrapper;  // the body of luaotfload-tool; TIMES is replaced by the times' file
    bool fails;
  } cases[] = {
      {"timed", "date +%s%N >> TIMES\n/usr/bin/luaotfload-tool \"$@\"\nstatus=$?\n"
                "date +%s%N >> TIMES\nexit $status\n",
       false},
      {"broken", "echo 'luaotfload-tool: broken' >&2\nexit 3\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshHome h;
    const fs::path times = h.dir.path / "times";
    std::string body = c.wrapper;
    for (size_t at = body.find("TIMES"); at != std::string::npos; at = body.find("TIMES")) {
      body.replace(at, 5, "'" + times.native() + "'");
    }
    write_script(h.bin / "luaotfload-tool", body);
    // What fills cut short left, and the folder of a fill that is still running.
    const fs::path fills = h.data / "fontcache-fill";
    write_text(fills / "quor-fontcache-left" / "fonts.tex", "left behind");
    fs::create_directories(fills / "quor-fontcache-running");
    quor::UniqueFd running(
        ::open((fills / "quor-fontcache-running").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(running);
    ASSERT_EQ(::flock(running.get(), LOCK_EX), 0);
    const fs::path project = h.dir.path / "paper";
    write_text(project / "main.tex",
               "% !TEX program = lualatex\n\\documentclass{article}\n\\begin{document}\n"
               "Lua: \\directlua{tex.print(6*7)}\n\\end{document}\n");

    // Folders whose locks a build waits for, made open to others before.
    for (const char* name : {"cli", "texmf-projects", "fontcache-fill"}) {
      fs::create_directories(h.data / name);
      fs::permissions(h.data / name, fs::perms(0755));
    }
    // Another user's lock on the temporary folder, as anyone who can open it may take.
    quor::UniqueFd temp(::open(h.tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(temp);
    ASSERT_EQ(::flock(temp.get(), LOCK_SH), 0);
    auto building = std::async(std::launch::async, [&] { return h.build(project); });
    bool waited = false;
    while (building.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (temp && quor_test::waits_for_flock(0, h.tmp)) {
        waited = true;
        temp = quor::UniqueFd();
      }
    }
    EXPECT_FALSE(waited) << "the build waited for a lock on the temporary folder";
    auto [line, outside_ms] = building.get();
    ASSERT_FALSE(line.is_discarded());
    EXPECT_EQ(line["ok"], true) << line.dump();
    EXPECT_TRUE(fs::is_regular_file(project / "main.pdf"));
    const std::string log = read_text(line["log"].get<std::string>());
    const std::string said = "LuaTeX 的字体缓存没能准备好（luaotfload-tool --update 没有正常结束）";
    if (c.fails) {
      EXPECT_NE(log.find(said), std::string::npos) << log.substr(0, 2000);
    } else {
      EXPECT_EQ(log.find(said), std::string::npos) << log.substr(0, 2000);
      std::vector<int64_t> logged = logged_times(times);
      ASSERT_EQ(logged.size(), 2u);
      const uint64_t update_ms = static_cast<uint64_t>((logged[1] - logged[0]) / 1000000);
      // The reported time and the update lie apart within what was seen from here.
      EXPECT_LE(line["ms"].get<uint64_t>() + update_ms, outside_ms)
          << "update " << update_ms << " ms";
    }
    std::vector<std::string> scratch;
    for (const fs::directory_entry& entry : fs::directory_iterator(fills)) {
      scratch.push_back(entry.path().filename().native());
    }
    EXPECT_EQ(scratch, std::vector<std::string>{"quor-fontcache-running"});
    // Only this user may open the folders whose locks a build waits for, and so lock them.
    for (const char* name : {"cli", "texmf-projects", "fontcache-fill"}) {
      EXPECT_EQ(fs::status(h.data / name).permissions(), fs::perms::owner_all) << name;
    }
  }
}

// The service's start with the built-in TeX fills the shared caches that its compiles read, with
// no compile asked for: luaotfload's font database and the cache of LaTeX's default font appear
// in the built-in TeX's variable tree of the data folder. A fill begins by making the fills'
// folder in the data folder, which nothing else here makes: a start that begins none fails
// within minutes, while the fill itself (real luaotfload-tool and lualatex, each run bounded by
// the service) has a bound of its own for a busy machine.
TEST(LuaTexCacheFill, TheServicesStartFillsThemWithTheBuiltInTex) {
  ServiceHome home;
  const fs::path program = install_with_builtin_tex(home.dir.path / "app");
  std::map<std::string, std::string> env = home.env();
  env["QUOR_TEX"] = "bundled";
  ServerProcess server(home.dir.path, env, program);
  ASSERT_TRUE(server.serving()) << server.stderr_text();
  const json tex = server.get_json("/api/tex");
  ASSERT_EQ(tex["bundled"], true) << tex.dump();
  const fs::path cache = home.data / "texlive" / std::to_string(tex["bundledYear"].get<int>()) /
                         "texmf-var" / "luatex-cache" / "generic";
  auto filled = [&] {
    return (fs::exists(cache / "names" / "luaotfload-names.luc.gz") ||
            fs::exists(cache / "names" / "luaotfload-names.luc")) &&
           fs::exists(cache / "fonts" / "otl" / "lmroman10-regular.luc");
  };
  // The bounds only turn a fill that never begins, or never ends, into a failure.
  const fs::path fills = home.data / "fontcache-fill";
  ASSERT_TRUE(eventually([&] { return fs::exists(fills); }, std::chrono::minutes(4)))
      << "the start began no fill\n" << server.stderr_text();
  // The fill ends with its warm-up compile, whose scratch folder in the fills' folder goes then.
  bool warming = false;
  auto ended = [&] {
    if (filled()) return true;
    std::error_code ec;
    const bool scratch = !fs::is_empty(fills, ec) && !ec;
    warming = warming || scratch;
    return warming && !scratch;
  };
  ASSERT_TRUE(eventually(ended, std::chrono::minutes(20))) << server.stderr_text();
  EXPECT_TRUE(filled()) << server.stderr_text();
}

}  // namespace
}  // namespace quor_test
