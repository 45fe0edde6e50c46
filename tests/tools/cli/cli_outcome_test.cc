// What a script or an operator reads of a bkctl run: its exit status and the
// first line on stderr. An action that took effect is never reported as a
// failure because its report could not be written; a dispatch that reached
// no node says so with its own status; a failure names its cause (the file,
// the database's message, the line) rather than a code or "see the log";
// a command line that is not understood names the word it did not take.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/bkctl_runner.h"
#include "tests/tools/cli/cli_case.h"

namespace {

using bk::testing::BkctlOutcome;
using bk::testing::BkctlRunner;

using Case = bk::testing::CliCase;
using bk::testing::RotatedRoot;

// The case's checks, and bkctl's one prefix on the first line of stderr.
void Check(const Case& c, const BkctlOutcome& o) {
  bk::testing::CheckCliCase(c, o);
  if (!o.err.empty()) {
    EXPECT_EQ(0u, o.err.rfind("bkctl: ", 0)) << c.name << ": " << o.err;
  }
}

TEST(CliOutcomeTest, AnActionThatTookEffectKeepsItsStatusWhenItsReportCannotBeWritten) {
  BkctlRunner run;
  const std::string root = run.dir() + "/root";
  // clang-format off
  const Case cases[] = {
    {"init", {"init", "--root", root}, 0, "bkctl: warning: installation root " + root + " was created, but its report could not be written to standard output (No space left on device)"},
    {"history seed", {"history", "seed", "--root", root, "--count", "5", "--no-progress"}, 0, "warning: 5 history records were added"},
    {"key rotate", {"key", "rotate", "--root", root}, 0, "warning: key 2 is current"},
    {"rekey", {"rekey", "--root", root}, 0, "warning: every secret was re-encrypted"},
    {"key retire", {"key", "retire", "--root", root, "--below", "2"}, 0, "warning: key 1 was retired"},
    // A command that only reports has failed when its report is lost.
    {"key status", {"key", "status", "--root", root}, 1, "cannot write to standard output: No space left on device"},
  };
  // clang-format on
  for (const Case& c : cases) Check(c, run.Run(c.args, "", "", "/dev/full"));

  // Each action happened once: key 2 is current, key 1 is gone, 5 records.
  const BkctlOutcome keys = run.Run({"key", "status", "--root", root, "-o", "json"});
  ASSERT_EQ(0, keys.exitCode) << keys.err;
  const Json::Value k = bk::testing::ParseJson(keys.out);
  EXPECT_EQ(2u, k["current"].asUInt());
  EXPECT_EQ(1u, k["keys"].size());
  const BkctlOutcome status = run.Run({"rekey", "--status", "--root", root, "-o", "json"});
  EXPECT_EQ(5u, bk::testing::ParseJson(status.out)["history"]["records"].asUInt64()) << status.out;
}

TEST(CliOutcomeTest, AReaderThatGoesAwayEndsAFilterQuietly) {
  BkctlRunner run;
  const std::string conditions = run.File("c.json", "{}");
  const std::string err = run.dir() + "/err";
  const std::string command =
      bk::testing::ShellQuote(bk::testing::BkctlPath()) + " days --conditions " + conditions +
      " --from 2024-01-01 --count 100000 2>" + err + " | head -1 >/dev/null; exit ${PIPESTATUS[0]}";
  const BkctlOutcome piped = run.RunProgram({"bash", "-c", command});
  EXPECT_EQ(128 + SIGPIPE, piped.exitCode);
  EXPECT_EQ("", bk::testing::ReadText(err));
}

TEST(CliOutcomeTest, ADispatchThatReachedNoNodeHasItsOwnStatus) {
  BkctlRunner run;
  const std::string port = std::to_string(bk::testing::FreePort("127.0.0.1"));
  const BkctlOutcome o = run.Run({"dispatch", "--nodes", "127.0.0.1,127.0.0.2", "--port", port,
                                  "--passes", "1", "--timeout", "200", "--period", "50"});
  EXPECT_EQ(3, o.exitCode) << o.err;
  EXPECT_NE(std::string::npos,
            o.err.find("bkctl: dispatch: no candidate node answered (127.0.0.1 "))
      << o.err;
  EXPECT_NE(std::string::npos, o.err.find("dispatching to 2 candidate nodes")) << o.err;
}

TEST(CliOutcomeTest, FailuresNameTheirCause) {
  BkctlRunner run;
  const std::string root = RotatedRoot(run, "root", 3);
  const std::string brokenRoot = run.dir() + "/broken";
  ASSERT_EQ(0, run.Run({"init", "--root", brokenRoot}).exitCode);
  run.File("broken/conf/bkcore.ini", "[General]\nReAdminNodeEncrypt = 1\nno equals sign here\n");
  // A history database that is not one: the database's own message.
  const std::string badDb = RotatedRoot(run, "baddb", 1);
  run.File("baddb/data/history.db", std::string(4096, 'x'));
  // A PostgreSQL server that is not there: the connection's own cause.
  const std::string noServer = RotatedRoot(run, "noserver", 1);
  const std::string url =
      "postgresql://bk@127.0.0.1:" + std::to_string(bk::testing::FreePort("127.0.0.1")) +
      "/history";
  ASSERT_EQ(0, run.Run({"config", "set", "Database", "url", url, "--root", noServer}).exitCode);

  // clang-format off
  const Case cases[] = {
    {"rekey on a broken history database", {"rekey", "--root", badDb}, 1, "bkctl: rekey failed: "},
    {"rekey against an unreachable PostgreSQL server", {"rekey", "--root", noServer}, 1, "bkctl: rekey failed: History database unavailable: "},
    {"config set on a malformed file", {"config", "set", "General", "X", "1", "--root", brokenRoot}, 1, "line 3"},
    {"vault decrypt of garbage", {"vault", "decrypt", "--root", root}, 1, "not a vault ciphertext", "garbage"},
    {"vault decrypt of a forged text", {"vault", "decrypt", "--root", root}, 1, "does not verify", "v1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
  };
  // clang-format on
  for (const Case& c : cases) Check(c, run.Run(c.args, c.input));
  for (const std::string& failing : {badDb, noServer}) {
    const BkctlOutcome rekey = run.Run({"rekey", "--root", failing});
    EXPECT_EQ(std::string::npos, rekey.err.find("the library gave no cause")) << rekey.err;
    EXPECT_EQ(std::string::npos, rekey.err.find("see the log")) << rekey.err;
  }
}

TEST(CliOutcomeTest, ACommandLineThatIsNotUnderstoodNamesTheWord) {
  BkctlRunner run;
  const std::string conditions = run.File("c.json", "{}");
  // clang-format off
  const Case cases[] = {
    {"unknown subcommand", {"key", "rotat"}, 2, "bkctl: unknown subcommand 'rotat' of 'bkctl key' (one of: rotate, status, retire)"},
    {"unknown top-level command", {"rotat"}, 2, "unknown subcommand 'rotat' of 'bkctl'"},
    {"unknown option", {"expire", "--creatd", "1"}, 2, "bkctl: unknown option '--creatd' for 'bkctl expire'"},
    {"missing subcommand", {"key"}, 2, "bkctl: 'bkctl key' needs a subcommand"},
    {"number out of range", {"dispatch", "--nodes", "127.0.0.1", "--port", "0"}, 2, "a decimal integer from 1 to 65535"},
    {"months out of range", {"days", "--calendar", "--conditions", conditions, "--months", "0"}, 2, "a decimal integer from 1 to 1200"},
  };
  // clang-format on
  for (const Case& c : cases) {
    const BkctlOutcome o = run.Run(c.args);
    Check(c, o);
    EXPECT_NE(std::string::npos, o.err.find("--help' for its usage")) << o.err;
  }

  const BkctlOutcome version = run.Run({"--version"});
  EXPECT_EQ(0, version.exitCode);
  EXPECT_EQ(run.Run({"version"}).out, version.out);

  const BkctlOutcome help = run.Run({"key", "status", "--help"});
  EXPECT_NE(std::string::npos, help.out.find("table|json")) << help.out;
  EXPECT_EQ(std::string::npos, help.out.find("->")) << help.out;
  const BkctlOutcome portHelp = run.Run({"dispatch", "--help"});
  EXPECT_NE(std::string::npos, portHelp.out.find("from 1 to 65535")) << portHelp.out;
}

TEST(CliOutcomeTest, StatusDoesNotGuess) {
  BkctlRunner run;
  const std::string root = RotatedRoot(run, "root", 4);

  // On a read-only file system (a snapshot, a root mounted read-only) the
  // report is still whole.
  const std::string ro = "mount --bind " + root + " " + root + " && mount -o remount,bind,ro " +
                         root + " && env -u BKCORE_LOG_FILE " +
                         bk::testing::ShellQuote(bk::testing::BkctlPath()) +
                         " rekey --status --root " + root + " > " + run.dir() + "/ro.out 2>&1";
  if (run.RunProgram({"unshare", "-m", "true"}).exitCode == 0) {
    EXPECT_EQ(0, run.RunProgram({"unshare", "-m", "sh", "-c", ro}).exitCode)
        << bk::testing::ReadText(run.dir() + "/ro.out");
    const std::string report = bk::testing::ReadText(run.dir() + "/ro.out");
    EXPECT_NE(std::string::npos, report.find("history records: 4\n")) << report;
    EXPECT_NE(std::string::npos, report.find("secret values not under the current key: 31"))
        << report;
  }

  // History records that cannot be read: the count is unknown, not 0.
  run.File("root/data/history.db", std::string(4096, 'x'));
  for (const char* wal : {"/data/history.db-wal", "/data/history.db-shm"}) {
    std::remove((root + wal).c_str());
  }
  const BkctlOutcome blind = run.Run({"rekey", "--status", "--root", root});
  EXPECT_EQ(1, blind.exitCode);
  EXPECT_NE(std::string::npos, blind.out.find("secret values not under the current key: unknown"))
      << blind.out;
  EXPECT_EQ(0u, blind.err.find("bkctl: cannot read the history records: ")) << blind.err;
  const BkctlOutcome json = run.Run({"rekey", "--status", "--root", root, "-o", "json"});
  EXPECT_TRUE(bk::testing::ParseJson(json.out)["staleValues"].isNull()) << json.out;

  // Only init creates the history database: a missing one is a volume that
  // is not there.
  std::remove((root + "/data/history.db").c_str());
  const BkctlOutcome seed = run.Run({"history", "seed", "--root", root, "--count", "1"});
  EXPECT_EQ(1, seed.exitCode);
  EXPECT_EQ(0u, seed.err.find("bkctl: history seed failed: no history database at " + root +
                              "/data/history.db"))
      << seed.err;
  struct stat st;
  EXPECT_NE(0, ::stat((root + "/data/history.db").c_str(), &st));
}

}  // namespace
