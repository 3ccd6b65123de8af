#include "core/runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cancel.h"
#include "core/landlock.h"
#include "test_support.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using quor_test::TempDir;
using quor_test::read_text;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::Not;

std::chrono::steady_clock::time_point in(seconds s) { return std::chrono::steady_clock::now() + s; }

Command sh(const std::string& script, const fs::path& cwd = {}) {
  Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  command.cwd = cwd;
  return command;
}

Command python(const std::string& code, const fs::path& cwd = {}) {
  Command command;
  command.program = "python3";
  command.args = {"-c", code};
  command.cwd = cwd;
  return command;
}

// True while the process exists and is not a zombie.
bool alive(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits a bounded number of rounds for a killed process to disappear.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !alive(pid);
}

pid_t read_pid(const fs::path& file) { return static_cast<pid_t>(std::stol(read_text(file))); }

TEST(RunLimited, StartFailuresReturnTheSystemError) {
  TempDir tmp;
  std::ofstream(tmp.path / "plain") << "#!/bin/sh\n";  // no execute bit
  std::ofstream(tmp.path / "here") << "#!/bin/sh\n";
  fs::permissions(tmp.path / "here", fs::perms(0755));
  struct Case {
    Command command;
    int error;
  };
  Command missing;
  missing.program = "quor-no-such-program";
  missing.env = {{"PATH", tmp.path.native()}};
  Command not_executable;
  not_executable.program = (tmp.path / "plain").native();
  Command bad_cwd = sh("exit 0", tmp.path / "no-such-folder");
  Command empty_entry;  // an empty PATH entry never finds the working folder's program
  empty_entry.program = "here";
  empty_entry.cwd = tmp.path;
  empty_entry.env = {{"PATH", "::/nonexistent:"}};
  const std::vector<Case> cases = {
      {missing, ENOENT}, {not_executable, EACCES}, {bad_cwd, ENOENT}, {empty_entry, ENOENT}};
  for (const auto& tc : cases) {
    bool called = false;
    auto run = run_limited(tc.command, in(seconds(20)), std::nullopt,
                           [&](uint32_t) { called = true; },
                           [&](const std::string&) { called = true; });
    ASSERT_FALSE(run.ok()) << tc.command.program;
    EXPECT_EQ(run.fail().code, "run.startFailed");
    EXPECT_EQ(run.fail().params["detail"], std::error_code(tc.error, std::generic_category()).message());
    EXPECT_FALSE(called);
  }
}

TEST(RunLimited, ExitStatusAndCapturedOutput) {
  struct Case {
    std::string script;
    bool success;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, ""},
      {"exit 1", false, ""},
      {"printf out; printf err >&2; printf more", true, "outmoreerr"},  // stdout, then stderr
      {"cat; echo done", true, "done\n"},  // standard input is the null device
      {"echo bye; kill -TERM $$", false, "bye\n"},
  };
  for (const auto& tc : cases) {
    auto run = run_limited(sh(tc.script), in(seconds(20)));
    ASSERT_TRUE(run.ok()) << tc.script;
    EXPECT_EQ(run->success, tc.success) << tc.script;
    EXPECT_EQ(run->output, tc.output) << tc.script;
    EXPECT_FALSE(run->timed_out || run->cancelled || run->limit.has_value()) << tc.script;
  }
}

TEST(RunLimited, CommandEnvironmentWorkingFolderAndSearch) {
  TempDir tmp;
  const fs::path bin = tmp.path / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "greet") << "#!/bin/sh\necho \"$GREETING from $(pwd)\"\n";
  fs::permissions(bin / "greet", fs::perms(0755));
  Command command;
  command.program = "greet";  // found in the child's PATH, not the process's
  command.cwd = tmp.path;
  command.env = {{"PATH", "/usr/bin:" + bin.native() + ":/bin"}, {"GREETING", "hi"}, {"GREETING", "hello"}};
  auto run = run_limited(command, in(seconds(20)));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "hello from " + fs::canonical(tmp.path).native() + "\n");
}

TEST(RunLimited, ChildStartsWithDefaultSignalsAndNoStrayDescriptors) {
  // A descriptor opened without O_CLOEXEC, SIGTERM ignored and blocked in the caller.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(::dup2(leaked, 200), 0);
  ::close(leaked);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &saved);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  auto fds = run_limited(sh("ls /proc/$$/fd"), in(seconds(20)));
  auto term = run_limited(sh("kill -TERM $$; echo survived"), in(seconds(20)));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGTERM, &saved, nullptr);
  ::close(200);
  ASSERT_TRUE(fds.ok());
  EXPECT_THAT(fds->output, Not(HasSubstr("200")));
  ASSERT_TRUE(term.ok());
  EXPECT_FALSE(term->success);
  EXPECT_EQ(term->output, "");
}

TEST(RunLimited, DeadlineKillsTheWholeGroup) {
  TempDir tmp;
  const fs::path pid_file = tmp.path / "pid";
  for (auto deadline : {in(seconds(1)), in(seconds(-1))}) {
    // The pid file appears whole (a rename) and only after "started" was written, so whenever
    // it is there the output must hold that line.
    auto run = run_limited(
        sh("echo started; sleep 60 & echo $! > pid.tmp && mv pid.tmp pid; wait", tmp.path),
        deadline);
    ASSERT_TRUE(run.ok());
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->success || run->cancelled || run->limit.has_value());
    if (fs::exists(pid_file)) {  // the passed deadline may strike before the shell got this far
      EXPECT_EQ(run->output, "started\n");
      EXPECT_TRUE(gone_soon(read_pid(pid_file)));
      fs::remove(pid_file);
    }
  }
}

TEST(RunLimited, GrandchildrenNeverHoldTheRun) {
  TempDir tmp;
  const fs::path pid_file = tmp.path / "pid";
  // In the group: killed as soon as the direct child has ended.
  auto in_group = run_limited(sh("sleep 60 & echo $! > pid; echo parent done", tmp.path), in(seconds(60)));
  ASSERT_TRUE(in_group.ok());
  EXPECT_TRUE(in_group->success);
  EXPECT_EQ(in_group->output, "parent done\n");
  EXPECT_TRUE(gone_soon(read_pid(pid_file)));

  // In a session of its own, holding the pipes: the run ends without waiting for it, both after
  // a normal exit and after the deadline. The script goes on only once the holder has left the
  // group, so the group kill can never reach it first.
  const std::string kDetachedHolder =
      "setsid sh -c 'echo $$ > pid.tmp && mv pid.tmp pid; exec sleep 60' & "
      "while [ ! -s pid ]; do sleep 0.01; done; ";
  struct Case {
    std::string script;
    seconds timeout;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {kDetachedHolder + "echo x", seconds(60), false},
      {kDetachedHolder + "echo x; sleep 60", seconds(1), true},
  };
  for (const auto& tc : cases) {
    fs::remove(pid_file);
    auto run = run_limited(sh(tc.script, tmp.path), in(tc.timeout));
    ASSERT_TRUE(run.ok()) << tc.script;
    pid_t holder = read_pid(pid_file);
    EXPECT_TRUE(alive(holder)) << "the run waited for the grandchild";
    ::kill(holder, SIGKILL);
    EXPECT_EQ(run->timed_out, tc.timed_out);
    EXPECT_EQ(run->success, !tc.timed_out);
    EXPECT_EQ(run->output, "x\n");
  }
}

// The bytes python writes for the flood cases: numbered lines, `size` bytes in all.
std::string flood_bytes(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %07zu\n", i);
    out += line;
  }
  out.resize(size);
  return out;
}

TEST(RunLimited, LongStreamsKeepHeadAndTailWithAnOmissionLine) {
  const std::string generate =
      "import sys\nsize=int(sys.argv[1])\nout=b''.join(b'line %07d\\n' % i for i in range(size//13+1))[:size]\n"
      "sys.stdout.buffer.write(out)\nsys.stdout.flush()\nsys.stderr.write('E')\n";
  for (size_t size : {size_t{1048576}, size_t{3} * 1048576, size_t{1048577}}) {
    Command command = python(generate);
    command.args.push_back(std::to_string(size));
    auto run = run_limited(command, in(seconds(60)));
    ASSERT_TRUE(run.ok());
    ASSERT_TRUE(run->success);
    const std::string stream = flood_bytes(size);
    const std::string& output = run->output;
    ASSERT_EQ(output.back(), 'E');
    const std::string out = output.substr(0, output.size() - 1);
    if (size <= 1048576) {
      EXPECT_TRUE(out == stream);
      continue;
    }
    EXPECT_LE(out.size(), 1048576u);
    size_t marker = out.find("[... ");
    ASSERT_NE(marker, std::string::npos);
    size_t marker_end = out.find(" bytes left out ...]\n", marker);
    ASSERT_NE(marker_end, std::string::npos);
    const std::string head = out.substr(0, marker);
    const std::string tail = out.substr(marker_end + 21);
    // Whole lines on both sides, the head a prefix and the tail a suffix of the stream.
    ASSERT_EQ(head.back(), '\n');
    EXPECT_EQ(stream.compare(0, head.size(), head), 0);
    EXPECT_EQ(stream.compare(stream.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_EQ(stream[stream.size() - tail.size() - 1], '\n');
    EXPECT_GE(head.size(), 512u * 1024 - 4096 - 64);
    EXPECT_GE(tail.size(), 512u * 1024 - 4096);
    const uint64_t left_out = std::stoull(out.substr(marker + 5, marker_end - marker - 5));
    EXPECT_EQ(left_out, stream.size() - head.size() - tail.size());
  }
}

// Collects on_lines calls; `release` creates a file the child waits for, so the child is
// still running when a poll delivers what it printed.
struct LineLog {
  std::vector<std::string> lines;
  void add(const std::string& batch) {
    std::stringstream in(batch);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
};

TEST(RunLimited, LinesSplitAtCrOrLfCutAt4096BytesAndDecoded) {
  TempDir tmp;
  const std::string code =
      "import sys\n"
      "sys.stdout.buffer.write(b'a\\r\\nb\\n\\n' + b'x' * 10000 + b'\\n\\xffok\\r')\n"
      "sys.stderr.buffer.write(b'\\n\\nlast without end')\n";
  LineLog log;
  int calls = 0;
  auto run = run_limited(python(code), in(seconds(20)), std::nullopt, {},
                         [&](const std::string& batch) {
                           ++calls;
                           EXPECT_FALSE(batch.empty());
                           EXPECT_NE(batch.back(), '\n');
                           log.add(batch);
                         });
  ASSERT_TRUE(run.ok());
  EXPECT_GE(calls, 1);
  const std::vector<std::string> out_lines = {"a", "b", std::string(4096, 'x'), "\xEF\xBF\xBDok"};
  // The two streams interleave only between each other's lines.
  std::vector<std::string> from_out, from_err;
  for (const auto& line : log.lines) {
    (line == "last without end" ? from_err : from_out).push_back(line);
  }
  EXPECT_EQ(from_out, out_lines);
  EXPECT_EQ(from_err, std::vector<std::string>{"last without end"});
  // The capture is not cut by the line rule.
  EXPECT_THAT(run->output, HasSubstr(std::string(10000, 'x')));
}

TEST(RunLimited, InvalidUtf8IsReplacedPerStream) {
  // A sequence begun at the end of standard output is not completed by standard error.
  auto run = run_limited(sh("printf '\\377a\\344\\270'; printf '\\255b' >&2"), in(seconds(20)));
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->output, "\xEF\xBF\xBD" "a" "\xEF\xBF\xBD" "\xEF\xBF\xBD" "b");
}

TEST(RunLimited, PageMarksCountedAndEmptyBracketsBlockTheLine) {
  TempDir tmp;
  struct Case {
    std::string text;  // printed before the sentinel mark "\n[0"
    uint32_t pages;
  };
  const std::vector<Case> cases = {
      {"[1] [2]\n[3]", 3},
      {"(./a.tex [1] (./b.tex)[2]}[3]>[4] ][5]", 5},
      {"x[1] [a] [ 1] [", 0},
      {"[] [1\n [2]", 1},  // box contents after an empty bracket pair do not count
      {"Overfull \\hbox []|[]\\OT1/cmr [1]\n[2]", 1},
  };
  for (const auto& tc : cases) {
    const fs::path flag = tmp.path / "seen";
    std::error_code ec;
    fs::remove(flag, ec);
    Command command = sh("printf '%s\\n[0' \"$1\"; while [ ! -e seen ]; do sleep 0.01; done", tmp.path);
    command.args.push_back("sh");
    command.args.push_back(tc.text);
    std::vector<uint32_t> reports;
    auto run = run_limited(command, in(seconds(30)), std::nullopt, [&](uint32_t pages) {
      reports.push_back(pages);
      if (pages == tc.pages + 1) std::ofstream(tmp.path / "seen") << "";
    });
    ASSERT_TRUE(run.ok());
    EXPECT_FALSE(run->timed_out) << tc.text << ": page count never reached " << tc.pages + 1;
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), tc.pages + 1) << tc.text;
  }
}

TEST(RunLimited, FileSizeCapIsReportedOnlyWithLimits) {
  TempDir tmp;
  const RunLimits limits{uint64_t{4} << 30, 10000};
  struct Case {
    std::string script;
    std::optional<RunLimits> limits;
    std::optional<LimitKind> want;
  };
  const std::vector<Case> cases = {
      {"exec head -c 100000 /dev/zero > big", limits, LimitKind::FileSize},
      {"kill -XFSZ $$", limits, LimitKind::FileSize},
      {"kill -XFSZ $$", std::nullopt, std::nullopt},
      {"exec head -c 5000 /dev/zero > small", limits, std::nullopt},
  };
  for (const auto& tc : cases) {
    auto run = run_limited(sh(tc.script, tmp.path), in(seconds(20)), tc.limits);
    ASSERT_TRUE(run.ok());
    EXPECT_EQ(run->limit, tc.want) << tc.script;
    EXPECT_EQ(run->success, tc.script.find("small") != std::string::npos) << tc.script;
    EXPECT_FALSE(run->timed_out);
  }
  EXPECT_EQ(fs::file_size(tmp.path / "big"), 10000u);
}

TEST(RunLimited, MemoryCapKillsTheChild) {
  const RunLimits limits{64u << 20, uint64_t{2} << 30};
  auto run = run_limited(python("import time\nb = b'x' * (200 << 20)\nprint('allocated', flush=True)\n"
                                "time.sleep(60)\n"),
                         in(seconds(60)), limits);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->limit, LimitKind::Memory);
  EXPECT_FALSE(run->success || run->timed_out || run->cancelled);
}

// The kernel's caps on processor time and address space hold in the program as given, and only
// when given; a program that spends its processor time ends as the CPU cap's.
TEST(RunLimited, ProcessorAndAddressSpaceCaps) {
  RunLimits capped{0, uint64_t{1} << 30};
  capped.cpu_seconds = 7;
  capped.address_space_bytes = uint64_t{3} << 30;
  auto run = run_limited(sh("ulimit -t; ulimit -v; ulimit -c"), in(seconds(60)), capped);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->success) << run->output;
  EXPECT_EQ(run->output, "7\n" + std::to_string((uint64_t{3} << 30) / 1024) + "\n0\n");

  auto plain = run_limited(sh("ulimit -t; ulimit -v"), in(seconds(60)), RunLimits{0, 1u << 30});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->output, "unlimited\nunlimited\n");

  // A busy loop ends at its allowance of one second of processor time; the deadline only turns
  // a hang into a failure.
  RunLimits one_second{0, 1u << 30};
  one_second.cpu_seconds = 1;
  auto busy = run_limited(sh("while :; do :; done"), in(seconds(600)), one_second);
  ASSERT_TRUE(busy.ok());
  EXPECT_EQ(busy->limit, LimitKind::Cpu);
  EXPECT_FALSE(busy->success || busy->timed_out || busy->cancelled);
}

// The install progress record's answer while the gate test runs.
std::atomic<bool> g_still_cancellable{true};
bool test_gate() { return g_still_cancellable.load(); }

TEST(RunLimited, CancelFlagStopsOnlyCancellableRuns) {
  TempDir tmp;
  clear_install_cancel();
  set_install_cancel();
  // Not cancellable: the flag is not looked at.
  auto plain = run_limited(sh("echo ran"), in(seconds(20)), std::nullopt, {}, {}, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->success);
  EXPECT_FALSE(plain->cancelled);

  // Without an install under way (no gate) the flag cancels nothing.
  auto no_install = run_limited(sh("echo ran"), in(seconds(20)), std::nullopt, {}, {}, true);
  ASSERT_TRUE(no_install.ok());
  EXPECT_TRUE(no_install->success);
  EXPECT_FALSE(no_install->cancelled);

  // The cancel arrives once the child has printed its first line.
  set_install_cancel_gate(test_gate);
  g_still_cancellable = true;
  clear_install_cancel();
  auto cancelled = run_limited(sh("echo waiting; sleep 60"), in(seconds(60)), std::nullopt, {},
                               [](const std::string&) { set_install_cancel(); }, true);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_FALSE(cancelled->success || cancelled->timed_out || cancelled->limit.has_value());
  EXPECT_EQ(cancelled->output, "waiting\n");

  // The install went past its cancellable phase: the flag alone no longer stops the run.
  g_still_cancellable = false;
  auto past = run_limited(sh("echo go; while [ ! -e seen ]; do sleep 0.01; done", tmp.path),
                          in(seconds(30)), std::nullopt, {},
                          [&](const std::string&) { std::ofstream(tmp.path / "seen") << ""; }, true);
  set_install_cancel_gate(nullptr);
  EXPECT_TRUE(clear_install_cancel());
  EXPECT_FALSE(install_cancel_requested());
  ASSERT_TRUE(past.ok());
  EXPECT_TRUE(past->success);
  EXPECT_FALSE(past->cancelled);
}

TEST(RunLimited, ThrowingCallbackStopsTheChildAndPropagates) {
  TempDir tmp;
  const fs::path pid_file = tmp.path / "pid";
  auto run = [&] {
    return run_limited(sh("echo $$ > pid; echo hi; sleep 60", tmp.path), in(seconds(60)),
                       std::nullopt, {},
                       [](const std::string&) { throw std::runtime_error("callback failed"); });
  };
  EXPECT_THROW(run(), std::runtime_error);
  EXPECT_TRUE(gone_soon(read_pid(pid_file)));
}

TEST(RunLimited, RelativePathEntryRunsTheProgramItFound) {
  // The tool found through the relative entry "bin" of the service's folder runs, not a file of
  // the same name in the child's working folder.
  TempDir service, project;
  auto write_tool = [](const fs::path& file, const std::string& says) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\necho " << says << "\n";
    fs::permissions(file, fs::perms::owner_all);
  };
  write_tool(service.path / "bin" / "tool", "service-tool");
  write_tool(project.path / "bin" / "tool", "project-file");
  const fs::path before = fs::current_path();
  fs::current_path(service.path);
  Command command;
  command.program = "tool";
  command.env.emplace_back("PATH", "bin:/usr/bin:/bin");
  command.cwd = project.path;
  auto result = run_limited(command, in(seconds(20)), std::nullopt, {}, {});
  fs::current_path(before);
  ASSERT_TRUE(result.ok()) << result.fail().message;
  EXPECT_EQ(result->output, "service-tool\n");
}

// Writes only beneath the listed folders, for the child and what it starts; with a read list,
// reads and program starts only beneath those and the write folders. Missing folders are
// skipped.
TEST(RunLimited, ConfinementLimitsWritesAndOptionallyReads) {
  if (landlock_abi() == 0) GTEST_SKIP() << "the kernel has no Landlock";
  TempDir tmp;
  const fs::path allowed = tmp.path / "allowed";
  const fs::path other = tmp.path / "other";
  fs::create_directories(allowed);
  fs::create_directories(other);
  std::ofstream(other / "secret") << "s";
  Confinement writes{.write_beneath = {allowed, tmp.path / "missing", "/dev"}, .read_beneath = {}};
  const std::vector<fs::path> system = {"/usr", "/bin", "/lib", "/lib64", "/etc"};
  Confinement reads{.write_beneath = {allowed, "/dev"}, .read_beneath = system};
  struct Case {
    std::string script;
    Confinement confine;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"echo a > allowed/a && echo ok", writes, "ok\n"},
      {"echo b > other/b || echo refused", writes, "refused\n"},
      {"sh -c 'echo c > other/c' || echo refused", writes, "refused\n"},  // inherited
      {"mkdir other/d || echo refused", writes, "refused\n"},
      {"mv allowed/a other/a || echo refused", writes, "refused\n"},
      {"cat other/secret", writes, "s"},
      {"cat other/secret || echo refused", reads, "refused\n"},
      {"echo e > allowed/e && cat allowed/e", reads, "e\n"},
  };
  for (const auto& tc : cases) {
    Command command = sh("exec 2>/dev/null; " + tc.script, tmp.path);
    command.confine = tc.confine;
    auto run = run_limited(command, in(seconds(20)));
    ASSERT_TRUE(run.ok()) << tc.script << ": " << run.fail().message;
    EXPECT_EQ(run->output, tc.output) << tc.script;
  }
  EXPECT_TRUE(fs::exists(allowed / "a"));
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(fs::exists(other / name)) << name;
}

// The program runs under a keeper that leads the group and the session (so the program has no
// controlling terminal); both are gone once the run ends, and the program's exit status and
// signal are what the run reports.
TEST(RunLimited, ProgramRunsUnderAKeeperThatEndsAsItDid) {
  TempDir tmp;
  auto run = run_limited(sh("echo $PPID > keeper; cut -d' ' -f5 /proc/$$/stat > group; "
                            "cut -d' ' -f6 /proc/$$/stat > session; exit 3",
                            tmp.path),
                         in(seconds(20)));
  ASSERT_TRUE(run.ok());
  EXPECT_FALSE(run->success);
  pid_t keeper = read_pid(tmp.path / "keeper");
  EXPECT_EQ(read_pid(tmp.path / "group"), keeper) << "the keeper leads the program's group";
  EXPECT_EQ(read_pid(tmp.path / "session"), keeper) << "the keeper leads the program's session";
  EXPECT_TRUE(gone_soon(keeper));
}

// The state letter of process `pid` as /proc tells ("T": stopped); empty when it is gone.
std::string state_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2, 1);
}

// Stops the process `pid`; whether it was then seen stopped.
bool stop_process(pid_t pid) {
  return ::kill(pid, SIGSTOP) == 0 && quor_test::eventually([&] { return state_of(pid) == "T"; });
}

// A program that stands for a stalled lookup: it writes its keeper's pid to "keeper" and its own
// to "pid" in `folder` and does nothing until the file "go" is there.
Command gated(const fs::path& folder) {
  return sh("echo $PPID > keeper; echo $$ > pid.tmp && mv pid.tmp pid; "
            "while [ ! -e go ]; do sleep 0.02; done",
            folder);
}

// What a run in a child process (a stand-in for `quor build` or the service) came to, and when.
struct ChildRun {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  // Its exit status: 0 for a run that ended by itself with status 0, 1 for one cut short at its
  // limit, 2 for anything else; -1 for one still running after the wait's bound (then killed).
  int status = -1;
  std::chrono::steady_clock::time_point ended;

  // Waits for the child's end, at most `bound`.
  void wait(seconds bound = seconds(120)) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    int raw = 0;
    while (::waitpid(pid, &raw, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() >= give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ended = std::chrono::steady_clock::now();
        status = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ended = std::chrono::steady_clock::now();
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
};

// Forks a child that runs `command` with run_limited_unstopped and a limit of `limit`, on a
// thread of its own as the service runs a compile (this process's SIGCONT handler may then run on
// another thread than the run's).
ChildRun run_in_child(const Command& command, std::chrono::milliseconds limit) {
  ChildRun child;
  child.started = std::chrono::steady_clock::now();
  const pid_t parent = ::getpid();
  child.pid = ::fork();
  if (child.pid == 0) {
    quor_test::die_with_parent(parent);
    int status = 2;
    std::thread([&] {
      Result<RunOutput> run = run_limited_unstopped(command, limit);
      if (run.ok() && run->success) status = 0;
      if (run.ok() && run->timed_out) status = 1;
    }).join();
    ::_exit(status);
  }
  return child;
}

// A lookup that stalls costs its limit once, however it ends. A stop of the process that runs
// it, alone or with the program, for longer than the limit is no time of it: the run goes on and
// ends as it would have without the stop, once let on after the continue. A stop of the program
// alone, or of the keeper it runs under, while the process runs on is time of the run: it is cut
// short at its limit, not later, and the stopped processes go.
TEST(TimeLimit, OnlyAStopOfItsOwnProcessIsNoTimeOfItsLimit) {
  const auto limit = std::chrono::milliseconds(2000);
  const auto pause = limit + std::chrono::milliseconds(1000);
  struct Case {
    const char* what;
    bool program;  // the program is stopped
    bool keeper;   // the keeper it runs under is stopped
    bool process;  // the process that runs it is stopped, then continued and the run let on
  };
  const Case cases[] = {{"a stall", false, false, false},
                        {"the program stopped alone", true, false, false},
                        {"its keeper stopped alone", false, true, false},
                        {"its process stopped", false, false, true},
                        {"its process stopped with the program", true, false, true}};
  std::vector<TempDir> folders(std::size(cases));
  std::vector<ChildRun> children;
  for (size_t i = 0; i < std::size(cases); ++i) {
    children.push_back(run_in_child(gated(folders[i].path), limit));
  }
  // Each case at once, on a thread of its own: the test costs one pause.
  std::vector<std::thread> steps;
  std::vector<std::chrono::steady_clock::time_point> let_on(std::size(cases));
  std::vector<std::pair<pid_t, pid_t>> runs(std::size(cases));  // keeper, program
  for (size_t i = 0; i < std::size(cases); ++i) {
    steps.emplace_back([&, i] {
      const Case& c = cases[i];
      const fs::path& folder = folders[i].path;
      ChildRun& child = children[i];
      ASSERT_TRUE(quor_test::eventually([&] { return fs::exists(folder / "pid"); }));
      const pid_t program = read_pid(folder / "pid");
      const pid_t keeper = read_pid(folder / "keeper");
      runs[i] = {keeper, program};
      for (auto [stops, pid] : {std::pair{c.program, program}, std::pair{c.keeper, keeper},
                                std::pair{c.process, child.pid}}) {
        if (stops) {
          EXPECT_TRUE(stop_process(pid)) << c.what;
        }
      }
      if (!c.process) {
        // Never continued: the limit ends it, or the wait's bound does.
        child.wait(seconds(30));
        return;
      }
      std::this_thread::sleep_for(pause);
      EXPECT_EQ(::kill(child.pid, SIGCONT), 0) << c.what;
      if (c.program) {
        EXPECT_EQ(::kill(program, SIGCONT), 0) << c.what;
      }
      // Let on only once continued: a run cut short meanwhile would be cut short now.
      quor_test::write_text(folder / "go", "");
      let_on[i] = std::chrono::steady_clock::now();
      child.wait();
    });
  }
  for (std::thread& step : steps) step.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ChildRun& child = children[i];
    const double took = std::chrono::duration<double>(child.ended - child.started).count();
    if (!c.process) {
      EXPECT_EQ(child.status, 1) << c.what << ": not cut short at its limit (-1: still running "
                                              "when the wait gave up)";
      EXPECT_GE(took, std::chrono::duration<double>(limit).count()) << c.what;
      EXPECT_LT(took, std::chrono::duration<double>(limit).count() + 5) << c.what;
      EXPECT_TRUE(gone_soon(runs[i].first) && gone_soon(runs[i].second))
          << c.what << ": a stopped process of the run outlived it";
    } else {
      EXPECT_EQ(child.status, 0) << c.what << ": the stop was counted as the run's time";
      EXPECT_GE(took, std::chrono::duration<double>(pause).count()) << c.what;
      // Once let on, it ends at once.
      EXPECT_LT(std::chrono::duration<double>(child.ended - let_on[i]).count(), 5) << c.what;
    }
    // Nothing of a run outlives the test, whatever came of it.
    if (runs[i].first > 0 && alive(runs[i].first)) ::kill(-runs[i].first, SIGKILL);
  }
}

// The first child of any thread of process `pid`, as soon as there is one (at most `bound` after
// the call); 0 when none came.
pid_t first_child_of(pid_t pid, std::chrono::milliseconds bound) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      std::ifstream children(task.path() / "children");
      pid_t child = 0;
      if (children >> child && child > 0) return child;
    }
    if (error) return 0;
  }
  return 0;
}

// A keeper stopped as soon as it is forked, before it could tell the run its program's id (or
// had the program started at all), holds the run no longer than its limit: the run ends at it,
// and the keeper goes with whatever it started. Several runs at once, so that most stops land
// before the keeper's report.
TEST(TimeLimit, AKeeperStoppedBeforeItReportsEndsItsRunAtTheLimit) {
  const auto limit = std::chrono::milliseconds(1000);
  constexpr int kRuns = 6;
  std::vector<TempDir> folders(kRuns);
  std::vector<ChildRun> children;
  children.reserve(kRuns);  // the stoppers hold on to their run
  std::vector<pid_t> keepers(kRuns, 0);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < kRuns; ++i) {
    children.push_back(run_in_child(sh("echo $$ > pid; sleep 30", folders[i].path), limit));
    stoppers.emplace_back([&, i] {
      keepers[i] = first_child_of(children[i].pid, std::chrono::seconds(30));
      if (keepers[i] > 0) ::kill(keepers[i], SIGSTOP);
      children[i].wait(seconds(11));
    });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const ChildRun& child = children[i];
    EXPECT_GT(keepers[i], 0) << "no keeper was seen";
    const double took = std::chrono::duration<double>(child.ended - child.started).count();
    EXPECT_EQ(child.status, 1) << "not cut short at its limit (-1: still running when the wait "
                                  "gave up after "
                               << took << " s)";
    EXPECT_LT(took, std::chrono::duration<double>(limit).count() + 5);
    if (keepers[i] > 0) {
      EXPECT_TRUE(gone_soon(keepers[i])) << "the stopped keeper outlived its run";
      if (alive(keepers[i])) ::kill(-keepers[i], SIGKILL), ::kill(keepers[i], SIGKILL);
    }
    if (fs::exists(folders[i].path / "pid")) {
      const pid_t program = read_pid(folders[i].path / "pid");
      EXPECT_TRUE(gone_soon(program)) << "the program outlived its run";
      if (alive(program)) ::kill(program, SIGKILL);
    }
  }
}

// A gap between two looks at a limit that no continue of this process explains (a thread that
// did not run for a while, on a loaded machine, say) is time of the limit: a limit that ended
// meanwhile has passed, its end did not move, and the look answers within the short wait it gives
// a continue still being counted on another thread.
TEST(TimeLimit, AGapWithoutAContinueIsTimeOfTheLimit) {
  const TimeLimit limit = TimeLimit::after(std::chrono::milliseconds(300));
  const auto end = limit.end();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(limit.passed());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2))
      << "the look waited for a continue without bound";
  EXPECT_EQ(limit.end().time_since_epoch().count(), end.time_since_epoch().count())
      << "the end moved on";
  EXPECT_EQ(limit.paused(), std::chrono::steady_clock::duration::zero());
}

// Whether the process `pid` stands stopped; system calls only (for a child forked from a process
// that has threads).
bool seen_stopped(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[256];
  const ssize_t n = ::read(fd, stat, sizeof stat);
  ::close(fd);
  for (ssize_t i = n - 1; i > 0; --i) {
    if (stat[i] == ')') return i + 2 < n && stat[i + 2] == 'T';
  }
  return false;
}

// Stops this process until a helper it forks continues it, `hold` after it saw it stopped.
void stop_self_for(std::chrono::milliseconds hold) {
  const pid_t self = ::getpid();
  const pid_t helper = ::fork();
  if (helper == 0) {
    while (!seen_stopped(self)) ::usleep(5000);
    ::usleep(static_cast<useconds_t>(hold.count() * 1000));
    ::kill(self, SIGCONT);
    ::_exit(0);
  }
  ::raise(SIGSTOP);
  ::waitpid(helper, nullptr, 0);
}

// In a child: the continue of a stop counted by another thread only after this one looked at
// its limits, as in the service, where the kernel runs the handler on any thread as all of them
// wake: a look that would find its limit passed waits for that count, and a later look of a
// limit that did not counts the stop then.
int late_continue_case() {
  sigset_t cont;
  ::sigemptyset(&cont);
  ::sigaddset(&cont, SIGCONT);
  // Made before SIGCONT is blocked anywhere, so that the handler is in place.
  const TimeLimit passing = TimeLimit::after(std::chrono::seconds(1));
  const TimeLimit lasting = TimeLimit::after(std::chrono::seconds(30));
  ::pthread_sigmask(SIG_BLOCK, &cont, nullptr);
  // The one thread that may run the handler unblocks it only 20 ms after the stop ended (after
  // 10 s at the latest).
  std::atomic<bool> watching{false};
  std::thread late([&cont, &watching] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto before = std::chrono::steady_clock::now();
    watching = true;
    while (before < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto now = std::chrono::steady_clock::now();
      if (now - before > std::chrono::milliseconds(1000)) break;
      before = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::pthread_sigmask(SIG_UNBLOCK, &cont, nullptr);
  });
  while (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_self_for(std::chrono::milliseconds(1500));
  const bool lasting_passed = lasting.passed();
  const bool passing_passed = passing.passed();
  late.join();
  if (lasting_passed) return 10;
  if (passing_passed) return 11;
  if (passing.paused() < std::chrono::milliseconds(1400)) return 12;
  if (lasting.paused() < std::chrono::milliseconds(1400)) return 13;
  return 0;
}

TEST(TimeLimit, AContinueCountedOnAnotherThreadAfterTheLookStillCounts) {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    quor_test::die_with_parent(parent);
    ::_exit(late_continue_case());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: a limit that did not pass was taken as passed, 11: one "
                                       "the stop would pass, 12 and 13: the stop went uncounted";
}

// In a process of its own, as the first limit of a program that already handles SIGCONT: that
// handler still runs on every continue, and the limit counts the stop all the same.
int continue_handler_case() {
  static std::atomic<int> earlier{0};
  struct sigaction action {};
  action.sa_handler = [](int) { earlier.fetch_add(1); };
  ::sigemptyset(&action.sa_mask);
  if (::sigaction(SIGCONT, &action, nullptr) != 0) return 10;
  const TimeLimit limit = TimeLimit::after(std::chrono::seconds(2));
  ::raise(SIGCONT);
  if (earlier.load() != 1) return 11;
  // Continued 3 s after it was stopped.
  stop_self_for(std::chrono::milliseconds(3000));
  if (earlier.load() != 2) return 13;
  if (limit.passed()) return 14;
  if (limit.paused() < std::chrono::milliseconds(2500)) return 15;
  return 0;
}

// The folders of this test program go before a death test's child leaves.
[[noreturn]] void leave_child(int status) {
  for (const fs::path& folder : quor_test::folders_removed_at_exit()) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  ::_exit(status);
}

volatile sig_atomic_t g_told_to_end = 0;

// A stop of this process is no time of its limit wherever it lands, also in the middle of a look
// at the limit: a child looks at a 800 ms limit without a break while this test stops it for a
// second, eight times, 20 ms apart; it ends, when told to, with whether it ever saw the limit
// passed.
TEST(TimeLimit, AStopInTheMiddleOfALookIsStillNoTime) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    quor_test::die_with_parent(parent);
    struct sigaction told {};
    told.sa_handler = [](int) { g_told_to_end = 1; };
    ::sigaction(SIGUSR1, &told, nullptr);
    const TimeLimit limit = TimeLimit::after(std::chrono::milliseconds(800));
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    while (!g_told_to_end) {
      if (limit.passed()) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  for (int stop = 0; stop < 8 && alive(child); ++stop) {
    ::usleep(20000);
    ::kill(child, SIGSTOP);
    EXPECT_TRUE(quor_test::eventually([&] { return seen_stopped(child) || !alive(child); }));
    ::usleep(1000000);
    ::kill(child, SIGCONT);
  }
  ::kill(child, SIGUSR1);
  ChildRun run{.pid = child};
  run.wait(seconds(30));
  EXPECT_EQ(run.status, 0) << "1: the limit passed after a stop; -1: still running after 30 s";
}

TEST(TimeLimit, AnEarlierContinueHandlerStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(leave_child(continue_handler_case()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quor
