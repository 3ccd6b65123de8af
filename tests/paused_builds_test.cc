// A build paused for longer than its time limit (Ctrl-Z on `quor build`, a stopped service, their
// programs stopped with them) ends as it would have without the pause, and a build that truly
// runs past its limit still ends with the limit's message, at the limit: real pdflatex and BibTeX
// through `quor build` and through the service. Each paused build waits at a gate, a FIFO that its
// first engine pass or BibTeX opens, which the test opens only after the pause: the build is
// still at work when it is continued, so a limit that counted the pause would end it then.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "build_fixture.h"
#include "tree_projects.h"

namespace quor_test {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The state letter of process `pid` as /proc tells ("T": stopped, "Z": ended); empty when gone.
std::string state_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

bool running(pid_t pid) {
  const std::string state = state_of(pid);
  return !state.empty() && state != "Z";
}

// The parent of process `pid`; 0 when it is gone.
pid_t parent_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  int ppid = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1) {
    return 0;
  }
  return ppid;
}

// A process below `root` (at any depth) named `name`, working in the folder `cwd` when one is
// given.
std::optional<pid_t> descendant(pid_t root, std::string_view name, const fs::path& cwd = {}) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename();
    if (entry.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(entry);
    if (read_text(it->path() / "comm") != std::string(name) + "\n") continue;
    std::error_code unreadable;
    if (!cwd.empty() && fs::read_symlink(it->path() / "cwd", unreadable) != cwd) continue;
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == root) return pid;
    }
  }
  return std::nullopt;
}

// Stops the process `pid` and waits until it is seen stopped (or has ended).
void stop(pid_t pid) {
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return state_of(pid) == "T" || !running(pid); }));
}

// Opens the FIFO `fifo` for writing once a reader waits at it, writes `text` and closes it;
// false when no reader came while `building` held.
bool feed(const fs::path& fifo, std::string_view text, const std::function<bool()>& building) {
  int fd = -1;
  eventually([&] {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 || !building();
  });
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The first pass waits until the FIFO "gate.fifo" of the project is opened for writing; the
// passes after it find the aux file and go on.
constexpr const char* kGatedDocument =
    "\\documentclass{article}\n"
    "\\IfFileExists{\\jobname.aux}{}{\\newread\\quorgate\\openin\\quorgate=gate.fifo\\relax"
    "\\closein\\quorgate}\n"
    "\\begin{document}\nPaused in its first pass.\n\\end{document}\n";

// BibTeX waits until the database, the FIFO "refs.bib", is fed.
constexpr const char* kCitingDocument =
    "\\documentclass{article}\n\\begin{document}\nSee \\cite{k}.\n"
    "\\bibliographystyle{plain}\n\\bibliography{refs}\n\\end{document}\n";
constexpr std::string_view kDatabase =
    "@book{k, author={Ann Author}, title={Paused}, publisher={P}, year=2000}\n";

// A project of one of those documents with its FIFO made; the FIFO's path.
fs::path gated_project(const fs::path& root, bool bibtex) {
  write_text(root / "main.tex", bibtex ? kCitingDocument : kGatedDocument);
  const fs::path fifo = root / (bibtex ? "refs.bib" : "gate.fifo");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  return fifo;
}

// What to stop of a build, while which of its programs runs, and for how long.
struct Pause {
  std::string_view program;  // "pdflatex" or "bibtex": the pause begins while it runs
  bool runs = false;         // the program and the keeper it runs under are stopped too
  std::chrono::milliseconds hold{0};
};

// Stops `quor build` while `pause.program` runs below it, with that program when `pause.runs`,
// for `pause.hold`, continues them and feeds the gate `fifo` (an empty open, or the database for
// BibTeX); when the gate was opened.
Clock::time_point pause_and_let_on(pid_t builder, const fs::path& fifo, const Pause& pause) {
  std::optional<pid_t> program;
  EXPECT_TRUE(eventually([&] {
    program = descendant(builder, pause.program);
    return program || !running(builder);
  }));
  if (!program) {
    ADD_FAILURE() << pause.program << " never ran";
    return Clock::now();
  }
  std::vector<pid_t> stopped = {builder};
  if (program && pause.runs) stopped.insert(stopped.end(), {parent_of(*program), *program});
  for (pid_t pid : stopped) stop(pid);
  std::this_thread::sleep_for(pause.hold);
  for (auto pid = stopped.rbegin(); pid != stopped.rend(); ++pid) {
    EXPECT_EQ(::kill(*pid, SIGCONT), 0);
  }
  // Opened only once continued: a build whose limit counted the pause would end now.
  EXPECT_TRUE(feed(fifo, pause.program == "bibtex" ? kDatabase : "",
                   [builder] { return running(builder); }))
      << "the build ended before its gate was opened";
  return Clock::now();
}

// What a `quor build` case came to.
struct CliCase {
  const char* what;
  bool bibtex;
  std::optional<Pause> pause;  // none: the gate is never opened
  int timeout;

  json answer;
  Clock::time_point started, let_on, ended;
};

// `quor build` stopped, alone or with its programs, at pdfLaTeX's first pass or at BibTeX, for
// longer than its time limit: the build succeeds, and its reported time leaves the pause out. A
// build whose first pass never ends is ended by its limit, with the limit's message, at the
// limit. The cases run side by side: the test costs one pause.
TEST(PausedBuilds, QuorBuildPausedLongerThanItsLimitEndsAsWithoutThePause) {
  constexpr int kLimit = 5;
  const auto hold = std::chrono::seconds(kLimit + 2);
  std::vector<CliCase> cases = {
      {"quor build stopped at pdfLaTeX", false, Pause{"pdflatex", false, hold}, kLimit},
      {"quor build and its runs stopped at pdfLaTeX", false, Pause{"pdflatex", true, hold}, kLimit},
      {"quor build and its runs stopped at BibTeX", true, Pause{"bibtex", true, hold}, kLimit},
      {"a first pass that never ends", false, std::nullopt, 3},
  };
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<std::thread> runs;
  for (CliCase& c : cases) {
    dirs.push_back(std::make_unique<TempDir>("quor-paused-"));
    const fs::path dir = dirs.back()->path;
    runs.emplace_back([&c, dir] {
      for (const char* sub : {"data", "home", "p"}) fs::create_directories(dir / sub);
      const fs::path project = fs::canonical(dir / "p");
      const fs::path fifo = gated_project(project, c.bibtex);
      c.started = Clock::now();
      const pid_t quor = start_quor_build(
          service_env(dir), project,
          {"--engine", "pdflatex", "--timeout", std::to_string(c.timeout)}, dir / "answer.json");
      ASSERT_GT(quor, 0);
      if (c.pause) c.let_on = pause_and_let_on(quor, fifo, *c.pause);
      int status = 0;
      ::waitpid(quor, &status, 0);
      c.ended = Clock::now();
      c.answer = json::parse(read_text(dir / "answer.json"), nullptr, false);
    });
  }
  for (std::thread& run : runs) run.join();
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.answer.is_object()) << c.answer.dump();
    if (c.pause) {
      EXPECT_EQ(c.answer.value("ok", false), true) << c.answer.dump();
      EXPECT_GE(seconds_between(c.started, c.ended),
                std::chrono::duration<double>(c.pause->hold).count());
      // Done once let on, and its own time is what it ran.
      EXPECT_GE(seconds_between(c.let_on, c.ended), 0);
      EXPECT_LT(seconds_between(c.let_on, c.ended), 60) << c.answer.dump();
      const double held_ms = std::chrono::duration<double>(c.pause->hold).count() * 1000;
      EXPECT_LT(c.answer.value("ms", 0.0), held_ms) << c.answer.dump();
    } else {
      EXPECT_EQ(c.answer.value("ok", true), false) << c.answer.dump();
      EXPECT_EQ(c.answer.value("error", ""), "编译超过 " + std::to_string(c.timeout) + " 秒被终止")
          << c.answer.dump();
      const double took = seconds_between(c.started, c.ended);
      EXPECT_GE(took, c.timeout) << c.answer.dump();
      EXPECT_LT(took, c.timeout + 10) << c.answer.dump();
    }
  }
}

// The service stopped, alone or with BibTeX, while one build waits in pdfLaTeX's first pass and
// another in BibTeX, for longer than the time limit (the shortest the setting allows): both
// builds succeed once continued. In a service that is not stopped, a first pass that never ends
// is ended by the limit, with the limit's message, at the limit.
TEST(PausedBuilds, AServiceStoppedLongerThanItsLimitEndsItsBuildsAsWithoutThePause) {
  constexpr int kLimit = 10;
  const auto hold = std::chrono::seconds(kLimit + 1);
  const json settings = {{"timeoutSecs", kLimit}, {"parallel", 2}};
  BuildLibrary stopped({{"gated", {}}, {"citing", {}}}, "/usr/bin:/bin", settings);
  BuildLibrary endless({{"endless", {}}}, "/usr/bin:/bin", settings);
  ASSERT_TRUE(stopped.server->serving() && endless.server->serving());
  const fs::path gated = fs::canonical(stopped.root("gated"));
  const fs::path citing = fs::canonical(stopped.root("citing"));
  const fs::path gate = gated_project(gated, false);
  const fs::path database = gated_project(citing, true);
  gated_project(endless.root("endless"), false);

  const Clock::time_point started = Clock::now();
  auto build = [](const BuildLibrary& lib, const std::string& name) {
    return std::async(std::launch::async, [&lib, name] {
      json reply = lib.build_and_wait(name);
      return std::make_pair(reply, Clock::now());
    });
  };
  auto endless_reply = build(endless, "endless");
  auto gated_reply = build(stopped, "gated");
  auto citing_reply = build(stopped, "citing");

  auto done = [](const auto& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // Both builds at their gates, then the service stopped with BibTeX.
  const pid_t service = stopped.server->pid();
  std::optional<pid_t> engine, bibtex;
  eventually([&] {
    if (!engine) engine = descendant(service, "pdflatex", gated);
    if (!bibtex) bibtex = descendant(service, "bibtex");
    return (engine && bibtex) || done(gated_reply) || done(citing_reply);
  });
  if (!engine || !bibtex) {
    for (auto* reply : {&gated_reply, &citing_reply}) {
      if (done(*reply)) ADD_FAILURE() << "ended before the pause: " << reply->get().first.dump();
    }
    FAIL() << "pdfLaTeX at its gate: " << engine.has_value() << ", BibTeX: " << bibtex.has_value();
  }
  const std::vector<pid_t> held = {service, parent_of(*bibtex), *bibtex};
  for (pid_t pid : held) stop(pid);
  std::this_thread::sleep_for(hold);
  for (auto pid = held.rbegin(); pid != held.rend(); ++pid) EXPECT_EQ(::kill(*pid, SIGCONT), 0);
  EXPECT_TRUE(feed(gate, "", [&] { return !done(gated_reply); }));
  EXPECT_TRUE(feed(database, kDatabase, [&] { return !done(citing_reply); }));
  const Clock::time_point let_on = Clock::now();

  for (auto* reply : {&gated_reply, &citing_reply}) {
    const auto [answer, ended] = reply->get();
    EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_GE(seconds_between(started, ended), std::chrono::duration<double>(hold).count());
    EXPECT_LT(seconds_between(let_on, ended), 60) << answer.dump();
  }
  const auto [answer, ended] = endless_reply.get();
  EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
  EXPECT_EQ(answer.value("error", ""), "编译超时，已终止") << answer.dump();
  EXPECT_GE(seconds_between(started, ended), kLimit) << answer.dump();
  EXPECT_LT(seconds_between(started, ended), kLimit + 10) << answer.dump();
}

}  // namespace
}  // namespace quor_test
