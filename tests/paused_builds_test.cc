// A build paused for longer than its time limit (Ctrl-Z on `quor build`, a stopped service, their
// programs stopped with them) ends as it would have without the pause, and a build that truly
// runs past its limit still ends with the limit's message, at the limit: real pdflatex and BibTeX
// through `quor build` and through the service. Each paused build waits at a gate, a FIFO that its
// first engine pass or BibTeX opens, which the test opens only after the pause: the build is
// still at work when it is continued, so a limit that counted the pause would end it then. A
// program of a build stopped alone is no pause: its build ends at the limit, and frees its slot;
// and a document that reads the terminal gets none, even where Quor runs on one.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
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
  // How long after the program was seen running the pause begins: the build's time before it.
  std::chrono::milliseconds after{0};
};

// When a paused build's program was seen running, when the pause began and when its gate was
// opened, once continued.
struct PauseTimes {
  Clock::time_point seen, stopped, let_on;
};

// Stops `quor build` `pause.after` after `pause.program` was seen running below it, with that
// program when `pause.runs`, for `pause.hold`, continues them and feeds the gate `fifo` (an empty
// open, or the database for BibTeX).
PauseTimes pause_and_let_on(pid_t builder, const fs::path& fifo, const Pause& pause) {
  std::optional<pid_t> program;
  EXPECT_TRUE(eventually([&] {
    program = descendant(builder, pause.program);
    return program || !running(builder);
  }));
  PauseTimes times;
  times.seen = Clock::now();
  if (!program) {
    ADD_FAILURE() << pause.program << " never ran";
    times.stopped = times.let_on = times.seen;
    return times;
  }
  std::this_thread::sleep_for(pause.after);
  std::vector<pid_t> stopped = {builder};
  if (program && pause.runs) stopped.insert(stopped.end(), {parent_of(*program), *program});
  times.stopped = Clock::now();
  for (pid_t pid : stopped) stop(pid);
  std::this_thread::sleep_for(pause.hold);
  for (auto pid = stopped.rbegin(); pid != stopped.rend(); ++pid) {
    EXPECT_EQ(::kill(*pid, SIGCONT), 0);
  }
  // Opened only once continued: a build whose limit counted the pause would end now.
  EXPECT_TRUE(feed(fifo, pause.program == "bibtex" ? kDatabase : "",
                   [builder] { return running(builder); }))
      << "the build ended before its gate was opened";
  times.let_on = Clock::now();
  return times;
}

// What a `quor build` case came to.
struct CliCase {
  const char* what;
  bool bibtex;
  std::optional<Pause> pause;  // none: the gate is never opened
  int timeout;

  json answer;
  Clock::time_point started, ended;
  PauseTimes paused;
};

// `quor build` stopped, alone or with its programs, at pdfLaTeX's first pass or at BibTeX, for
// longer than its time limit: the build succeeds, and its reported time leaves the pause out but
// keeps the time the build ran before it. A build whose first pass never ends is ended by its
// limit, with the limit's message, at the limit. The cases run side by side: the test costs one
// pause.
TEST(PausedBuilds, QuorBuildPausedLongerThanItsLimitEndsAsWithoutThePause) {
  constexpr int kLimit = 5;
  const auto hold = std::chrono::seconds(kLimit + 2);
  std::vector<CliCase> cases = {
      {"quor build stopped at pdfLaTeX", false, Pause{"pdflatex", false, hold}, kLimit},
      {"quor build and its runs stopped at pdfLaTeX", false, Pause{"pdflatex", true, hold}, kLimit},
      {"quor build and its runs stopped at BibTeX", true, Pause{"bibtex", true, hold}, kLimit},
      // A limit that allows for the wait at the gate before the pause on a loaded machine.
      {"quor build stopped after its pdfLaTeX waited 4 s", false,
       Pause{"pdflatex", false, hold, std::chrono::seconds(4)}, 30},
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
      if (c.pause) c.paused = pause_and_let_on(quor, fifo, *c.pause);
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
      // Done once let on, and its own time is what it ran: the pause left out, the time before
      // it kept (less the look at the limit before the stop, which may come up to a poll
      // earlier, and a margin for a loaded machine).
      EXPECT_GE(seconds_between(c.paused.let_on, c.ended), 0);
      EXPECT_LT(seconds_between(c.paused.let_on, c.ended), 60) << c.answer.dump();
      const double ms = c.answer.value("ms", 0.0);
      const double held_ms = std::chrono::duration<double>(c.pause->hold).count() * 1000;
      EXPECT_LE(ms, seconds_between(c.started, c.ended) * 1000 - held_ms) << c.answer.dump();
      EXPECT_GE(ms, seconds_between(c.paused.seen, c.paused.stopped) * 1000 - 1000)
          << c.answer.dump();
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

// Waits for the process `pid` to end, at most `bound`; whether it did (else it is killed).
bool ended_within(pid_t pid, std::chrono::seconds bound) {
  const Clock::time_point give_up = Clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() >= give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Builds `project` through the service's build route, waiting at most `bound` for the answer: the
// answer (null when none came in time) and when it came.
std::pair<json, Clock::time_point> build_within(const BuildLibrary& library,
                                                const std::string& project,
                                                std::chrono::seconds bound) {
  httplib::Client client = library.server->client();
  client.set_read_timeout(static_cast<time_t>(bound.count()), 0);
  auto res = client.Post(("/api/p/" + project + "/build?wait=1").c_str(), "", "application/json");
  return {res && res->status == 200 ? json::parse(res->body, nullptr, false) : json(), Clock::now()};
}

// A document that opens the terminal and waits for the user's answer there.
constexpr const char* kTerminalDocument =
    "\\documentclass{article}\n"
    "\\newread\\quorterm\\openin\\quorterm=/dev/tty \\read\\quorterm to\\answer"
    "\\closein\\quorterm\n"
    "\\begin{document}\nAnswered.\n\\end{document}\n";

// `quor build`, and a service, each started on a terminal of its own as from a terminal window:
// a document that opens /dev/tty for the user's answer gets no terminal there, so its build
// fails at once, saying so, neither at its limit nor never (an engine that reads a terminal its
// process group does not hold in front stands stopped).
TEST(PausedBuilds, ADocumentThatReadsTheTerminalFailsAtOnceOnATerminalToo) {
  constexpr int kLimit = 10;  // the shortest the service's setting allows
  const Terminal cli_terminal, service_terminal;
  if (!cli_terminal.made() || !service_terminal.made()) {
    GTEST_SKIP() << "this machine gives no pseudo-terminal";
  }
  BuildLibrary library({{"reads", {{"main.tex", kTerminalDocument}}}}, "/usr/bin:/bin",
                       {{"timeoutSecs", kLimit}}, nullptr, &service_terminal);
  ASSERT_TRUE(library.server->serving());
  TempDir dir("quor-terminal-");
  for (const char* sub : {"data", "home", "p"}) fs::create_directories(dir.path / sub);
  write_text(dir.path / "p" / "main.tex", kTerminalDocument);

  const auto bound = std::chrono::seconds(kLimit + 60);
  const Clock::time_point started = Clock::now();
  auto served = std::async(std::launch::async, [&] { return build_within(library, "reads", bound); });
  const pid_t quor = start_quor_build(service_env(dir.path), dir.path / "p",
                                      {"--engine", "pdflatex", "--timeout", std::to_string(kLimit)},
                                      dir.path / "answer.json", &cli_terminal);
  ASSERT_GT(quor, 0);
  EXPECT_TRUE(ended_within(quor, bound)) << "quor build still ran after " << bound.count() << " s";
  const Clock::time_point built = Clock::now();
  const auto [reply, replied] = served.get();
  const json answer = json::parse(read_text(dir.path / "answer.json"), nullptr, false);

  // Its cause, not the limit's message: in the answer of `quor build`, in the service's log of
  // the job.
  const std::string service_log =
      reply.is_object()
          ? library.get("/api/p/reads/log/" + reply.value("jobId", std::string("latest")))->body
          : "";
  struct Row {
    const char* what;
    const json& answer;
    std::string cause;
    Clock::time_point ended;
  };
  const std::string cli_error = answer.is_object() ? answer.value("error", "") : "";
  for (const Row& row : {Row{"quor build", answer, cli_error, built},
                         Row{"the service", reply, service_log, replied}}) {
    SCOPED_TRACE(row.what);
    if (!row.answer.is_object()) {
      ADD_FAILURE() << "no answer in " << bound.count() << " s";
      continue;
    }
    EXPECT_EQ(row.answer.value("ok", true), false) << row.answer.dump();
    EXPECT_THAT(row.cause, testing::HasSubstr("/dev/tty")) << row.answer.dump();
    EXPECT_THAT(row.cause, testing::HasSubstr("No such device or address")) << row.answer.dump();
    EXPECT_LT(seconds_between(started, row.ended), kLimit + 10) << row.answer.dump();
  }
  // The command line's advice is to change the source: no build gets a terminal.
  if (answer.is_object()) {
    EXPECT_THAT(answer.value("hint", ""), testing::HasSubstr("编译时没有终端")) << answer.dump();
  }
}

// A program of a build stopped alone (the engine, or the keeper it runs under) while `quor build`
// or the service runs on is no pause, whoever stopped it: the build ends at its limit with the
// limit's message and the stopped processes go; in a service with one compile slot another
// project's compile then gets the slot and ends well. The rows run side by side.
TEST(PausedBuilds, AProgramStoppedAloneEndsItsBuildAtTheLimit) {
  constexpr int kCliLimit = 4;
  constexpr int kServiceLimit = 10;  // the shortest the setting allows
  struct Row {
    const char* what;
    bool service;
    bool keeper;  // the keeper is stopped, not the engine

    std::unique_ptr<TempDir> dir;
    std::unique_ptr<BuildLibrary> library;
    pid_t engine = 0, keeper_pid = 0;
    json answer, other;
    Clock::time_point started, ended, other_ended;
  };
  Row rows[] = {{"quor build, its engine stopped", false, false},
                {"quor build, its keeper stopped", false, true},
                {"the service, its engine stopped", true, false},
                {"the service, its keeper stopped", true, true}};
  const json settings = {{"timeoutSecs", kServiceLimit}, {"parallel", 1}};
  for (Row& row : rows) {
    if (row.service) {
      row.library = std::make_unique<BuildLibrary>(
          std::vector<std::pair<std::string, ProjectFiles>>{
              {"stopped", {}},
              {"other", {{"main.tex", "\\documentclass{article}\n\\begin{document}\nNext.\n"
                                      "\\end{document}\n"}}}},
          "/usr/bin:/bin", settings);
      ASSERT_TRUE(row.library->server->serving());
      gated_project(row.library->root("stopped"), false);
    } else {
      row.dir = std::make_unique<TempDir>("quor-stopped-");
      for (const char* sub : {"data", "home", "p"}) fs::create_directories(row.dir->path / sub);
      gated_project(row.dir->path / "p", false);
    }
  }
  const auto bound = std::chrono::seconds(kServiceLimit + 60);
  std::vector<std::thread> runs;
  for (Row& row : rows) {
    runs.emplace_back([&row, bound] {
      row.started = Clock::now();
      std::future<std::pair<json, Clock::time_point>> built;
      pid_t root = 0;
      if (row.service) {
        built = std::async(std::launch::async,
                           [&row, bound] { return build_within(*row.library, "stopped", bound); });
        root = row.library->server->pid();
      } else {
        root = start_quor_build(service_env(row.dir->path), row.dir->path / "p",
                                {"--engine", "pdflatex", "--timeout", std::to_string(kCliLimit)},
                                row.dir->path / "answer.json");
        ASSERT_GT(root, 0);
      }
      std::optional<pid_t> engine;
      EXPECT_TRUE(eventually([&] {
        engine = descendant(root, "pdflatex");
        return engine || !running(root) ||
               (built.valid() &&
                built.wait_for(std::chrono::seconds(0)) == std::future_status::ready);
      }));
      if (engine) {
        row.engine = *engine;
        row.keeper_pid = parent_of(*engine);
        stop(row.keeper ? row.keeper_pid : row.engine);
      } else {
        ADD_FAILURE() << "pdfLaTeX never ran";
      }
      if (row.service) {
        // Asked for once the first compile holds the one slot.
        auto other = std::async(std::launch::async,
                                [&row, bound] { return build_within(*row.library, "other", bound); });
        std::tie(row.answer, row.ended) = built.get();
        std::tie(row.other, row.other_ended) = other.get();
      } else {
        EXPECT_TRUE(ended_within(root, bound)) << "still running after " << bound.count() << " s";
        row.ended = Clock::now();
        row.answer = json::parse(read_text(row.dir->path / "answer.json"), nullptr, false);
      }
    });
  }
  for (std::thread& run : runs) run.join();
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Ended with its build.
    if (row.answer.is_object()) {
      EXPECT_TRUE(eventually([&] { return !running(row.engine) && !running(row.keeper_pid); },
                             std::chrono::minutes(1)))
          << "a stopped process of the build outlived it";
    }
    // Nothing of a build outlives the test, whatever came of it.
    if (row.keeper_pid > 1 && running(row.keeper_pid)) ::kill(-row.keeper_pid, SIGKILL);
    const int limit = row.service ? kServiceLimit : kCliLimit;
    if (!row.answer.is_object()) {
      ADD_FAILURE() << "no answer";
      continue;
    }
    EXPECT_EQ(row.answer.value("ok", true), false) << row.answer.dump();
    EXPECT_EQ(row.answer.value("error", ""),
              row.service ? std::string("编译超时，已终止")
                          : "编译超过 " + std::to_string(limit) + " 秒被终止")
        << row.answer.dump();
    const double took = seconds_between(row.started, row.ended);
    EXPECT_GE(took, limit) << row.answer.dump();
    EXPECT_LT(took, limit + 10) << row.answer.dump();
    if (row.service) {
      EXPECT_TRUE(row.other.is_object() && row.other.value("ok", false)) << row.other.dump();
      EXPECT_LT(seconds_between(row.ended, row.other_ended), 60) << row.other.dump();
    }
  }
}

}  // namespace
}  // namespace quor_test
