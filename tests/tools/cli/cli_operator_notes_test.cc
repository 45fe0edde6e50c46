// Small things an operator reads: every path bkctl prints is absolute and
// normalised however the root was spelt (relative, with "bin/..", with "//",
// through BKCORE_HOME), a count takes the noun that fits it, and `key rotate`
// that has to wait for the keyring lock says what it waits for before it
// waits, then completes when the lock is released.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/file_lock.h"
#include "platform/security/keyring.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/child_process.h"

namespace {

using bk::testing::BkctlOutcome;
using bk::testing::BkctlRunner;

struct PathCase {
  const char* name;
  std::string env;  // assignments, as BkctlRunner::Run takes them
  std::vector<std::string> args;
  int exitCode;
  std::string printed;  // a part of stdout + stderr
};

TEST(CliOperatorNotesTest, PathsArePrintedAbsoluteAndNormalised) {
  BkctlRunner run;
  const std::string d = run.dir();  // the runs' working directory
  ASSERT_EQ(0, run.Run({"init", "--root", d + "/seedless"}).exitCode);
  std::remove((d + "/seedless/data/history.db").c_str());
  ASSERT_EQ(0, run.Run({"init", "--root", d + "/noca"}).exitCode);
  // Roots the library reports on in its own words.
  ASSERT_EQ(0, run.Run({"init", "--root", d + "/nokeys"}).exitCode);
  std::remove((d + "/nokeys/conf/kmc/keyring").c_str());
  ASSERT_EQ(0, run.Run({"init", "--root", d + "/noconf"}).exitCode);
  std::remove((d + "/noconf/conf/bkcore.ini").c_str());

  // clang-format off
  const PathCase cases[] = {
    {"relative root", "", {"init", "--root", "r1"}, 0, "initialised installation root " + d + "/r1 (key 1 current)"},
    {"dot, double slash, trailing slash", "", {"init", "--root", "./x//r2/"}, 0, "installation root " + d + "/x/r2 ("},
    {"bin/.. in the root", "", {"tls", "init", "--root", "bin/../r1"}, 0, d + "/r1/conf/cert/ca.crt\n"},
    {"root with a trailing //", "", {"tls", "issue", "--root", "r1//", "--node", "10.0.0.2"}, 0, d + "/r1/conf/cert/nodes/10.0.0.2/node.crt\n"},
    {"bin/.. in --out", "", {"tls", "issue", "--root", "r1", "--node", "10.0.0.1", "--out", "bin/../n1"}, 0, d + "/n1/node.key\n"},
    {"missing root", "", {"key", "status", "--root", "bin/../nowhere"}, 2, "no installation root at '" + d + "/nowhere'"},
    {"missing history database", "", {"history", "seed", "--root", "./seedless/../seedless", "--count", "1"}, 1, "no history database at " + d + "/seedless/data/history.db"},
    {"library's message, keyring", "", {"key", "status", "--root", "nokeys"}, 1, "keyring " + d + "/nokeys/conf/kmc/keyring is missing"},
    {"library's message, configuration", "", {"config", "get", "General", "X", "--root", "noconf/"}, 1, "no configuration file " + d + "/noconf/conf/bkcore.ini"},
    {"library's message, rekey", "", {"rekey", "--root", "./noconf"}, 1, "(configuration file " + d + "/noconf/conf/bkcore.ini is missing)"},
    {"history database in the status", "", {"rekey", "--status", "--root", "bin/../r1/"}, 0, "history database: " + d + "/r1/data/history.db\n"},
    {"BKCORE_HOME relative", "BKCORE_HOME=./noca//", {"tls", "issue", "--node", "10.0.0.3"}, 1, "no cluster CA in " + d + "/noca/conf/cert (create it first with bkctl tls init --root " + d + "/noca)"},
  };
  // clang-format on
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"env", "-C", d};
    std::istringstream assignments(c.env);
    for (std::string a; assignments >> a;) argv.push_back(a);
    argv.push_back(bk::testing::BkctlPath());
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const BkctlOutcome o = run.RunProgram(argv);
    const std::string printed = o.out + o.err;
    EXPECT_EQ(c.exitCode, o.exitCode) << printed;
    EXPECT_NE(std::string::npos, printed.find(c.printed)) << printed;
    for (const char* unnormal : {"//", "/./", "/../", "bin/..", " r1", " ./", "'./"}) {
      EXPECT_EQ(std::string::npos, printed.find(unnormal)) << unnormal << " in " << printed;
    }
  }
}

TEST(CliOperatorNotesTest, ACountTakesTheNounThatFitsIt) {
  BkctlRunner run;
  const std::string root = run.dir() + "/root";
  ASSERT_EQ(0, run.Run({"init", "--root", root}).exitCode);
  struct CountCase {
    std::string count;
    std::string stdoutTo;  // "" captured
    std::string printed;   // a part of stdout + stderr
  };
  // clang-format off
  const CountCase cases[] = {
    {"1", "", "seeded 1 history record (1 in total)\n"},
    {"2", "", "seeded 2 history records (3 in total)\n"},
    {"1", "/dev/full", "bkctl: warning: 1 history record was added"},
  };
  // clang-format on
  for (const CountCase& c : cases) {
    const BkctlOutcome o =
        run.Run({"history", "seed", "--root", root, "--count", c.count}, "", "", c.stdoutTo);
    EXPECT_EQ(0, o.exitCode) << o.err;
    EXPECT_NE(std::string::npos, (o.out + o.err).find(c.printed)) << o.out << o.err;
  }
}

TEST(CliOperatorNotesTest, KeyRotateSaysItWaitsForTheKeyringLock) {
  BkctlRunner run;
  const std::string root = run.dir() + "/root";
  ASSERT_EQ(0, run.Run({"init", "--root", root}).exitCode);

  // Held as the keyring's own writers hold it (a rekey, another rotation).
  auto held = std::make_unique<bk::FileLock>();
  ASSERT_TRUE(held->Lock(bk::Keyring::LockPath(root)).ok());

  bk::testing::ChildOptions options;
  options.unsetEnv = {"BKCORE_LOG_LEVEL", "BKCORE_LOG_FILE", "BKCORE_HOME"};
  options.stderrToStdout = true;
  // A relative root: the lock is named by its absolute, normalised path.
  bk::testing::ChildProcess rotate(
      {"env", "-C", run.dir(), bk::testing::BkctlPath(), "key", "rotate", "--root", "./root//"},
      options);
  std::string line;
  ASSERT_TRUE(rotate.ReadLine(&line, 60000));
  EXPECT_EQ("bkctl: key rotate: waiting for the keyring lock " + root +
                "/conf/kmc/keyring.lock (held by another key rotate, key retire or rekey)...",
            line);

  held.reset();
  ASSERT_TRUE(rotate.ReadLine(&line, 60000));
  EXPECT_EQ(0u, line.find("key 2 is current")) << line;
  EXPECT_EQ(0, bk::testing::ExitCode(rotate.Wait()));
  const BkctlOutcome status = run.Run({"key", "status", "--root", root, "-o", "json"});
  EXPECT_EQ(2u, bk::testing::ParseJson(status.out)["current"].asUInt()) << status.out;
}

}  // namespace
