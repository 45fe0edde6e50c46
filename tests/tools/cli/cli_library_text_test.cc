// Text of the libraries and servers bkctl uses never reaches the operator
// raw: jsoncpp's type errors are replaced by the schedule's element that is
// wrong, a log file that stops taking records is said once with its path and
// cause (not spdlog's "[*** LOG ERROR ***]" line per record), and a
// PostgreSQL server's WARNING goes to the log instead of libpq's stderr.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/db/pg_connection.h"
#include "tests/support/bkctl_runner.h"
#include "tests/support/postgres_server.h"
#include "tests/tools/cli/cli_case.h"

namespace {

using bk::testing::BkctlOutcome;
using bk::testing::BkctlRunner;
using bk::testing::CliCase;

// Occurrences of `part` in `text`.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// No line of stderr that bkctl did not write itself.
void ExpectOnlyBkctlLines(const std::string& name, const std::string& err) {
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const bool ours = line.rfind("bkctl: ", 0) == 0 || line.rfind("Run 'bkctl", 0) == 0;
    EXPECT_TRUE(ours) << name << ": " << line;
  }
  for (const char* raw : {"LOG ERROR", "Value is not convertible", "Json::", "WARNING:"}) {
    EXPECT_EQ(std::string::npos, err.find(raw)) << name << ": " << err;
  }
}

TEST(CliLibraryTextTest, ASchedulesWrongTypeIsNamedNotJsoncppsText) {
  BkctlRunner run;
  const std::string bad = "the schedule in " + run.dir() + "/";
  // clang-format off
  const CliCase cases[] = {
    {"string bound", {"window", "--schedule", run.File("a.json", R"({"times_of_day":[{"from":"abc","to":5}]})"), "--created", "0"}, 2, bad + "a.json has the wrong shape: times_of_day[0] \"from\" must be a whole number of minutes, not \"abc\""},
    {"bound past int", {"window", "--schedule", run.File("b.json", R"({"times_of_day":[{"from":60,"to":70},{"from":1,"to":1e30}]})"), "--created", "0"}, 2, "times_of_day[1] \"to\" must be a whole number of minutes, not 1e+30"},
    {"object for a list", {"window", "--schedule", run.File("c.json", R"({"times_of_day":{"a":1}})"), "--created", "0"}, 2, "c.json has the wrong shape: \"times_of_day\" must be a list, not an object"},
    {"string element", {"window", "--schedule", run.File("d.json", R"({"times_of_day":["x"]})"), "--created", "0"}, 2, "times_of_day[0] must be an object with \"from\" and \"to\", not \"x\""},
    {"list for the schedule", {"window", "--schedule", run.File("e.json", "[1]"), "--created", "0"}, 2, "e.json has the wrong shape: it must be a JSON object"},
  };
  // clang-format on
  for (const CliCase& c : cases) {
    const BkctlOutcome o = run.Run(c.args, "", "TZ=UTC");
    bk::testing::CheckCliCase(c, o);
    ExpectOnlyBkctlLines(c.name, o.err);
  }
}

TEST(CliLibraryTextTest, ALogFileThatStopsTakingRecordsIsSaidOnce) {
  BkctlRunner run;
  const std::string root = bk::testing::RotatedRoot(run, "root", 40);
  const std::string schedule = run.File("w.json", R"({"times_of_day":[{"from":600,"to":700}]})");
  const std::string once =
      "bkctl: logging failed: cannot write the log file /dev/full (No space left on device)";
  // clang-format off
  const CliCase cases[] = {
    // One warning record (the creation is outside every window), flushed at once.
    {"one record", {"window", "--schedule", schedule, "--created", "0"}, 0, once},
    // Many records, on stderr too (-vv) and lost from the file.
    {"many records", {"-vv", "rekey", "--root", root}, 0, once},
  };
  // clang-format on
  for (const CliCase& c : cases) {
    const BkctlOutcome o = run.Run(c.args, "", "TZ=UTC BKCORE_LOG_FILE=/dev/full");
    bk::testing::CheckCliCase(c, o);
    EXPECT_EQ(1u, Count(o.err, "logging failed")) << c.name << ": " << o.err;
    EXPECT_EQ(std::string::npos, o.err.find("LOG ERROR")) << c.name << ": " << o.err;
  }
}

TEST(CliLibraryTextTest, APostgresqlWarningGoesToTheLog) {
  bk::test::PostgresServer* server = bk::test::PostgresServer::Shared();
  ASSERT_NE(nullptr, server);
  std::string url, error;
  ASSERT_TRUE(server->CreateDatabase("wrapped_text", &url, &error)) << error;
  BkctlRunner run;
  const std::string root = bk::testing::RotatedRoot(run, "root", 5, {"--db", url});
  // A check the server makes at COMMIT refuses the batch; the re-encryption
  // then ends its transaction with ROLLBACK, which the server answers with
  // "WARNING: there is no transaction in progress".
  bk::PgConnection db;
  const bk::Status connected = db.Connect(url);
  ASSERT_TRUE(connected.ok()) << connected.ToString();
  const bk::Status frozen = db.Exec(
      "CREATE FUNCTION frozen() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " RAISE EXCEPTION 'history is frozen'; END $$;"
      " CREATE CONSTRAINT TRIGGER frozen AFTER UPDATE ON history"
      " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION frozen()",
      "trigger");
  ASSERT_TRUE(frozen.ok()) << frozen.ToString();

  const std::string log = run.dir() + "/bkcore.log";
  // clang-format off
  const CliCase cases[] = {
    {"rekey refused at commit", {"rekey", "--root", root}, 1, "bkctl: rekey failed: "},
    {"verbose rekey refused at commit", {"-v", "rekey", "--root", root}, 1, "history is frozen"},
  };
  // clang-format on
  for (const CliCase& c : cases) {
    const BkctlOutcome o = run.Run(c.args, "", "BKCORE_LOG_FILE=" + log);
    bk::testing::CheckCliCase(c, o);
    EXPECT_EQ(std::string::npos, o.err.find(server->password())) << o.err;
    // libpq's own form of a notice starts its line with the severity.
    EXPECT_EQ(std::string::npos, ("\n" + o.err).find("\nWARNING:")) << c.name << ": " << o.err;
  }
  EXPECT_NE(std::string::npos,
            bk::testing::ReadText(log).find(
                "PostgreSQL server message: WARNING: there is no transaction in progress"))
      << bk::testing::ReadText(log);
}

}  // namespace
