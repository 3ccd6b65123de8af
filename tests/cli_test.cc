// The command line `quor` run as a program with real TeX on real folders: the built-in TeX
// beside build/bin/quor, a fresh QUOR_HOME per test, a PATH with system tools and no TeX.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "builtin_luatex_cache.h"
#include "cli/build.h"
#include "compile/driver.h"
#include "core/jsonfile.h"
#include "core/landlock.h"
#include "tex/fontmap.h"
#include "alegreya.h"
#include "made_once.h"
#include "server_fixture.h"
#include "test_support.h"
#include "texlive_repo.h"

namespace quor_test {
namespace {

using nlohmann::json;

// A started quor: its pid and the files holding its output.
struct QuorChild {
  pid_t pid = -1;
  fs::path out, err;
};

struct QuorRun {
  int status = -1;
  std::string out, err;
  json line() const { return json::parse(out); }
};

// A fresh data folder, home and PATH of system tools; runs build/bin/quor (which finds the
// assembled built-in TeX beside it) in `work`.
struct CliHome {
  TempDir dir{"quor-cli-"};
  fs::path data = dir.path / "data";
  fs::path home = dir.path / "home";
  fs::path bin = dir.path / "bin";
  fs::path work = dir.path / "work";
  fs::path program = QUOR_BIN;
  std::map<std::string, std::string> env;
  int runs = 0;

  CliHome() {
    assembled_builtin_tex();
    for (const fs::path& p : {data, home, work, dir.path / "tmp"}) fs::create_directories(p);
    // As quor makes it: one that others may enter would be narrowed, with a note on stderr.
    fs::permissions(data, fs::perms::owner_all);
    link_system_tools(bin);
    // SHELL empty: quor asks no login shell for PATH, which would add the system's TeX.
    env = {{"QUOR_HOME", data.string()},
           {"HOME", home.string()},
           {"PATH", bin.string()},
           {"SHELL", ""},
           {"TMPDIR", (dir.path / "tmp").string()}};
  }

  QuorChild start(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    QuorChild child;
    ++runs;
    child.out = dir.path / ("run" + std::to_string(runs) + ".out");
    child.err = dir.path / ("run" + std::to_string(runs) + ".err");
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // A build gets a compile limit that a cold cache on a busy machine stays within, unless the
    // test gives its own.
    if (!args.empty() && args.front() == "build" &&
        std::find(args.begin(), args.end(), "--timeout") == args.end()) {
      argv_text.insert(argv_text.begin() + 2, {"--timeout", "1800"});
    }
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string dir_text = (cwd.empty() ? work : cwd).string();
    pid_t parent = getpid();
    child.pid = fork();
    if (child.pid == 0) {
      die_with_parent(parent);
      int out = open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(dir_text.c_str()) != 0) _exit(126);
      execve(argv_text[0].c_str(), argv.data(), envp.data());
      _exit(127);
    }
    return child;
  }

  QuorRun wait(const QuorChild& child) {
    int status = 0;
    waitpid(child.pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(child.out),
            read_text(child.err)};
  }

  QuorRun run(const std::vector<std::string>& args, const fs::path& cwd = {}) {
    return wait(start(args, cwd));
  }

  // Like wait, for a run that might never end: after a generous bound the child is killed and
  // the status is -1.
  QuorRun wait_bounded(const QuorChild& child) {
    int status = 0;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      ended = waitpid(child.pid, &status, WNOHANG) == child.pid;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      return {-1, read_text(child.out), read_text(child.err)};
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text(child.out),
            read_text(child.err)};
  }

  fs::path project(const std::string& name,
                   const std::vector<std::pair<std::string, std::string>>& files) {
    fs::path root = work / name;
    for (const auto& [path, text] : files) write_text(root / path, text);
    return fs::canonical(root);
  }
};

constexpr const char* kThesisMain =
    "\\documentclass{report}\n"
    "\\begin{document}\n"
    "\\include{chapters/intro}\n"
    "\\include{chapters/method}\n"
    "\\end{document}\n";
constexpr const char* kIntro = "\\chapter{Intro}\\label{ch:intro}\nSee chapter~\\ref{ch:method}.\n";
constexpr const char* kMethod = "\\chapter{Method}\\label{ch:method}\nBack to~\\ref{ch:intro}.\n";

constexpr const char* kFailing =
    "\\documentclass{article}\n"
    "\\begin{document}\n"
    "Hello.\n"
    "\\undefinedthing\n"
    "\\end{document}\n";

// The page count in the saved log's last "Output written on" line.
std::string logged_pages(const std::string& log) {
  size_t at = log.rfind("Output written on ");
  if (at == std::string::npos) return "";
  size_t open = log.find('(', at);
  return log.substr(open + 1, log.find(' ', open) - open - 1);
}

// quor-server laid out like an installed application beside the built-in TeX, as `quor` is: the
// service that the command line shares its data folder with (`quor` itself opens a window).
fs::path service_beside_builtin_tex(const fs::path& dir) {
  fs::path app = dir / "service-app";
  if (fs::exists(app / "bin" / "quor-server")) return app / "bin" / "quor-server";
  return install_with_builtin_tex(app);
}

TEST(Cli, UsageErrorsExitTwoWithTheirCodes) {
  CliHome h;
  fs::path paper = h.project("paper", {{"main.tex", kFailing}});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code;
  } cases[] = {
      {{"nosuch", "--json"}, 2, "cli.unknownCommand"},
      {{"", "--json"}, 2, "cli.unknownCommand"},
      {{"build", "--json=1", "--json"}, 2, "cli.unknownFlag"},
      {{"doctor", "x", "--json"}, 2, "cli.tooManyArgs"},
      {{"build", "--entry", "--json"}, 2, "cli.missingValue"},
      {{"build", "paper", "--timeout", "0", "--json"}, 2, "cli.badTimeout"},
      {{"build", "paper", "--timeout", "30s", "--json"}, 2, "cli.badTimeout"},
      {{"build", "paper", "--timeout", "-5", "--json"}, 2, "cli.badTimeout"},
      {{"build", "nowhere", "--tex", "later", "--json"}, 2, "cli.badTex"},
      {{"build", "nowhere", "--json"}, 2, "project.notFound"},
      {{"build", "paper", "--entry", "../x.tex", "--json"}, 2, "build.noEntry"},
      {{"build", "paper", "--engine", "XeLaTeX", "--json"}, 2, "engine.unknown"},
      {{"build", "paper", "--mirror", "/no/such/tlnet", "--json"}, 2, "settings.localMirrorInvalid"},
      {{"install", "--json"}, 2, "cli.missingArg"},
      {{"install", "x;y", "--json"}, 2, "case.badName"},
      {{"install", "ok", "$(touch pwned)", "--json"}, 2, "case.badName"},
      {{"mirror", "nosuch", "--json"}, 2, "cli.unknownCommand"},
      {{"mirror", "--fastest", "--json"}, 2, "cli.unknownFlag"},
      {{"mirror", "use", "--json"}, 2, "cli.missingArg"},
      {{"mirror", "use", "nosuch", "--json"}, 2, "settings.badMirror"},
      {{"mirror", "use", "tuna", "--custom", "http://x", "--json"}, 2, "cli.unknownFlag"},
      {{"mirror", "use", "tuna", "--fastest", "--json"}, 2, "cli.tooManyArgs"},
  };
  for (const Case& c : cases) {
    QuorRun r = h.run(c.args);
    std::string label = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.status, c.status) << label << r.out;
    ASSERT_NO_THROW(r.line()) << label << r.out;
    EXPECT_EQ(r.line()["error"], c.code) << label << r.out;
    EXPECT_EQ(r.line()["ok"], false);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    EXPECT_EQ(r.err, "") << label;
  }
  EXPECT_FALSE(fs::exists(h.work / "pwned"));
  EXPECT_FALSE(fs::exists(h.data / "settings.json"));

  // A hint carries the argument quoted, as it is pasted into a shell.
  QuorRun hostile = h.run({"build", "x/$(touch PWNED) y", "--json"});
  EXPECT_EQ(hostile.line()["hint"], "检查路径；要新建就用 quor new 'x/$(touch PWNED) y'") << hostile.out;

  QuorRun help = h.run({"help", "build"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("用法：quor build [目录或入口.tex] [选项]\n", 0), 0u) << help.out;
  QuorRun nosuch_help = h.run({"nosuch", "--help"});
  EXPECT_EQ(nosuch_help.status, 0);
  EXPECT_EQ(nosuch_help.out.rfind("用法：quor <命令> [参数] [--json]\n", 0), 0u);
  EXPECT_EQ(h.run({"build", "--entry", "-h"}).status, 0);
  QuorRun text = h.run({"doctor", "x"});
  EXPECT_EQ(text.out, "错误：doctor 多了参数：x\n怎么办：路径里有空格要加引号；用法见 quor help doctor\n");
}

// `quor build` finds TeX Live's fonts by family name as the service does: its compile builds the
// font name map of a new data folder, says so in one line on standard error, and XeLaTeX embeds
// Alegreya, which TeX Live ships without a .fontspec file.
// A document whose engine runs until it is killed: the file "spin.tex", so that its log
// (spin_log_written) is told apart from those of other builds.
constexpr const char* kSpinning =
    "\\documentclass{article}\\begin{document}\n\\def\\spin{\\spin}\\spin\n\\end{document}\n";

// Whether a build's `engine` has begun the spinning document: its log is in the output folder.
bool spin_log_written(const CliHome& h, const std::string& engine) {
  std::error_code ec;
  for (fs::directory_iterator it(h.data / "cli", ec), end; !ec && it != end; it.increment(ec)) {
    if (fs::exists(it->path() / engine / "spin.log", ec)) return true;
  }
  return false;
}

// The children of process `parent` (each leads the process group of one run).
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes come and go while they are listed: a vanished one reads as nothing.
    std::string stat = quor::read_file_bytes(it->path() / "stat", 4096).value_or("");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) == 1 && ppid == parent) {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

// The state letter of process `pid` in /proc ('T' stopped), 0 when it cannot be read.
char process_state(pid_t pid) {
  const std::string stat =
      quor::read_file_bytes("/proc/" + std::to_string(pid) + "/stat", 4096).value_or("");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The names in `folder` (none when it is not there).
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

TEST(Cli, XelatexFindsATexLiveFontByItsFamilyName) {
  if (std::optional<std::string> lacking = alegreya_test_unavailable()) GTEST_SKIP() << *lacking;
  CliHome h;
  fs::path p = h.project("alegreya", {{"main.tex", kAlegreyaDocument}});
  QuorRun r = h.run({"build", p.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(count_occurrences(r.err, "  字体映射: "), 1u) << r.err;
  EXPECT_TRUE(fs::exists(h.data / "fontspec/tex/latex/quor-fontspec/Alegreya.fontspec"));
  const std::string fonts = pdf_fonts(p / "main.pdf");
  EXPECT_TRUE(embeds_alegreya(fonts)) << fonts;
}

double seconds_since(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// While another process holds the font name map's lock, a build that needs no map never waits
// for it, and one that does waits a short while only, outside its time limit: a pdfLaTeX build
// and a XeLaTeX build with a whole map in place succeed as they would without the lock, and a
// XeLaTeX build in a data folder with no map yet goes on after the short wait, which its report
// names (in text and JSON) and does not count as the compile's time. Never a time-out.
TEST(Cli, AHeldFontMapLockHoldsUpOnlyABuildWithoutAMapAndBriefly) {
  CliHome h;
  const fs::path plain = h.project(
      "plain",
      {{"main.tex", "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n"}});
  const fs::path fandol = h.project(
      "fandol", {{"main.tex", "% !TEX program = xelatex\n\\documentclass{article}\n"
                              "\\usepackage{fontspec}\n\\setmainfont{FandolSong}\n"
                              "\\begin{document}\nText.\n\\end{document}\n"}});
  const std::string lock = (h.data / "locks/fontspec").string();
  const double wait = std::chrono::duration<double>(quor::kCompileWait).count();
  {
    TakenMapLock held(h.data);
    ASSERT_TRUE(held.fd);
    auto began = std::chrono::steady_clock::now();
    QuorRun r = h.run({"build", plain.string(), "--engine", "pdflatex", "--timeout", "120", "--json"});
    EXPECT_LT(seconds_since(began), 120);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.line()["warnings"], json::array());
    EXPECT_EQ(r.err.find("字体映射"), std::string::npos) << r.err;

    // A limit shorter than the wait: the wait is not the compile's time. On a machine too busy
    // for the compile (its own map, then XeLaTeX) to end within the limit, the build runs out of
    // it, but only after the wait and a whole limit of its own.
    const double limit = 9;
    began = std::chrono::steady_clock::now();
    r = h.run({"build", plain.string(), "--engine", "xelatex", "--timeout", "9", "--json"});
    const double took = seconds_since(began);
    json out = r.line();
    EXPECT_GE(took, wait - 0.5);
    ASSERT_EQ(out["warnings"].size(), 1u) << out.dump();
    EXPECT_NE(out["warnings"][0].get<std::string>().find("锁 " + lock), std::string::npos)
        << out.dump();
    if (r.status == 0) {
      // The compile's own time leaves the wait out.
      EXPECT_LT(out["ms"].get<double>(), (took - (wait - 0.5)) * 1000) << out.dump();
    } else {
      EXPECT_EQ(out["error"], "编译超过 9 秒被终止") << out.dump();
      EXPECT_GE(took, wait - 0.5 + limit) << out.dump();
    }

    r = h.run({"build", plain.string(), "--engine", "xelatex", "--timeout", "120"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("锁 " + lock), std::string::npos) << r.out << r.err;

    // Interrupted (Ctrl-C) while it compiles with a map of its own (the holder was waited for
    // before, so at once): that map goes with the build, and nothing of it stays in "work".
    const fs::path spinning = h.project("spinning", {{"spin.tex", kSpinning}});
    QuorChild child =
        h.start({"build", spinning.string(), "--engine", "xelatex", "--timeout", "600"});
    ASSERT_TRUE(eventually([&] { return spin_log_written(h, "xelatex"); })) << read_text(child.err);
    std::vector<std::string> own_maps;
    for (const std::string& name : names_in(h.data / "work")) {
      if (fs::is_directory(h.data / "work" / name / "fontspec/tex/latex/quor-fontspec")) {
        own_maps.push_back(name);
      }
    }
    EXPECT_EQ(own_maps.size(), 1u) << read_text(child.err);
    kill(child.pid, SIGINT);
    r = h.wait(child);
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(names_in(h.data / "work"), std::vector<std::string>());
  }
  // Built once the lock is let go; then taken as it stands while the lock is held again.
  QuorRun r = h.run({"build", fandol.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  TakenMapLock held(h.data);
  ASSERT_TRUE(held.fd);
  auto began = std::chrono::steady_clock::now();
  r = h.run({"build", fandol.string(), "--timeout", "120", "--json"});
  EXPECT_LT(seconds_since(began), 120);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.line()["warnings"], json::array());
}

TEST(Cli, ThesisWithIncludedChaptersBuildsBesideItsEntry) {
  CliHome h;
  fs::path thesis = h.project("my thesis", {{"main.tex", kThesisMain},
                                            {"chapters/intro.tex", kIntro},
                                            {"chapters/method.tex", kMethod}});
  QuorRun r = h.run({"build", "my thesis", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  json out = r.line();
  std::vector<std::string> keys;
  for (auto it = out.begin(); it != out.end(); ++it) keys.push_back(it.key());
  // nlohmann's json sorts keys; the order is checked on the raw line instead.
  EXPECT_LT(r.out.find("\"ok\""), r.out.find("\"entry\""));
  EXPECT_LT(r.out.find("\"entry\""), r.out.find("\"engine\""));
  EXPECT_LT(r.out.find("\"ms\""), r.out.find("\"pages\""));
  EXPECT_LT(r.out.find("\"warnings\""), r.out.find("\"next\""));
  EXPECT_EQ(out["entry"], "main.tex");
  EXPECT_EQ(out["engine"], "pdflatex");
  EXPECT_EQ(out["pdf"], (thesis / "main.pdf").string());
  EXPECT_TRUE(fs::is_regular_file(thesis / "main.pdf"));
  std::string log = read_text(out["log"].get<std::string>());
  EXPECT_EQ(std::to_string(out["pages"].get<uint64_t>()), logged_pages(log));
  EXPECT_EQ(out["undefinedRefs"], json::array());
  EXPECT_EQ(out["next"], json::array());

  // Text form, a second build of the same folder reuses its work folder.
  QuorRun text = h.run({"build"}, thesis);
  ASSERT_EQ(text.status, 0) << text.out << text.err;
  EXPECT_EQ(text.out.rfind("成功：main.tex → " + (thesis / "main.pdf").string() + "（pdflatex，" +
                               logged_pages(log) + " 页，",
                           0),
            0u)
      << text.out;
  EXPECT_NE(text.err.find("== 编译 main.tex（pdflatex）\n   第 1 遍\n"), std::string::npos) << text.err;
  size_t work_folders = 0;
  for (const auto& entry : fs::directory_iterator(h.data / "cli")) work_folders += entry.is_directory();
  EXPECT_EQ(work_folders, 1u);

  // An entry in a sub-folder puts its PDF directly in the project folder.
  write_text(thesis / "chapters" / "solo.tex",
             "\\documentclass{article}\\begin{document}Solo.\\end{document}\n");
  QuorRun solo = h.run({"build", "my thesis/chapters/solo.tex", "--json"});
  ASSERT_EQ(solo.status, 0) << solo.out;
  EXPECT_EQ(solo.line()["entry"], "solo.tex");
  QuorRun nested = h.run({"build", "my thesis", "--entry", "chapters/solo.tex", "--json"});
  ASSERT_EQ(nested.status, 0) << nested.out;
  EXPECT_EQ(nested.line()["pdf"], (thesis / "solo.pdf").string());
}

TEST(Cli, CjkXelatexAndLualatexDocuments) {
  CliHome h;
  h.env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  fs::path cjk = h.project("cjk", {{"main.tex",
                                     "\\documentclass{ctexart}\n\\begin{document}\n"
                                     "中文论文，第一段。\n\\end{document}\n"}});
  // CJK fonts on a busy machine: a limit far above the default.
  QuorRun a = h.run({"build", cjk.string(), "--json", "--timeout", "900"});
  ASSERT_EQ(a.status, 0) << a.out << a.err;
  EXPECT_EQ(a.line()["engine"], "xelatex");
  EXPECT_EQ(a.line()["pages"], 1);
  fs::path lua = h.project("lua", {{"paper.tex",
                                     "% !TEX program = lualatex\n\\documentclass{article}\n"
                                     "\\usepackage{fontspec}\n\\begin{document}\nLua: "
                                     "\\directlua{tex.print(6*7)}\n\\end{document}\n"}});
  QuorRun b = h.run({"build", lua.string(), "--json", "--timeout", "900"});
  ASSERT_EQ(b.status, 0) << b.out << b.err;
  EXPECT_EQ(b.line()["engine"], "lualatex");
  EXPECT_TRUE(fs::is_regular_file(lua / "paper.pdf"));
  QuorRun inspect = h.run({"inspect", lua.string(), "--json"});
  ASSERT_EQ(inspect.status, 0);
  EXPECT_EQ(inspect.line()["why"], "paper.tex 里写了 % !TEX program");
  EXPECT_EQ(inspect.line()["texFiles"], json::array({"paper.tex"}));
}

TEST(Cli, FailingDocumentNamesTexsOwnFileAndLine) {
  CliHome h;
  fs::path p = h.project("bad", {{"main.tex", kFailing}});
  QuorRun r = h.run({"build", "bad", "--json"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  json out = r.line();
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["errorFile"], "main.tex");
  EXPECT_EQ(out["errorLine"], 4);
  ASSERT_FALSE(out["errors"].empty());
  EXPECT_EQ(out["errors"][0].get<std::string>().rfind("main.tex:4: Undefined control sequence", 0), 0u)
      << out["errors"];
  EXPECT_EQ(out["error"].get<std::string>().rfind("源码有错：main.tex:4:", 0), 0u);
  ASSERT_TRUE(out["diagnosis"].is_string());
  std::string diagnosis = read_text(out["diagnosis"].get<std::string>());
  EXPECT_EQ(diagnosis.rfind("Engine: pdflatex\n", 0), 0u);
  EXPECT_NE(diagnosis.find("\\undefinedthing"), std::string::npos);
  EXPECT_EQ(out["next"], json::array({"quor build " + p.string()}));
  EXPECT_EQ(out["pdf"], nullptr);
  EXPECT_FALSE(fs::exists(p / "main.pdf"));
  // The engine output folder is gone after a failure; the log stays.
  fs::path log = out["log"].get<std::string>();
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(log.parent_path() / "pdflatex"));

  QuorRun text = h.run({"build", "bad"});
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("失败：源码有错：main.tex:4:"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("下一步：\n  quor build " + p.string() + "\n"), std::string::npos);
}

// XeLaTeX asked for a font of TeX Live by its file name without the extension finds nothing, and
// the answer names the file TeX Live has and both ways to load it, each of which then builds.
TEST(Cli, AFontOfTexLiveAskedForByItsFileStemIsNamedWithItsFileAndHowToLoadIt) {
  struct Font {
    std::string stem;
    std::string family;  // as the file's own name table gives it
  };
  const Font fonts[] = {{"texgyrepagella-regular", "TeX Gyre Pagella"},
                        {"texgyretermes-regular", "TeX Gyre Termes"}};
  const Font* font = nullptr;
  {
    TempDir empty("quor-font-probe-");
    for (const Font& candidate : fonts) {
      std::optional<std::string> found =
          program_output(empty.path, {"kpsewhich", candidate.stem + ".otf"});
      if (found && found->starts_with("/")) {
        font = &candidate;
        break;
      }
    }
  }
  if (!font) GTEST_SKIP() << "kpsewhich finds neither TeX Gyre Pagella's nor Termes's .otf file";
  CliHome h;
  const std::string file = font->stem + ".otf";
  auto document = [](const std::string& name) {
    return "% !TEX program = xelatex\n\\documentclass{article}\n\\usepackage{fontspec}\n"
           "\\setmainfont{" + name + "}\n\\begin{document}\nText.\n\\end{document}\n";
  };
  fs::path p = h.project("stem", {{"main.tex", document(font->stem)}});
  const std::string missing = "字体 " + font->stem + "：TeX Live 里有它的文件 " + file +
                              "，按这个名字加载不了；按文件名加载要带扩展名（\\setmainfont{" +
                              file + "}），或按字体名加载（\\setmainfont{" + font->family + "}）";
  const std::string hint =
      "在源码里把字体 " + font->stem + " 写成 " + file + " 或 " + font->family + "，再重编";

  QuorRun text = h.run({"build", p.string()});
  ASSERT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_EQ(text.out.rfind("失败：缺 " + missing + "\n怎么办：" + hint + "\n", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("缺：\n  " + missing + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("下一步：\n  quor build " + p.string() + "\n"), std::string::npos)
      << text.out;
  EXPECT_EQ(text.out.find("TeX Live 和系统里都没有"), std::string::npos) << text.out;

  QuorRun run = h.run({"build", p.string(), "--json"});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  json out = run.line();
  EXPECT_EQ(out["error"], "缺 " + missing);
  EXPECT_EQ(out["hint"], hint);
  EXPECT_EQ(out["missing"], json::array({missing}));
  EXPECT_EQ(out["next"], json::array({"quor build " + p.string()}));

  // What the answer says to write builds.
  for (const std::string& name : {file, font->family}) {
    write_text(p / "main.tex", document(name));
    QuorRun fixed = h.run({"build", p.string(), "--json"});
    EXPECT_EQ(fixed.status, 0) << name << fixed.out << fixed.err;
  }
}

// Run folders that `quor` commands killed early left in the temporary folder (each with Quor's
// mark, which no one holds) go with the next command that makes one; a running process's,
// another user's, a link, other names and the user's own folder named like one but without the
// mark stay.
TEST(Cli, RunFoldersThatEndedCommandsLeftInTheTemporaryFolderGo) {
  CliHome h;
  const fs::path tmp = h.dir.path / "tmp";
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string gone = std::to_string(ended);
  const fs::path left = tmp / ("quor-work-" + gone + "-aB3dEf");
  write_text(left / "sub" / "main.aux", "left");
  fs::create_directory_symlink(h.work, left / "sub" / "work");
  write_text(left / ".quor-run", "");
  fs::permissions(left / ".quor-run", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path notes = tmp / ("quor-work-" + gone + "-notes") / "thesis-notes.txt";
  write_text(notes, "notes");
  const std::vector<fs::path> kept = {tmp / ("quor-work-" + std::to_string(getpid()) + "-aB3dEf"),
                                      tmp / ("quor-tlmgr-" + gone + "-aB3dEf"),
                                      tmp / ("quor-work-" + gone)};
  for (const fs::path& folder : kept) fs::create_directories(folder);
  const fs::path linked = tmp / ("quor-work-" + gone + "-linked");
  fs::create_directory_symlink(h.work, linked);
  std::optional<fs::path> others;  // another user's, where this test may make one
  if (geteuid() == 0) {
    others = tmp / ("quor-work-" + gone + "-others");
    fs::create_directories(*others);
    ASSERT_EQ(chown(others->c_str(), 65534, 65534), 0);
  }
  fs::path p = h.project(
      "small", {{"main.tex", "\\documentclass{article}\\begin{document}x\\end{document}\n"}});

  QuorRun r = h.run({"build", p.string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(fs::exists(left));
  for (const fs::path& folder : kept) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_TRUE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::is_regular_file(p / "main.tex"));
  EXPECT_EQ(read_text(notes), "notes");
  if (!others) GTEST_SKIP() << "another user's folder needs root to be made (chown)";
  EXPECT_TRUE(fs::is_directory(*others));
}

// Builds `project` as text and as JSON: each fails with exit 1, naming the program that could
// not be started and `reason`, never as a log without a recognised error line; the saved log
// keeps the compile's own line for it.
void expect_start_failure_named(CliHome& h, const fs::path& project,
                                const std::vector<std::string>& options, const std::string& program,
                                const std::string& reason) {
  const std::string named = "无法启动 " + program + "：";
  std::vector<std::string> args = {"build", project.string()};
  args.insert(args.end(), options.begin(), options.end());
  QuorRun text = h.run(args);
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_EQ(text.out.rfind("失败：" + named, 0), 0u) << text.out;
  EXPECT_NE(text.out.find(reason), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("日志里没有认得的错误行"), std::string::npos) << text.out;

  args.push_back("--json");
  QuorRun run = h.run(args);
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  json out = run.line();
  EXPECT_EQ(out["ok"], false);
  const std::string error = out["error"].get<std::string>();
  EXPECT_EQ(error.rfind(named, 0), 0u) << error;
  EXPECT_NE(error.find(reason), std::string::npos) << error;
  EXPECT_EQ(out["startFailure"], error);
  const std::string log = out["log"].get<std::string>();
  EXPECT_NE(out["hint"].get<std::string>().find(log), std::string::npos) << out["hint"];
  EXPECT_EQ(out["next"], json::array());
  EXPECT_NE(read_text(log).find("无法启动 " + program + ": " + reason), std::string::npos)
      << read_text(log);
}

TEST(Cli, AnEngineWhoseWallCannotBePutUpIsNamedWithTheReason) {
  if (quor::landlock_abi() <= 0) GTEST_SKIP() << "the kernel has no Landlock";
  CliHome h;
  // Every landlock_restrict_self of quor's children answers EPERM.
  h.env["LD_PRELOAD"] = QUOR_TEST_KERNEL_WITHOUT_LIB;
  h.env["QUOR_TEST_REFUSE"] = "landlock";
  fs::path p = h.project(
      "walled", {{"main.tex", "\\documentclass{article}\\begin{document}x\\end{document}\n"}});
  expect_start_failure_named(h, p, {}, "pdflatex", "Operation not permitted");
  EXPECT_FALSE(fs::exists(p / "main.pdf"));
}

TEST(Cli, AConverterMissingFromTheTexOnThePathIsNamed) {
  for (const char* program : {"xelatex", "pdflatex", "kpsewhich"}) {
    if (!fs::exists(fs::path("/usr/bin") / program)) {
      GTEST_SKIP() << "Debian's TeX Live has no /usr/bin/" << program << " here";
    }
  }
  CliHome h;
  // A copy of quor with no built-in TeX beside it, and Debian's TeX on its PATH without
  // xdvipdfmx: xelatex writes its XDV, and the converter is not there.
  fs::create_directories(h.dir.path / "bare");
  fs::copy_file(QUOR_BIN, h.dir.path / "bare" / "quor");
  h.program = h.dir.path / "bare" / "quor";
  for (const char* program : {"xelatex", "pdflatex", "kpsewhich"}) {
    fs::create_symlink(fs::path("/usr/bin") / program, h.bin / program);
  }
  fs::path p = h.project(
      "unconverted", {{"main.tex", "\\documentclass{article}\\begin{document}x\\end{document}\n"}});
  expect_start_failure_named(h, p, {"--engine", "xelatex"}, "xdvipdfmx", "No such file or directory");
  EXPECT_FALSE(fs::exists(p / "main.pdf"));
}

// A build folder that TeX cannot write into (here a file stands in its place) stops the engine
// before TeX says anything; the answer names the file and the system's reason, as the log does.
TEST(Cli, AnUnusableBuildFolderIsNamedWithTheFileAndTheReason) {
  CliHome h;
  fs::path p = h.project(
      "blocked", {{"main.tex", "\\documentclass{article}\\begin{document}x\\end{document}\n"}});
  QuorRun first = h.run({"build", p.string(), "--engine", "pdflatex"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  std::vector<fs::path> folders;
  for (const fs::directory_entry& entry : fs::directory_iterator(h.data / "cli")) {
    if (fs::is_directory(entry.path() / "pdflatex")) folders.push_back(entry.path() / "pdflatex");
  }
  ASSERT_EQ(folders.size(), 1u);
  const fs::path folder = folders.front();
  auto block = [&] {
    fs::remove_all(folder);
    write_text(folder, "");
  };
  const std::string named = "pdflatex 打不开 " + folder.string() + "/";

  block();
  QuorRun text = h.run({"build", p.string(), "--engine", "pdflatex"});
  EXPECT_EQ(text.status, 1) << text.out << text.err;
  EXPECT_EQ(text.out.rfind("失败：" + named, 0), 0u) << text.out;
  EXPECT_NE(text.out.find("：Not a directory\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("日志里没有认得的错误行"), std::string::npos) << text.out;

  block();
  QuorRun run = h.run({"build", p.string(), "--engine", "pdflatex", "--json"});
  ASSERT_EQ(run.status, 1) << run.out << run.err;
  json out = run.line();
  const std::string error = out["error"].get<std::string>();
  EXPECT_EQ(error.rfind(named, 0), 0u) << error;
  EXPECT_TRUE(error.ends_with("：Not a directory")) << error;
  EXPECT_NE(out["hint"].get<std::string>().find(out["log"].get<std::string>()), std::string::npos)
      << out["hint"];
}

// The output folder of the one work folder below `cli` (`<data>/cli`) for `engine`, whether it is
// there or not; empty when there is not exactly one work folder.
fs::path single_output_folder(const fs::path& cli, const std::string& engine) {
  std::vector<fs::path> work;
  for (const fs::directory_entry& entry : fs::directory_iterator(cli)) {
    if (entry.is_directory() && !entry.path().filename().string().starts_with(".")) {
      work.push_back(entry.path());
    }
  }
  return work.size() == 1 ? work.front() / engine : fs::path();
}

// The folder that the cause of a failed build names as on a full disk ("磁盘满了，写不进 <folder>（No
// space left on device）"); empty for any other cause.
std::string full_disk_folder(const std::string& cause) {
  const std::string head = "磁盘满了，写不进 ";
  const std::string tail = "（No space left on device）";
  if (!cause.starts_with(head) || !cause.ends_with(tail)) return {};
  return cause.substr(head.size(), cause.size() - head.size() - tail.size());
}

// The folder that the cause of a failed build names as on a full disk (full_disk_folder), or as
// one where a write was refused that the disk, with room again by then, cannot confirm ("写不进
// <folder>：程序说写入失败，没说原因；…"); empty for any other cause.
std::string refused_write_folder(const std::string& cause) {
  if (std::string folder = full_disk_folder(cause); !folder.empty()) return folder;
  const std::string head = "写不进 ";
  const std::string tail = "：程序说写入失败，没说原因；磁盘现在还有空间，确认不了是不是满了";
  if (!cause.starts_with(head) || !cause.ends_with(tail)) return {};
  return cause.substr(head.size(), cause.size() - head.size() - tail.size());
}

// A document of four pages in several fonts, with no package beyond LaTeX's own.
std::string four_page_document() {
  std::string text = "\\documentclass{article}\n\\begin{document}\n";
  for (int page = 0; page < 4; ++page) {
    text += "Roman \\textbf{bold} \\textit{italic} \\textsf{sans} \\texttt{mono} "
            "$x^2 + \\int_0^1 \\sqrt{y}\\,dy$.\n\n";
    for (int n = 0; n < 12; ++n) {
      text += "Plain words that fill the lines of a page one after another, so that each page "
              "holds a good deal of text for the engine to write out as it ships the page.\n\n";
    }
    text += "\\newpage\n";
  }
  return text + "\\end{document}\n";
}

// Removes everything in `folder`.
void empty_out(const fs::path& folder) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    fs::remove_all(entry.path());
  }
}

// A build whose work folder lies on a full file system fails with that cause: the folder and the
// system's text, with the advice to make room there, in the text and in `--json`, whatever the
// engine and whatever it said (pdfTeX an I/O error of no line, LuaTeX one at a line of the
// source, XeTeX the file it could not write), and where Quor itself could not make the output
// folder (TeX would only have said that it is not there).
TEST(Cli, AFullDiskIsNamedWithItsFolderWhateverTheEngine) {
  CliHome h;
  h.env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  fs::path p = h.project("full", {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                               "Some text.\n\\end{document}\n"}});
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  struct Case {
    std::string engine;
    // No inode left for the output folder, after a first build; else no block left before any.
    bool inodes;
  } cases[] = {{"pdflatex", false}, {"xelatex", false}, {"lualatex", false}, {"pdflatex", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine + (c.inodes ? ", no inode left" : ", no block left"));
    TestMount disk = TestMount::tmpfs(cli, 16 << 20, c.inodes ? 2000 : 0);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    if (c.inodes) {
      QuorRun first = h.run({"build", p.string(), "--engine", c.engine});
      ASSERT_EQ(first.status, 0) << first.out << first.err;
    }
    for (bool json_out : {false, true}) {
      if (c.inodes) fs::remove_all(single_output_folder(cli, c.engine));
      ASSERT_TRUE(fill_file_system(cli, c.inodes));
      std::vector<std::string> args = {"build", p.string(), "--engine", c.engine};
      if (json_out) args.push_back("--json");
      QuorRun run = h.run(args);
      ASSERT_EQ(run.status, 1) << run.out << run.err;
      ASSERT_FALSE(single_output_folder(cli, c.engine).empty());
      // Which folder could not be written depends on where the disk filled: an inode or a block
      // that something frees meanwhile lets the build go further. Any is one on the full disk.
      if (json_out) {
        json line = run.line();
        const std::string folder = full_disk_folder(line["error"].get<std::string>());
        EXPECT_TRUE(folder == cli.string() || folder.starts_with(cli.string() + "/"))
            << line["error"];
        EXPECT_TRUE(line["hint"].get<std::string>().starts_with(
            "在 " + folder + " 所在的磁盘上腾出空间，再重编"))
            << line["hint"];
        EXPECT_EQ(line["next"], json::array({"quor build " + p.string()})) << line["next"];
      } else {
        ASSERT_TRUE(run.out.starts_with("失败：")) << run.out;
        const std::string cause = run.out.substr(run.out.find("：") + 3,
                                                 run.out.find('\n') - run.out.find("：") - 3);
        const std::string folder = full_disk_folder(cause);
        EXPECT_TRUE(folder == cli.string() || folder.starts_with(cli.string() + "/")) << run.out;
        EXPECT_TRUE(run.out.starts_with("失败：" + cause + "\n怎么办：在 " + folder +
                                        " 所在的磁盘上腾出空间，再重编"))
            << run.out;
        EXPECT_EQ(run.out.find("改好源码"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("日志里没有认得的错误行"), std::string::npos) << run.out;
      }
    }
  }
}

// XeLaTeX's converter that runs out of room leaves a PDF cut short (here empty, or without its
// end) and ends as if it had written it all: that is no success, and the full disk is the cause.
// The room left is what the XeTeX pass needs again (its recorder and SyncTeX files are made
// anew beside the old ones) and less than the PDF.
TEST(Cli, AConverterThatRanOutOfRoomIsNoSuccess) {
  CliHome h;
  fs::path p = h.project("cut", {{"main.tex",
                                  "\\documentclass{article}\n\\begin{document}\n"
                                  "Roman \\textbf{bold} \\textit{italic} \\textsl{slanted} "
                                  "\\textsf{sans \\textbf{bold}} \\texttt{mono} \\textsc{Caps}\n"
                                  "$x^2 + \\int_0^1 \\sqrt{y}\\,dy = \\sum_n \\frac{a_n}{b_n}$\n"
                                  "{\\Large Large \\huge huge \\tiny tiny}\n\\end{document}\n"}});
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  TestMount disk = TestMount::tmpfs(cli, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  auto page_up = [](uintmax_t bytes) { return (bytes + 4095) / 4096 * 4096; };
  for (bool json_out : {false, true}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(cli)) {
      if (entry.path().filename().string().starts_with(".fill-")) fs::remove(entry.path());
    }
    QuorRun first = h.run({"build", p.string(), "--engine", "xelatex"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path out = single_output_folder(cli, "xelatex");
    const uintmax_t pdf = fs::file_size(out / "main.pdf");
    // The new recorder and SyncTeX files, the compile's own state file and what its logs grow by.
    const uintmax_t leave = page_up(fs::file_size(out / "main.fls")) +
                            page_up(fs::file_size(out / "main.synctex")) + 3 * 4096;
    ASSERT_GT(pdf, leave + 4096) << "the PDF must not fit in the room left";
    fs::remove(out / "main.pdf");
    ASSERT_TRUE(fill_file_system(cli, false, leave));

    std::vector<std::string> args = {"build", p.string(), "--engine", "xelatex"};
    if (json_out) args.push_back("--json");
    QuorRun run = h.run(args);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(read_text(out.parent_path() / "main.log").find("编译结束，但 PDF 没有写完整。"),
              std::string::npos)
        << "the converter, not XeTeX, ran out of room";
    const std::string cause = "磁盘满了，写不进 " + out.string() + "（No space left on device）";
    if (json_out) {
      json line = run.line();
      EXPECT_EQ(line["error"], cause);
      EXPECT_EQ(line["pdf"], nullptr);
    } else {
      EXPECT_TRUE(run.out.starts_with("失败：" + cause + "\n")) << run.out;
    }
  }
}

// A disk that fills while the engine writes its PDF (pdfLaTeX) or XDV file (XeLaTeX) is the
// named cause, also where the engine removed what it wrote and so left room behind it: the room
// left is what the pass needs again for its recorder and SyncTeX files (made anew beside the old
// ones) and its logs, far less than the output.
TEST(Cli, ADiskThatFillsWhileTheOutputIsWrittenIsNamed) {
  CliHome h;
  // pdfTeX's PDF is mostly its fonts, XeTeX's XDV mostly its text: each outgrows its SyncTeX file.
  const std::string fonts =
      "Roman \\textbf{bold} \\textit{italic} \\textsl{slanted} \\textsf{sans} \\texttt{mono} "
      "\\textsc{Caps} $x^2 + \\int_0^1 \\sqrt{y}\\,dy = \\sum_n \\frac{a_n}{b_n}$ {\\Large Large "
      "\\huge huge \\tiny tiny}.\n\n";
  std::string words;
  for (int n = 0; n < 3; ++n) {
    words += "Plain words that fill the lines of a page one after another without any change of "
             "font and without any formula, so that the engine writes them out as they stand. ";
  }
  auto document = [&](int paragraphs) {
    std::string text = "\\documentclass{article}\n\\begin{document}\n" + fonts;
    for (int n = 0; n < paragraphs; ++n) text += words + "\n\n";
    return text + "\\end{document}\n";
  };
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  TestMount disk = TestMount::tmpfs(cli, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  auto page_up = [](uintmax_t bytes) { return (bytes + 4095) / 4096 * 4096; };
  for (const std::string& engine : {std::string("pdflatex"), std::string("xelatex")}) {
    SCOPED_TRACE(engine);
    fs::path p = h.project("fills-" + engine, {{"main.tex", document(engine == "xelatex" ? 60 : 2)}});
    for (const fs::directory_entry& entry : fs::directory_iterator(cli)) {
      if (entry.path().filename().string().starts_with(".fill-")) fs::remove(entry.path());
    }
    QuorRun first = h.run({"build", p.string(), "--engine", engine, "--json"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path out = fs::path(first.line()["log"].get<std::string>()).parent_path() / engine;
    const fs::path output = out / (engine == "xelatex" ? "main.xdv" : "main.pdf");
    ASSERT_TRUE(fs::exists(output)) << output;
    const uintmax_t leave = page_up(fs::file_size(out / "main.fls")) +
                            page_up(fs::file_size(out / "main.synctex")) +
                            page_up(fs::file_size(out / "main.log")) + 3 * 4096 +
                            // pdfTeX writes its PDF in large pieces and fails on one of them
                            // ("fwrite() failed", no reason given), as with a disk that filled
                            // while it wrote.
                            (engine == "pdflatex" ? 48 * 1024 : 0);
    ASSERT_GT(fs::file_size(output), leave + 16384) << "the output must not fit in the room left";
    fs::remove(output);
    ASSERT_TRUE(fill_file_system(cli, false, leave));

    QuorRun run = h.run({"build", p.string(), "--engine", engine, "--json"});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(read_text(out.parent_path() / "main.log").find("编译结束，但 PDF 没有写完整。"),
              std::string::npos)
        << "the engine, not the converter, ran out of room";
    json line = run.line();
    EXPECT_EQ(line["error"], "磁盘满了，写不进 " + out.string() + "（No space left on device）")
        << read_text(out.parent_path() / "main.log");
    EXPECT_TRUE(line["hint"].get<std::string>().starts_with("在 " + out.string() +
                                                            " 所在的磁盘上腾出空间，再重编"))
        << line["hint"];
  }
}

// A project built once with room, its work folder's disk then filled by root, and built again:
// the full disk is named, whatever the engine said as it ran out of room (LuaTeX its I/O error at
// a line of the source, XeLaTeX's converter nothing, leaving its PDF cut short), also where the
// disk's figures show free blocks that it gives no writer: an ext4, which keeps blocks back even
// from root (the first build's largest files removed, so that the rebuild cannot write its output
// into what it frees), and an overlay whose upper folder lies on such an ext4, as a container's
// home is, rebuilt with an image of 2 MiB where the first build had one of 1 MiB, so that the PDF
// needs 1 MiB more than the first one freed, less than the figures show free to root (XeTeX's own
// output stays small: the converter runs out, and says nothing).
TEST(Cli, ARebuildOnAFilledExt4NamesTheDisk) {
  CliHome h;
  h.env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  for (const bool overlay : {false, true}) {
    TestMount disk = overlay ? TestMount::overlay(cli, 64 << 20) : TestMount::ext4(cli, 64 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no ext4 of the test's own: " << disk.why();
    for (const std::string engine : {"lualatex", "pdflatex", "xelatex"}) {
      SCOPED_TRACE(engine + (overlay ? " on an overlay" : " on an ext4"));
      fs::path p = h.project(
          engine + (overlay ? "-overlay" : ""),
          {{"main.tex", overlay ? "\\documentclass{article}\n\\usepackage{graphicx}\n\\input{image}\n"
                                  "\\begin{document}\nSome text.\n"
                                  "\\includegraphics[width=1cm]{\\image}\n\\end{document}\n"
                                : four_page_document()},
           {"image.tex", "\\def\\image{small.jpg}\n"}});
      write_copied_jpeg(p / "small.jpg", 1 << 20);
      write_copied_jpeg(p / "large.jpg", 2 << 20);
      QuorRun first = h.run({"build", p.string(), "--engine", engine});
      ASSERT_EQ(first.status, 0) << first.out << first.err;
      const fs::path out = single_output_folder(cli, engine);
      if (overlay) {
        write_text(p / "image.tex", "\\def\\image{large.jpg}\n");
      } else {
        for (const char* name : {"main.pdf", "main.synctex", "main.xdv"}) fs::remove(out / name);
      }
      ASSERT_TRUE(fill_file_system(cli));
      QuorRun run = h.run({"build", p.string(), "--engine", engine, "--json"});
      ASSERT_EQ(run.status, 1) << run.out << run.err;
      json line = run.line();
      const std::string folder = full_disk_folder(line["error"].get<std::string>());
      EXPECT_TRUE(folder.starts_with(cli.string() + "/")) << line["error"];
      EXPECT_TRUE(line["hint"].get<std::string>().starts_with(
          "在 " + folder + " 所在的磁盘上腾出空间，再重编"))
          << line["hint"];
      empty_out(cli);
    }
  }
}

// four_page_document with an index of 400 entries and a glossary of 120, for makeindex to make
// both.
std::string indexed_document() {
  std::string text = four_page_document();
  text.insert(text.find("\\begin{document}"),
              "\\usepackage{makeidx}\n\\usepackage{glossaries}\n\\makeindex\n\\makeglossaries\n"
              "\\count255=0 \\loop\\ifnum\\count255<120 \\advance\\count255 by 1 "
              "\\edef\\n{term\\the\\count255}\\expandafter\\newglossaryentry\\expandafter{\\n}"
              "{name={\\n},description={the description of \\n}}\\repeat\n");
  text.insert(text.rfind("\\end{document}"),
              "\\count255=0 \\loop\\ifnum\\count255<400 \\advance\\count255 by 1 "
              "\\index{entry\\the\\count255}\\repeat\n"
              "\\glsaddall\n\\printglossaries\n\\printindex\n");
  return text;
}

// A fresh build of four pages with an index and a glossary, with little room left on its disk (a
// tmpfs), from 8 KiB to 1 MiB, under each engine: it fails where its programs run out of room, at
// whatever write that is (an engine's pass, makeindex, the converter), and then names the disk;
// where it succeeds, its PDF is whole. The room left is chosen where the builds run out in
// different places: at once, in the first pass, in the tools or a later pass (LuaLaTeX's second
// pass there loses part of its glossary file without a word, and its third fails on what
// makeindex made of it; its SyncTeX file given up tells, though the disk, with the room of the
// file's lost part back, may no longer confirm want of room), and where every engine has room.
TEST(Cli, AFreshBuildWithLittleRoomLeftNamesTheDiskOrMakesAWholePdf) {
  CliHome h;
  h.env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  fs::path p = h.project("sweep", {{"main.tex", indexed_document()}});
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  TestMount disk = TestMount::tmpfs(cli, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  for (const std::string engine : {"pdflatex", "xelatex", "lualatex"}) {
    for (const uint64_t kib : {8, 160, 288, 1024}) {
      SCOPED_TRACE(engine + " with " + std::to_string(kib) + " KiB left");
      for (const fs::directory_entry& entry : fs::directory_iterator(cli)) {
        fs::remove_all(entry.path());
      }
      fs::remove(p / "main.pdf");
      ASSERT_TRUE(fill_file_system(cli, false, kib * 1024));
      QuorRun run = h.run({"build", p.string(), "--engine", engine, "--json"});
      json line = run.line();
      // With 1 MiB left every engine has room.
      if (kib == 1024) {
        EXPECT_EQ(run.status, 0) << line.dump();
      }
      if (run.status == 0) {
        ASSERT_TRUE(line["pdf"].is_string()) << line.dump();
        EXPECT_TRUE(quor::whole_pdf(line["pdf"].get<std::string>())) << line.dump();
        continue;
      }
      ASSERT_EQ(run.status, 1) << run.out << run.err;
      const std::string folder = refused_write_folder(line["error"].get<std::string>());
      EXPECT_TRUE(folder == cli.string() || folder.starts_with(cli.string() + "/"))
          << line["error"] << "\n" << read_text(line["log"].get<std::string>());
    }
  }
}

// A tool that runs out of room may say nothing of it and end well: makeindex, for an index and
// for glossaries, leaves its output cut short on a full disk, says "Output written in ..." and
// exits 0, and the next pass fails on the cut file in words of the source's. With half of the
// tool's output as room beyond what the build needs besides (measured on a first build with
// room), the failure names the disk with the output folder and the advice, and keeps TeX's
// error among its errors.
TEST(Cli, AToolsOutputCutShortByTheDiskNamesTheDisk) {
  CliHome h;
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  TestMount disk = TestMount::tmpfs(cli, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  struct Case {
    std::string tool;
    bool glossary;
    std::string output, transcript;
  } cases[] = {{"makeindex", false, "main.ind", "main.ilg"},
               {"makeindex for glossaries", true, "main.gls", "main.glg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    fs::path p = h.project(c.glossary ? "glossary" : "index",
                           {{"main.tex", tool_heavy_document(c.glossary)}});
    empty_out(cli);
    QuorRun first = h.run({"build", p.string(), "--engine", "pdflatex", "--no-pdf"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path out = single_output_folder(cli, "pdflatex");
    const uintmax_t output = in_pages(fs::file_size(out / c.output));
    const uintmax_t leave = pages_taken(out) - output -
                            in_pages(fs::file_size(out / c.transcript)) + output / 2;
    empty_out(cli);
    ASSERT_TRUE(fill_file_system(cli, false, leave));
    QuorRun run = h.run({"build", p.string(), "--engine", "pdflatex", "--json"});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    json line = run.line();
    EXPECT_EQ(line["error"], "磁盘满了，写不进 " + out.string() + "（No space left on device）");
    EXPECT_TRUE(line["hint"].get<std::string>().starts_with(
        "在 " + out.string() + " 所在的磁盘上腾出空间，再重编"))
        << line["hint"];
    // The pass after the tool failed on the cut file as on a fault of the source, and did not
    // run out of room itself: TeX's error stays.
    ASSERT_FALSE(line["errors"].empty()) << line.dump();
    EXPECT_EQ(line["errors"][0].get<std::string>().find("() failed"), std::string::npos)
        << line.dump();
  }
}

// A first build of a new project whose source error shows only in its second pass (a cited
// title with "_"), with room left for what the build takes beside its SyncTeX file and 1.3 or 1.6
// times that file (measured on a first build with room): the second pass needs more room than
// that beside what the first left, but no write of the build was refused. The source's error is
// the cause, with its place, never the disk; with the entry fixed, the same room builds a whole PDF.
TEST(Cli, AFirstBuildWithLittleRoomLeftNamesALaterPassesSourceError) {
  CliHome h;
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  TestMount disk = TestMount::tmpfs(cli, 16 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  const std::map<std::string, std::string> files = late_error_project(300);
  fs::path p = h.project("late", {files.begin(), files.end()});
  write_text(p / "refs.bib", late_error_fixed_bib());
  QuorRun first = h.run({"build", p.string(), "--engine", "pdflatex"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const uintmax_t synctex = fs::file_size(single_output_folder(cli, "pdflatex") / "main.synctex");
  const uintmax_t taken = taken_on_file_system(cli);
  for (const double times : {1.3, 1.6}) {
    for (const bool fixed : {false, true}) {
      SCOPED_TRACE(std::to_string(times) + " times the SyncTeX file left, " +
                   (fixed ? "the entry fixed" : "the entry's error"));
      empty_out(cli);
      write_text(p / "refs.bib", fixed ? late_error_fixed_bib() : files.at("refs.bib"));
      ASSERT_TRUE(fill_file_system(cli, false, late_error_room(taken, synctex, times)));
      QuorRun run = h.run({"build", p.string(), "--engine", "pdflatex", "--json"});
      json line = run.line();
      if (fixed) {
        ASSERT_EQ(run.status, 0) << line.dump();
        EXPECT_TRUE(quor::whole_pdf(line["pdf"].get<std::string>())) << line.dump();
        continue;
      }
      ASSERT_EQ(run.status, 1) << run.out << run.err;
      const std::string error = line["error"].get<std::string>();
      EXPECT_TRUE(error.starts_with("源码有错：")) << error;
      EXPECT_NE(error.find("Missing $ inserted"), std::string::npos) << error;
      EXPECT_NE(error.find("（出错处 \\newblock {\\em The snake_⟨here⟩case"), std::string::npos)
          << error;
      const std::string hint = line["hint"].get<std::string>();
      EXPECT_EQ(hint.find("不用改源码"), std::string::npos) << hint;
    }
  }
}

// A PDF larger than the room left: pdfTeX stops at "fwrite() failed", with no reason, and
// removes the PDF it was writing, so that the disk shows that room again (the PDF here embeds a
// 66 MiB image, which it copies as it is, and 2 MiB of noise it compresses). A first build,
// with more room left than 64 MiB, is told as a write the disk refused though it cannot confirm
// want of room now, naming the folder and saying to look at the room there, never as an error
// the log does not show. A rebuild with less room than the PDF of the last success that the
// output folder held is a full disk.
TEST(Cli, APdfLargerThanTheRoomLeftIsNamed) {
  CliHome h;
  fs::path p = h.project("large", {{"main.tex",
                                    "\\documentclass{article}\n\\begin{document}\n\\input{extra}\n"
                                    "\\immediate\\pdfximage{image.jpg}\n"
                                    "\\immediate\\pdfobj stream file {noise.bin}\nText.\n"
                                    "\\end{document}\n"},
                                   {"extra.tex", ""}});
  write_copied_jpeg(p / "image.jpg", uint64_t{66} << 20);
  write_noise(p / "noise.bin", 2 << 20);
  const fs::path cli = h.data / "cli";
  fs::create_directories(cli);
  TestMount disk = TestMount::tmpfs(cli, 160 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
  auto build = [&] {
    QuorRun run = h.run({"build", p.string(), "--engine", "pdflatex", "--no-pdf", "--json"});
    EXPECT_NE(run.status, -1);
    return run.line();
  };

  // A first build: 67 MiB left, the image fits, the noise does not.
  ASSERT_TRUE(fill_file_system(cli, false, uint64_t{67} << 20));
  json line = build();
  const fs::path out = single_output_folder(cli, "pdflatex");
  EXPECT_EQ(line["error"], "写不进 " + out.string() +
                               "：程序说写入失败，没说原因；磁盘现在还有空间，确认不了是不是满了")
      << line.dump();
  EXPECT_EQ(line["hint"], "看看 " + out.string() +
                              " 所在的磁盘还剩多少空间：这次要写的文件可能比剩下的大，"
                              "腾出空间再重编；不用改源码");
  // TeX breaks its lines at 79 columns, so where the program's path is long the words are split.
  std::string log = read_text(line["log"].get<std::string>());
  std::erase(log, '\n');
  EXPECT_NE(log.find("fwrite() failed ==> Fatal error occurred"), std::string::npos)
      << "pdfTeX named no reason: " << log;

  // With room, the PDF of a success (68 MiB) stays in the output folder.
  empty_out(cli);
  line = build();
  ASSERT_EQ(line["ok"], true) << line.dump();
  const uintmax_t pdf = fs::file_size(out / "main.pdf");
  ASSERT_GT(pdf, (uintmax_t{67} << 20));

  // The disk filled, and the document writes 1 MiB more before its PDF: the rebuild runs out of
  // room in the noise, and pdfTeX's removal gives back less than that PDF took, yet more than
  // 64 MiB.
  ASSERT_TRUE(fill_file_system(cli));
  write_text(p / "extra.tex", "\\newwrite\\extra \\immediate\\openout\\extra=extra.txt\n"
                              "\\count255=0 \\loop\\ifnum\\count255<1024 \\advance\\count255 by 1\n"
                              "\\immediate\\write\\extra{\\romannumeral 1024000}\\repeat\n"
                              "\\immediate\\closeout\\extra\n");
  line = build();
  EXPECT_EQ(line["error"], "磁盘满了，写不进 " + out.string() + "（No space left on device）")
      << line.dump();
  EXPECT_TRUE(line["hint"].get<std::string>().starts_with(
      "在 " + out.string() + " 所在的磁盘上腾出空间，再重编"))
      << line["hint"];
}

// Documents that print the system's texts themselves (in the context of their error, with
// \typeout) on a disk with room keep their own error as the cause. Among them kpathsea's fatal
// error, printed whole on a line early in the pass, which then fails on a font that is not
// installed: the pass ends in what kpathsea's font generation prints on standard error, not in
// TeX's last line, and the earlier line is still none of the program's last words.
TEST(Cli, ADocumentThatPrintsTheSystemsTextsKeepsItsError) {
  CliHome h;
  struct Case {
    std::string line;
    std::string error;  // how the cause begins
  } cases[] = {
      {"\\undefinedcommand The backup log said: No space left on device",
       "源码有错：main.tex:3: Undefined control sequence"},
      {"\\typeout{tar: Read-only file system}\\undefinedcommand x",
       "源码有错：main.tex:3: Undefined control sequence"},
      {"\\typeout{pdflatex: fwrite: No space left on device}Text. \\font\\x=quornosuchfont \\x",
       "缺 quornosuchfont.tfm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::path p = h.project("words", {{"main.tex", "\\documentclass{article}\n\\begin{document}\n" +
                                                      c.line + "\n\\end{document}\n"}});
    QuorRun run = h.run({"build", p.string(), "--json"});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    json out = run.line();
    EXPECT_TRUE(out["error"].get<std::string>().starts_with(c.error)) << out["error"];
    EXPECT_EQ(out["hint"].get<std::string>().find("不用改源码"), std::string::npos) << out["hint"];
  }
}

// A document that writes 8 MB with \immediate\write between its pages, into an output folder
// with 2 MiB of room.
std::string flooding_document() {
  return "\\documentclass{article}\n\\usepackage{lipsum}\n\\newwrite\\big\n"
         "\\def\\ten{" + std::string(95, 'x') + "}\n\\begin{document}\n\\lipsum[1-20]\n"
         "\\immediate\\openout\\big=\\jobname.dat\n\\count255=0\n"
         "\\loop\\immediate\\write\\big{\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten\\ten}"
         "\\advance\\count255 by 1 \\ifnum\\count255<8000\\repeat\n"
         "\\immediate\\closeout\\big\n\\lipsum[1-2]\n\\end{document}\n";
}

// XeLaTeX on that document, its output folder a small file system of its own (the work folder
// keeps room for the build's log): XeTeX ends its pass with its error on the XDV file and its
// transcript, and kpathsea then prints "fclose: No space left on device" twice on standard
// error. The full disk is named with the folder and the advice, in the text and in --json.
TEST(Cli, XetexsErrorOnItsOutputWithKpathseasLinesAfterItNamesTheDisk) {
  CliHome h;
  fs::path p = h.project("flood", {{"main.tex", flooding_document()}});
  const fs::path out = h.data / "cli" / quor::build_work_dir(fs::canonical(p)) / "xelatex";
  fs::create_directories(out);
  for (const fs::path& level : {out.parent_path().parent_path(), out.parent_path(), out}) {
    fs::permissions(level, fs::perms::owner_all);
  }
  const std::string cause = "磁盘满了，写不进 " + out.string() + "（No space left on device）";
  const std::string advice = "在 " + out.string() + " 所在的磁盘上腾出空间，再重编；不用改源码";
  for (bool json_out : {false, true}) {
    SCOPED_TRACE(json_out ? "--json" : "text");
    TestMount disk = TestMount::tmpfs(out, 2 << 20);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    std::vector<std::string> args = {"build", p.string(), "--engine", "xelatex"};
    if (json_out) args.push_back("--json");
    QuorRun run = h.run(args);
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    // The pass ended as XeTeX ends it there, kpathsea's lines after its transcript.
    const std::string log = read_text(out.parent_path() / "main.log");
    const size_t transcript = log.rfind("\nTranscript written on ");
    ASSERT_NE(log.find("\nError 28 (No space left on device) generating output;\n"),
              std::string::npos)
        << log;
    ASSERT_NE(transcript, std::string::npos) << log;
    ASSERT_NE(log.find("\nfclose: No space left on device\nfclose: No space left on device\n",
                       transcript),
              std::string::npos)
        << log;
    if (json_out) {
      json line = run.line();
      EXPECT_EQ(line["error"], cause);
      EXPECT_EQ(line["hint"], advice);
    } else {
      EXPECT_TRUE(run.out.starts_with("失败：" + cause + "\n怎么办：" + advice + "\n")) << run.out;
    }
  }
}

// A first run whose data folder cannot be made, its home on a full disk (a tmpfs with no inode
// left, on which no folder can be made) or on a read-only file system, the data folder the
// default one in the home or QUOR_HOME naming a folder two levels below it that is not there
// yet: the build names the uppermost folder that could not be made and the disk that refused it,
// with the advice for that disk, in --json and in the text.
TEST(Cli, AFirstRunWhoseDataFolderCannotBeMadeNamesTheDisk) {
  CliHome h;
  fs::path p = h.project("first", {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                                 "Text.\n\\end{document}\n"}});
  struct Case {
    std::string what;
    bool read_only;
    bool quor_home;  // else the default data folder of the home
  } cases[] = {{"a full disk, the default data folder", false, false},
               {"a full disk, QUOR_HOME not yet made", false, true},
               {"a read-only file system, the default data folder", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path home = h.dir.path / ("home-" + std::to_string(&c - cases));
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all);
    TestMount disk = c.read_only ? TestMount::read_only(home) : TestMount::tmpfs(home, 1 << 20, 64);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    if (!c.read_only) {
      ASSERT_TRUE(fill_file_system(home, true));
    }
    const fs::path data = c.quor_home ? home / "quor" / "data" : home / ".quor";
    h.env["HOME"] = home.string();
    if (c.quor_home) {
      h.env["QUOR_HOME"] = data.string();
    } else {
      h.env.erase("QUOR_HOME");
    }
    const std::string message =
        "建不了工作目录 " + (data / "cli").string() + "：建不了文件夹 " +
        (c.quor_home ? home / "quor" : data).string() + "：" +
        (c.read_only ? home.string() + " 在只读的文件系统上，写不进去（Read-only file system）"
                     : "磁盘满了，写不进 " + home.string() + "（No space left on device）");
    const std::string hint =
        c.read_only ? "把 " + home.string() +
                          " 所在的文件系统重新挂成可写的（或把数据文件夹 QUOR_HOME 放到可写的地方），"
                          "再重编；不用改源码"
                    : "在 " + home.string() + " 所在的磁盘上腾出空间，再重编；不用改源码";
    QuorRun json_run = h.run({"build", p.string(), "--json"});
    ASSERT_EQ(json_run.status, 3) << json_run.out << json_run.err;
    json line = json_run.line();
    EXPECT_EQ(line["error"], "build.workDir");
    EXPECT_EQ(line["message"], message);
    EXPECT_EQ(line["hint"], hint);
    QuorRun text_run = h.run({"build", p.string()});
    ASSERT_EQ(text_run.status, 3) << text_run.out << text_run.err;
    EXPECT_EQ(text_run.out, "错误：" + message + "\n怎么办：" + hint + "\n");
    EXPECT_FALSE(fs::exists(data));
  }
}

// A PDF that cannot be copied out of the build for want of room or on a read-only file system
// gets the advice for that file system: "--out" on a full disk, a project on a full disk, a
// read-only project; and "--out" into a folder not yet there that cannot be made on a full disk
// (tmpfs makes a folder as long as an inode is left: here none is) or a read-only one, which
// names that folder.
TEST(Cli, APdfRefusedWhereItIsCopiedGetsAdvice) {
  CliHome h;
  const std::string doc = "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n";
  struct Case {
    std::string what;
    bool out_option;  // else into the project
    bool read_only;   // else a full disk
    bool new_folder;  // "--out" into a folder to be made
  } cases[] = {{"--out on a full disk", true, false, false},
               {"a project on a full disk", false, false, false},
               {"a read-only project", false, true, false},
               {"--out into a new folder on a full disk", true, false, true},
               {"--out into a new folder on a read-only file system", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = h.work / ("mount-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    fs::path p = h.project("refused-" + std::to_string(&c - cases), {{"main.tex", doc}});
    const fs::path disk_folder = c.out_option ? folder : p;
    TestMount disk = c.read_only ? TestMount::read_only(disk_folder)
                                 : TestMount::tmpfs(disk_folder, 1 << 20, c.new_folder ? 64 : 0);
    if (!disk.mounted()) GTEST_SKIP() << "no file system of the test's own: " << disk.why();
    if (!c.out_option && !c.read_only) write_text(p / "main.tex", doc);
    if (!c.read_only) {
      ASSERT_TRUE(fill_file_system(disk_folder, c.new_folder));
    }
    const fs::path out = c.new_folder ? folder / "new" / "inner" / "paper.pdf" : folder / "paper.pdf";
    std::vector<std::string> args = {"build", p.string(), "--json"};
    if (c.out_option) args.insert(args.end(), {"--out", out.string()});
    QuorRun run = h.run(args);
    ASSERT_EQ(run.status, 3) << run.out << run.err;
    json line = run.line();
    const std::string target = c.out_option ? out.string() : (disk_folder / "main.pdf").string();
    const std::string text = c.read_only ? "Read-only file system" : "No space left on device";
    EXPECT_EQ(line["error"], "export.writeFailed");
    EXPECT_EQ(line["message"], "PDF 写不进 " + target + "：" +
                                   (c.new_folder ? "建不了文件夹 " + (folder / "new").string() + "："
                                                 : std::string()) +
                                   text);
    EXPECT_FALSE(fs::exists(folder / "new"));
    const std::string advice =
        c.read_only ? "把 " + disk_folder.string() + " 所在的文件系统重新挂成可写的，或用 --out"
                    : "在 " + disk_folder.string() + " 所在的磁盘上腾出空间，或用 --out";
    ASSERT_TRUE(line["hint"].is_string()) << line.dump();
    EXPECT_TRUE(line["hint"].get<std::string>().starts_with(advice)) << line["hint"];
  }
}

// A build whose output folder is on a read-only file system fails with that cause: the folder,
// the system's text and the advice to make it writable, whatever the engine.
TEST(Cli, AReadOnlyBuildFolderIsNamedAsSuch) {
  CliHome h;
  h.env["TEXMFCACHE"] = filled_builtin_luatex_cache().string();
  fs::path p = h.project("fixed", {{"main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                                "Some text.\n\\end{document}\n"}});
  for (const std::string engine : {"pdflatex", "xelatex", "lualatex"}) {
    SCOPED_TRACE(engine);
    QuorRun first = h.run({"build", p.string(), "--engine", engine});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path out = single_output_folder(h.data / "cli", engine);
    ASSERT_TRUE(fs::is_directory(out)) << out;
    TestMount fixed = TestMount::read_only(out);
    if (!fixed.mounted()) GTEST_SKIP() << "no read-only mount of the test's own: " << fixed.why();
    const std::string cause = out.string() + " 在只读的文件系统上，写不进去（Read-only file system）";
    const std::string advice = "把 " + out.string() + " 所在的文件系统重新挂成可写的";

    QuorRun text = h.run({"build", p.string(), "--engine", engine});
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_TRUE(text.out.starts_with("失败：" + cause + "\n怎么办：" + advice)) << text.out;

    QuorRun run = h.run({"build", p.string(), "--engine", engine, "--json"});
    ASSERT_EQ(run.status, 1) << run.out << run.err;
    json line = run.line();
    EXPECT_EQ(line["error"], cause);
    EXPECT_TRUE(line["hint"].get<std::string>().starts_with(advice)) << line["hint"];
  }
}

TEST(Cli, OutputOptionsAndConcurrentBuildsOfOneProject) {
  CliHome h;
  fs::path p = h.project("p", {{"main.tex", kThesisMain},
                               {"chapters/intro.tex", kIntro},
                               {"chapters/method.tex", kMethod}});
  QuorRun nopdf = h.run({"build", "p", "--no-pdf", "--fresh", "--json"});
  ASSERT_EQ(nopdf.status, 0) << nopdf.out;
  EXPECT_EQ(nopdf.line()["pdf"], nullptr);
  EXPECT_FALSE(fs::exists(p / "main.pdf"));
  QuorRun out = h.run({"build", "p", "--out", "made/here/x.pdf", "--json"});
  ASSERT_EQ(out.status, 0) << out.out;
  EXPECT_EQ(out.line()["pdf"], (h.work / "made" / "here" / "x.pdf").string());
  EXPECT_TRUE(fs::is_regular_file(h.work / "made" / "here" / "x.pdf"));

  QuorChild first = h.start({"build", "p", "--fresh"});
  QuorChild second = h.start({"build", "p", "--fresh"});
  QuorRun a = h.wait(first);
  QuorRun b = h.wait(second);
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  std::string waited = "== 这个项目正在另一处编译，等它结束\n";
  EXPECT_EQ(count_occurrences(a.err + b.err, waited), 1u) << a.err << b.err;
}

TEST(Cli, PdfCopyReplacesALinkInsteadOfWritingThroughIt) {
  CliHome h;
  fs::path p = h.project("linked", {{"main.tex", kThesisMain},
                                    {"chapters/intro.tex", kIntro},
                                    {"chapters/method.tex", kMethod}});
  write_text(h.dir.path / "precious.txt", "keep me");
  fs::create_symlink(h.dir.path / "precious.txt", p / "main.pdf");
  QuorRun r = h.run({"build", "linked", "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_text(h.dir.path / "precious.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(p / "main.pdf"));
  EXPECT_EQ(read_text(p / "main.pdf").substr(0, 5), "%PDF-");
}

TEST(Cli, MemoryCapsFromTheFileNeverStopEveryCompile) {
  for (const char* memory : {"0", "1152921504606846976"}) {
    CliHome h;
    write_text(h.data / "settings.json",
               std::string("{\"memoryMb\": ") + memory + ", \"timeoutSecs\": 1800}");
    h.project("p", {{"main.tex", "\\documentclass{article}\\begin{document}x\\end{document}\n"}});
    QuorRun r = h.run({"build", "p", "--json"});
    EXPECT_EQ(r.status, 0) << memory << r.out;
  }
}

// Ctrl-C (SIGINT) or SIGTERM while the engine runs ends `quor build` with 128 + the signal, and
// standard output says nothing, as text or as JSON: not the failure that the killed engine left
// in its log. The engine is killed, and no output folder or run folder stays. The document never
// ends by itself, so the signal always comes while the engine runs.
TEST(Cli, AnInterruptDuringTheEngineKillsItPrintsNothingAndLeavesNoOutputFolder) {
  CliHome h;
  h.project("loop", {{"spin.tex", kSpinning}});
  for (int sig : {SIGINT, SIGTERM}) {
    for (bool as_json : {false, true}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (as_json ? ", --json" : ", text"));
      std::vector<std::string> args = {"build", "loop", "--timeout", "600"};
      if (as_json) args.push_back("--json");
      QuorChild child = h.start(args);
      ASSERT_TRUE(eventually([&] { return spin_log_written(h, "pdflatex"); }))
          << read_text(child.err);
      const std::vector<pid_t> runs = children_of(child.pid);
      EXPECT_FALSE(runs.empty());
      kill(child.pid, sig);
      QuorRun r = h.wait(child);
      EXPECT_EQ(r.status, 128 + sig) << r.err;
      EXPECT_EQ(r.out, "");
      for (pid_t run : runs) {
        EXPECT_TRUE(eventually([&] { return kill(run, 0) != 0 && kill(-run, 0) != 0; }));
      }
      EXPECT_FALSE(spin_log_written(h, "pdflatex"));
      EXPECT_EQ(names_in(h.data / "work"), std::vector<std::string>());
    }
  }
}

// A build interrupted while it writes a fresh font name map beside the old one leaves no staging
// folder ("fontspec.tmp-…") behind. The test stops quor the moment it makes that folder (told by
// inotify), then interrupts it and lets it go on; a map that was placed before quor stopped is
// removed and built again, a few times at most.
TEST(Cli, ABuildInterruptedWhileItStagesTheFontMapLeavesNoStagingFolder) {
  CliHome h;
  const fs::path plain = h.project(
      "plain",
      {{"main.tex", "\\documentclass{article}\n\\begin{document}\nText.\n\\end{document}\n"}});
  quor::UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), h.data.c_str(), IN_CREATE), 0);
  bool caught = false;
  for (int attempt = 0; attempt < 4 && !caught; ++attempt) {
    fs::remove_all(h.data / "fontspec");
    QuorChild child = h.start({"build", plain.string(), "--engine", "xelatex", "--timeout", "600"});
    std::optional<std::string> staging;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    auto running = [&] {
      siginfo_t info{};
      return waitid(P_PID, child.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    while (!staging && std::chrono::steady_clock::now() < give_up && running()) {
      pollfd ready{watch.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      alignas(inotify_event) char buffer[8192];
      ssize_t got = read(watch.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; got > 0 && at < got;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        std::string name = event->len > 0 ? event->name : "";
        if (!staging && name.starts_with("fontspec.tmp-")) {
          kill(child.pid, SIGSTOP);
          staging = name;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // Stopped while the folder is still there: the map is not in place yet.
    if (staging) {
      EXPECT_TRUE(eventually([&] { return process_state(child.pid) == 'T'; }));
    }
    caught = staging && fs::is_directory(h.data / *staging);
    if (caught) kill(child.pid, SIGINT);
    kill(child.pid, SIGCONT);
    QuorRun r = h.wait(child);
    if (!caught) continue;
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_EQ(r.out, "");
    for (const std::string& name : names_in(h.data)) {
      EXPECT_FALSE(name.starts_with("fontspec.tmp-")) << name;
    }
    EXPECT_EQ(names_in(h.data / "work"), std::vector<std::string>());
  }
  if (!caught) GTEST_SKIP() << "quor placed its map each time before this test could stop it";
}

TEST(Cli, WithoutTexBuildAndDoctorSayWhatIsMissing) {
  CliHome h;
  // A copy of quor with no built-in TeX beside it, and a PATH without TeX.
  fs::create_directories(h.dir.path / "bare");
  fs::copy_file(QUOR_BIN, h.dir.path / "bare" / "quor");
  h.program = h.dir.path / "bare" / "quor";
  h.project("p", {{"main.tex", kFailing}});
  QuorRun build = h.run({"build", "p", "--json"});
  EXPECT_EQ(build.status, 3);
  EXPECT_EQ(build.line()["error"], "tex.notFound");
  EXPECT_NE(build.line()["hint"].get<std::string>().find("sudo apt install texlive-xetex"),
            std::string::npos);
  // This copy has no built-in TeX beside it, so the hint sends nobody to it.
  EXPECT_EQ(build.line()["hint"].get<std::string>().find("澄笺自带的命令"), std::string::npos)
      << build.line()["hint"];
  QuorRun doctor = h.run({"doctor", "--json"});
  EXPECT_EQ(doctor.status, 3);
  json d = doctor.line();
  EXPECT_EQ(d["ok"], false);
  EXPECT_EQ(d["engine"], "mock");
  EXPECT_EQ(d["tex"], "没有");
  EXPECT_EQ(d["mirrorReachable"], nullptr);
  EXPECT_EQ(d["quorDir"], h.data.string());
  QuorRun mock = h.run({"build", "p", "--engine", "mock", "--json"});
  EXPECT_EQ(mock.status, 0) << mock.out;
}

TEST(Cli, MirrorUseRefusesAnUnreadableSettingsFile) {
  CliHome h;
  std::string broken = "{\"library\": \"/my/library\", \"memoryMb\": \"lots\", \"tex\": \"own\"}";
  write_text(h.data / "settings.json", broken);
  QuorRun r = h.run({"mirror", "use", "tuna", "--json"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.line()["error"], "settings.saveFailed");
  EXPECT_EQ(read_text(h.data / "settings.json"), broken);

  write_text(h.data / "settings.json", "{\"library\": \"/my/library\", \"memoryMb\": 2048}");
  QuorRun ok = h.run({"mirror", "use", "https://mirrors.tuna.tsinghua.edu.cn/CTAN/systems/texlive/tlnet/", "--json"});
  ASSERT_EQ(ok.status, 0) << ok.out;
  EXPECT_EQ(ok.line()["mirror"], "tuna");
  json saved = json::parse(read_text(h.data / "settings.json"));
  EXPECT_EQ(saved["mirror"], "tuna");
  EXPECT_EQ(saved["library"], "/my/library");
  EXPECT_EQ(saved["memoryMb"], 2048);
}

// A repository with the package quorprobe, which no TeX Live of the machine has, served on
// loopback; the built-in TeX's user tree initialised and set to accept it.
struct ProbeRepository {
  fs::path tlnet;
  std::unique_ptr<RepoServer> server;
  ProbeRepository(const CliHome& h) {
    fs::path repository =
        build_local_repository(QUOR_SOURCE_DIR, fs::path(QUOR_BINARY_DIR) / "texlive-repo");
    tlnet = h.dir.path / "tlnet";
    write_text(h.dir.path / "quorprobe.sty",
               "\\ProvidesPackage{quorprobe}\n\\newcommand\\quorprobe{probe}\n");
    std::string command = std::string(QUOR_SOURCE_DIR) + "/tests/texlive-repo/add-package '" +
                          (repository / "tlnet").string() + "' '" + tlnet.string() +
                          "' quorprobe '" + (h.dir.path / "quorprobe.sty").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    server = std::make_unique<RepoServer>(QUOR_SOURCE_DIR, tlnet);
    fs::path tree = h.data / "texlive" / "2022";
    std::string init = "TEXMFHOME='" + (tree / "texmf").string() + "' TEXMFVAR='" +
                       (tree / "texmf-var").string() + "' TEXMFCONFIG='" +
                       (tree / "texmf-config").string() +
                       "' /usr/bin/tlmgr --usermode init-usertree >/dev/null 2>&1";
    EXPECT_EQ(std::system(init.c_str()), 0);
    write_text(tree / "texmf-config" / "tlmgr" / "config", "verify-repo = none\n");
  }
};

TEST(Cli, MissingPackageFromTheRepositoryAndInstallsBesideTheService) {
  CliHome h;
  ProbeRepository repo(h);
  fs::path p = h.project("probe", {{"main.tex",
                                     "\\documentclass{article}\\usepackage{quorprobe}\n"
                                     "\\begin{document}\\quorprobe\\end{document}\n"}});
  QuorRun missing = h.run({"build", "probe", "--mirror", repo.server->url(), "--json"});
  ASSERT_EQ(missing.status, 1) << missing.out << missing.err;
  json m = missing.line();
  EXPECT_EQ(m["packages"], json::array({"quorprobe"}));
  EXPECT_EQ(m["error"], "缺宏包：quorprobe（quorprobe.sty）");
  EXPECT_EQ(m["next"], json::array({"quor build " + p.string() + " --install",
                                    "quor install quorprobe", "quor build " + p.string()}));

  // Another process holds the user tree: the service refuses, the command waits and says so.
  int held = open((h.data / "texlive" / "case.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  QuorChild build = h.start({"build", "probe", "--install", "--mirror", repo.server->url()});
  ASSERT_TRUE(eventually([&] { return read_text(build.err).find("等它结束") != std::string::npos; }));
  {
    ServerProcess service(h.dir.path, h.env, service_beside_builtin_tex(h.dir.path));
    ASSERT_TRUE(service.serving()) << service.stderr_text();
    auto res = service.client().Post("/api/case/install", json{{"packages", {"quorprobe"}}}.dump(),
                                     "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409) << res->body;
    EXPECT_EQ(json::parse(res->body)["code"], "case.busy");
  }
  close(held);
  QuorRun installed = h.wait(build);
  EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_EQ(count_occurrences(installed.err, "== 另一处正在安装宏包，等它结束\n"), 1u);
  EXPECT_NE(installed.err.find("== 安装宏包 quorprobe\n"), std::string::npos) << installed.err;
  EXPECT_NE(installed.out.find("已安装：\n  quorprobe\n"), std::string::npos) << installed.out;
  EXPECT_TRUE(fs::is_regular_file(p / "main.pdf"));
}

TEST(Cli, MirrorUseFastestIsSeenByARunningService) {
  CliHome h;
  ProbeRepository repo(h);
  ServerProcess service(h.dir.path, h.env, service_beside_builtin_tex(h.dir.path));
  ASSERT_TRUE(service.serving()) << service.stderr_text();
  QuorRun r = h.run({"mirror", "use", "--fastest", "--custom", repo.server->url(), "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.line()["mirror"], "custom");
  EXPECT_EQ(r.line()["url"], repo.server->url());
  json settings = service.get_json("/api/settings");
  EXPECT_EQ(settings["settings"]["mirror"], "custom") << settings;
  EXPECT_EQ(settings["settings"]["customMirror"], repo.server->url());
  QuorRun list = h.run({"mirror"});
  EXPECT_NE(list.out.find("当前：custom（" + repo.server->url() + "）\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  custom：" + repo.server->url() + "\n"), std::string::npos);
}

TEST(Cli, TemplatesAndNewProjects) {
  CliHome h;
  QuorRun list = h.run({"templates", "--json"});
  ASSERT_EQ(list.status, 0) << list.out;
  bool article = false;
  json templates = list.line()["templates"];
  for (const json& line : templates) {
    article |= line.get<std::string>().rfind("article-zh：", 0) == 0 &&
               line.get<std::string>().find("（预置，入口 main.tex）") != std::string::npos;
  }
  EXPECT_TRUE(article) << list.out;

  QuorRun blank = h.run({"new", "my paper", "--json"});
  ASSERT_EQ(blank.status, 0) << blank.out;
  fs::path paper = fs::canonical(h.work / "my paper");
  EXPECT_EQ(blank.line()["project"], paper.string());
  EXPECT_EQ(blank.line()["entry"], "main.tex");
  EXPECT_EQ(blank.line()["next"], json::array({"quor build '" + paper.string() + "' --install"}));
  std::string main = read_text(paper / "main.tex");
  EXPECT_EQ(main.rfind("% !TEX program = xelatex\n", 0), 0u);
  EXPECT_NE(main.find("my paper"), std::string::npos);

  QuorRun from = h.run({"new", "zh", "--template", "builtin:article-zh", "--json"});
  ASSERT_EQ(from.status, 0) << from.out;
  EXPECT_TRUE(fs::is_regular_file(h.work / "zh" / "main.tex"));
  EXPECT_EQ(count_occurrences(read_text(h.work / "zh" / "main.tex"), "!TEX program"), 1u);

  write_text(h.work / "hidden" / ".keep", "");
  write_text(h.work / "file", "");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code;
  } cases[] = {
      {{"new", "--json"}, 2, "cli.missingArg"},
      {{"new", "a", "b", "--json"}, 2, "cli.tooManyArgs"},
      {{"new", "hidden", "--json"}, 2, "new.notEmpty"},
      {{"new", "file", "--json"}, 2, "new.notEmpty"},
      {{"new", "hidden", "--template", "nosuch", "--json"}, 2, "new.notEmpty"},
      {{"new", "fresh", "--template", "nosuch", "--json"}, 2, "template.notFound"},
  };
  for (const Case& c : cases) {
    QuorRun r = h.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.code << r.out;
    EXPECT_EQ(r.line()["error"], c.code) << r.out;
  }
  EXPECT_EQ(h.run({"new", "fresh", "--template", "nosuch", "--json"}).line()["next"],
            json::array({"quor templates"}));
  EXPECT_FALSE(fs::exists(h.work / "fresh"));
}

TEST(Cli, InspectFollowsTheEntryAndEngineTheServiceSaved) {
  CliHome h;
  h.project("../data/quires/saved", {{"main.tex", kFailing}, {"other.tex", kFailing}});
  {
    ServerProcess service(h.dir.path, h.env, service_beside_builtin_tex(h.dir.path));
    ASSERT_TRUE(service.serving()) << service.stderr_text();
    auto client = service.client();
    auto engine = client.Put("/api/p/saved/engine", json{{"mode", "lualatex"}}.dump(), "application/json");
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->status, 200) << engine->body;
    auto entry = client.Put("/api/p/saved/entry", json{{"entry", "other.tex"}}.dump(), "application/json");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status, 200) << entry->body;
  }
  QuorRun r = h.run({"inspect", (h.data / "quires" / "saved").string(), "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.line()["entry"], "other.tex");
  EXPECT_EQ(r.line()["engine"], "lualatex");
  EXPECT_EQ(r.line()["why"], "在澄笺里给这个项目选过");
  EXPECT_EQ(r.line()["texFiles"], json::array({"main.tex", "other.tex"}));
}

TEST(Cli, FifosAndDevicesInPlaceOfItsFilesNeitherHangNorGetReplaced) {
  CliHome h;
  fs::path p = h.project("p", {{"main.tex",
                                 "\\documentclass{article}\\begin{document}x\\end{document}\n"}});
  QuorRun first = h.run({"build", "p", "--json"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  fs::path work = fs::path(first.line()["log"].get<std::string>()).parent_path();

  // Destinations of --out that exist and are not regular files are refused and left as they are.
  ASSERT_EQ(mkfifo((h.dir.path / "fifo.pdf").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", h.dir.path / "null.pdf");
  fs::create_directories(h.dir.path / "folder.pdf");
  for (const char* name : {"fifo.pdf", "null.pdf", "folder.pdf"}) {
    fs::path out = h.dir.path / name;
    QuorRun r = h.wait_bounded(h.start({"build", "p", "--out", out.string(), "--json"}));
    EXPECT_EQ(r.status, 3) << name << r.out << r.err;
    EXPECT_EQ(r.line()["error"], "export.writeFailed") << name << r.out;
  }
  EXPECT_TRUE(fs::is_fifo(h.dir.path / "fifo.pdf"));
  EXPECT_TRUE(fs::is_symlink(h.dir.path / "null.pdf"));
  EXPECT_TRUE(fs::is_directory(h.dir.path / "folder.pdf"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // FIFOs where the command keeps its own files: each run ends instead of waiting for a reader.
  struct Case {
    fs::path fifo;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {work / "main.log", {"build", "p", "--json"}, 0},
      {h.data / "cli" / "stderr.log", {"build", "p", "--json"}, 0},
      {work / ".lock", {"build", "p", "--json"}, 3},
  };
  for (const Case& c : cases) {
    fs::remove(c.fifo);
    ASSERT_EQ(mkfifo(c.fifo.c_str(), 0600), 0);
    QuorRun r = h.wait_bounded(h.start(c.args));
    EXPECT_EQ(r.status, c.status) << c.fifo << r.out << r.err;
    EXPECT_TRUE(fs::is_fifo(c.fifo)) << c.fifo;
    fs::remove(c.fifo);
  }
  EXPECT_EQ(h.run({"build", "p", "--json"}).status, 0);
}

TEST(Cli, ErrorsAndPageCountsOfFilesWithAwkwardNames) {
  CliHome h;
  // A chapter whose name holds a space, and one whose error starts in the middle of a log line.
  fs::path spaced = h.project("spaced", {{"main.tex",
                                          "\\documentclass{article}\\begin{document}\n"
                                          "\\input{my chapter}\n\\end{document}\n"},
                                         {"my chapter.tex", "Fine.\n\\undefinedthing\n"}});
  QuorRun r = h.run({"build", "spaced", "--json"});
  ASSERT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.line()["errorFile"], "my chapter.tex") << r.out;
  EXPECT_EQ(r.line()["errorLine"], 2) << r.out;
  EXPECT_EQ(r.line()["error"].get<std::string>().rfind("源码有错：my chapter.tex:2:", 0), 0u)
      << r.out;
  // TeX's complaint about the endless line of /dev/zero comes on standard error, right after the
  // "(./ch.tex (/dev/zero" of standard output.
  h.project("zero", {{"main.tex",
                      "\\documentclass{article}\\begin{document}\n\\input{ch}\n\\end{document}\n"},
                     {"ch.tex", "Text.\n\\input{/dev/zero}\n"}});
  QuorRun zero = h.run({"build", "zero", "--json"});
  ASSERT_EQ(zero.status, 1) << zero.out << zero.err;
  ASSERT_FALSE(zero.line()["errors"].empty()) << zero.out;
  EXPECT_NE(zero.line()["errors"][0].get<std::string>().find("Unable to read an entire line"),
            std::string::npos)
      << zero.out;
  EXPECT_EQ(zero.line()["error"].get<std::string>().find("日志里没有认得的错误行"), std::string::npos)
      << zero.out;

  // The page count belongs to the PDF, not to a number in its name.
  fs::path notes = h.project("notes", {{"notes (12 pages).tex",
                                        "\\documentclass{article}\\begin{document}"
                                        "One page.\\end{document}\n"}});
  QuorRun pages = h.run({"build", (notes / "notes (12 pages).tex").string(), "--json"});
  ASSERT_EQ(pages.status, 0) << pages.out << pages.err;
  EXPECT_EQ(pages.line()["pages"], 1) << pages.out;
  EXPECT_TRUE(fs::is_regular_file(notes / "notes (12 pages).pdf"));
}

}  // namespace
}  // namespace quor_test
