// PgConnection's failures as values, on a real server: the code tells an
// unreachable server from a missing or existing table and from a lock that
// was not granted in time, and no message ever shows the connection's
// password.
#include "platform/db/pg_connection.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/postgres_server.h"
#include "tests/support/status_assert.h"

namespace {

using bk::PgConnection;
using bk::Status;
using bk::StatusCode;
using bk::test::IsOk;

TEST(PgConnectionTest, AConnectionThatFailsNamesTheServerButNotThePassword) {
  bk::test::PostgresServer* server = bk::test::PostgresServer::Shared();
  ASSERT_NE(server, nullptr);
  const std::string secret = "Wr0ng-s3cret-" + server->password();
  struct Case {
    const char* name;
    std::string url;
  };
  // clang-format off
  const Case cases[] = {
    {"wrong password", "postgresql://bkcore:" + secret + "@/postgres?host=" + server->socketDir()},
    {"no server",      "postgresql://bkcore:" + secret + "@/postgres?host=" + server->socketDir() + "/none"},
    {"keyword form",   "host=" + server->socketDir() + "/none user=bkcore password=" + secret + " dbname=postgres"},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The keyword case points at a socket directory that does not exist, like the "no server"
    // case, but passes the password as a key=value field rather than inside a URL.
    SCOPED_TRACE(c.name);
    PgConnection db;
    const Status connected = db.Connect(c.url, 5);
    EXPECT_EQ(connected.code(), StatusCode::kUnavailable) << connected.ToString();
    // rfind with position 0 returning 0 means the message starts with this prefix.
    EXPECT_EQ(connected.message().rfind("cannot connect to ", 0), 0u) << connected.ToString();
    EXPECT_EQ(connected.message().find(secret), std::string::npos) << connected.ToString();
    EXPECT_FALSE(db.connected());
  }
  PgConnection never;
  // A connection that was never opened refuses to run a statement with kFailedPrecondition.
  EXPECT_EQ(never.Exec("SELECT 1", "probe").code(), StatusCode::kFailedPrecondition);
}

TEST(PgConnectionTest, StatementFailuresCarryTheServersClass) {
  bk::test::PostgresServer* server = bk::test::PostgresServer::Shared();
  ASSERT_NE(server, nullptr);
  std::string url, error;
  ASSERT_TRUE(server->CreateDatabase("pg_connection_status", &url, &error)) << error;
  PgConnection db;
  ASSERT_TRUE(IsOk(db.Connect(url)));

  // The context string passed last becomes the message prefix, and a missing relation maps to
  // kNotFound.
  const bk::StatusOr<bk::PgResult> missing =
      db.Query("SELECT * FROM nowhere", {}, PGRES_TUPLES_OK, "cannot read nowhere");
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound) << missing.status().ToString();
  EXPECT_EQ(missing.status().message().rfind("cannot read nowhere: ", 0), 0u);

  ASSERT_TRUE(IsOk(db.Exec("CREATE TABLE t (x INT)", "create")));
  EXPECT_EQ(db.Exec("CREATE TABLE t (x INT)", "create again").code(), StatusCode::kAlreadyExists);

  // A lock another session holds, not granted within lock_timeout.
  PgConnection holder;
  ASSERT_TRUE(IsOk(holder.Connect(url)));
  ASSERT_TRUE(
      IsOk(holder.Query("SELECT pg_advisory_lock(77)", {}, PGRES_TUPLES_OK, "hold").status()));
  // PostgreSQL reads a unitless lock_timeout as milliseconds, so the wait for lock 77 is cancelled
  // after 50 ms.
  ASSERT_TRUE(IsOk(db.Exec("SET lock_timeout = 50", "time-out")));
  const bk::StatusOr<bk::PgResult> waited =
      db.Query("SELECT pg_advisory_lock(77)", {}, PGRES_TUPLES_OK, "wait");
  EXPECT_EQ(waited.status().code(), StatusCode::kDeadlineExceeded) << waited.status().ToString();
  // A lock timeout does not mark the connection lost.
  EXPECT_FALSE(db.lost());
}

}  // namespace
