// The shared child-process harness: the environment reaches the child
// through execve without touching the test's own, and the streams go where
// the options say.
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tests/support/bkctl_runner.h"

namespace {

using bk::testing::BkctlRunner;
using bk::testing::ChildOptions;
using bk::testing::ChildProcess;

// BK_HARNESS_KEPT must reach the child unchanged, BK_HARNESS_GONE removed, BK_HARNESS_SET replaced
// and BK_HARNESS_NEW added.
TEST(ChildProcessTest, EnvironmentIsTheChildsOwn) {
  ::setenv("BK_HARNESS_KEPT", "kept", 1);
  ::setenv("BK_HARNESS_GONE", "gone", 1);
  ::setenv("BK_HARNESS_SET", "old", 1);
  ChildOptions options;
  options.setEnv = {"BK_HARNESS_SET=new value", "BK_HARNESS_NEW=1"};
  options.unsetEnv = {"BK_HARNESS_GONE"};
  // ${BK_HARNESS_GONE-unset} prints "unset" only when the variable is absent, not when it is
  // empty; grep -c shows the replaced variable appears once, not twice.
  ChildProcess child(
      {"sh", "-c",
       "echo \"$BK_HARNESS_KEPT|${BK_HARNESS_GONE-unset}|$BK_HARNESS_SET|$BK_HARNESS_NEW\"; "
       "env | grep -c '^BK_HARNESS_SET='"},
      options);
  EXPECT_EQ(child.ReadAll(), "kept|unset|new value|1\n1\n");
  EXPECT_EQ(bk::testing::ExitCode(child.Wait()), 0);
  // The test's own environment keeps its values because ChildEnvironment builds a separate list
  // for execve.
  EXPECT_STREQ(std::getenv("BK_HARNESS_SET"), "old");
  EXPECT_STREQ(std::getenv("BK_HARNESS_GONE"), "gone");
}

// 143 is 128 + SIGTERM (15); 127 is the child's _exit after execve fails on a path that, holding a
// '/', is not looked up in PATH.
TEST(ChildProcessTest, StreamsStatusesAndSignals) {
  BkctlRunner run;
  // clang-format off
  const struct { std::vector<std::string> argv; std::string input; int exitCode; std::string out, err; } cases[] = {
    {{"sh", "-c", "cat; echo e >&2"},  "in\n", 0,   "in\n", "e\n"},
    {{"sh", "-c", "exit 3"},           "",     3,   "",     ""},
    {{"sh", "-c", "kill -TERM $$"},    "",     143, "",     ""},
    {{"/nonexistent/program"},         "",     127, "",     ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    const bk::testing::BkctlOutcome o = run.RunProgram(c.argv, c.input);
    EXPECT_EQ(o.exitCode, c.exitCode) << c.argv.back();
    EXPECT_EQ(o.out, c.out) << c.argv.back();
    EXPECT_EQ(o.err, c.err) << c.argv.back();
  }

  ChildOptions merged;
  merged.stderrToStdout = true;
  // With stderrToStdout both streams share the pipe, so "err" arrives as the second line; the
  // shell then stops itself, WaitStopped sees that, and SIGCONT lets it print the last line.
  ChildProcess both({"sh", "-c", "echo out; echo err >&2; kill -STOP $$; echo resumed"}, merged);
  std::string line;
  ASSERT_TRUE(both.ReadLine(&line));
  EXPECT_EQ(line, "out");
  ASSERT_TRUE(both.ReadLine(&line));
  EXPECT_EQ(line, "err");
  ASSERT_TRUE(both.WaitStopped());
  both.Signal(SIGCONT);
  ASSERT_TRUE(both.ReadLine(&line));
  EXPECT_EQ(line, "resumed");
  EXPECT_EQ(bk::testing::ExitCode(both.Wait()), 0);
}

}  // namespace
