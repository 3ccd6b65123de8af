/*
 * Runs real shell commands through the child's whole life: input fed and both outputs drained, a
 * reader that closes its input, a running child dropped, and a program that does not exist.
 */
#include "core/pipechild.h"

#include <signal.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

namespace quor {
namespace {

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Reads both streams to their ends.
void drain(PipeChild& child, std::string& out, std::string& err, size_t err_cap = 1 << 20) {
  // One stream may end well before the other, so the loop goes on until both have; a pump that
  // times out just leads to another round.
  while (!child.out_done() || !child.err_done())
    ASSERT_FALSE(child.pump(out, err, std::chrono::milliseconds(1000), err_cap));
}

TEST(PipeChild, FeedsInputAndReadsBothStreams) {
  Command c = sh("cat; echo to-err >&2; printf \"$V\"; exit 3");
  c.env = {{"V", "var"}};
  Result<PipeChild> child = PipeChild::start(c);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->write_input_and_close("input\n"));
  std::string out, err;
  drain(*child, out, err, 3);
  EXPECT_EQ(out, "input\nvar");
  EXPECT_EQ(err, "to-");  // capped
  ChildExit exit;
  ASSERT_FALSE(child->wait(exit));
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 3);
}

TEST(PipeChild, ClosedInputIsAnErrorNotASignalAndDroppingKills) {
  // The shell closes its input but stays alive in sleep, so the error comes from the closed pipe
  // end and not from the child's exit.
  Result<PipeChild> quitter = PipeChild::start(sh("exec 0<&-; sleep 0.2"));
  ASSERT_TRUE(quitter.ok());
  std::string big(8 << 20, 'x');  // far more than a pipe holds
  EXPECT_EQ(quitter->write_input_and_close(big), std::errc::broken_pipe);

  pid_t pid = -1;
  {
    // With exec the sleep replaces the shell and keeps its pid, so the kill reaches the sleep
    // itself.
    Result<PipeChild> sleeper = PipeChild::start(sh("exec sleep 30"));
    ASSERT_TRUE(sleeper.ok());
    pid = sleeper->pid();
    ASSERT_TRUE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  }
  // Killed and reaped: no zombie is left under that id.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  // The fork succeeds here and execve fails in the child, so this covers the errno's way back to
  // the parent.
  Result<PipeChild> missing = PipeChild::start(Command{"/nonexistent/program", {}, {}, {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.fail().code, "run.startFailed");
}

}  // namespace
}  // namespace quor
