// bkctl on installations whose history records live on a PostgreSQL server
// (started by the test): `init --db` creates the table and names it in the
// configuration, every history command then works on the server and never
// shows its password; a server restart in the middle of `rekey` fails it
// clearly with the pending flag kept, and a rerun completes; two nodes that
// start `rekey` on one database at once take turns.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "history/history_database.h"
#include "history/history_key_status.h"
#include "history/postgres_history_adapter.h"
#include "platform/db/pg_connection.h"
#include "tests/e2e/rekey/rekey_children.h"
#include "tests/reencrypt/key_change_root.h"
#include "tests/support/history_test_db.h"
#include "tests/support/postgres_server.h"

namespace {

using bk::test::Backend;
using bk::test::Child;
using bk::test::KeyChangeRoot;
using bk::test::PostgresServer;
using bk::test::RunBkctl;

const uint64_t kRecords = 1200;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An installation (the library's own init) whose history is a fresh database
// on the server, seeded and with key 2 rotated in: every value is stale.
class PostgresRekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<bk::test::TestHistoryDb>(Backend::kPostgres);
    ASSERT_TRUE(db_->ok());
    db_->UseInConfig();
    const bk::Status seeded = bk::SeedHistory(db_->db(), kRecords);
    ASSERT_TRUE(seeded.ok()) << seeded.ToString();
    before_ = db_->ReadPlainSecrets();
    root_.Rotate();
    errFile_ = root_.File("log/bkctl.err");
  }

  // Holds every update of record 700 (inside the rekey's second batch) until
  // ReleaseGate(): a trigger waits for an advisory lock the test holds.
  void CloseGate() {
    db_->Exec(
        "CREATE FUNCTION gate_700() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        " IF NEW.ID = 700 THEN PERFORM pg_advisory_xact_lock_shared(4242); END IF;"
        " RETURN NEW; END $$;"
        " CREATE TRIGGER gate BEFORE UPDATE ON history FOR EACH ROW EXECUTE FUNCTION gate_700()");
    gate_ = std::make_unique<bk::PgConnection>();
    const bk::Status connected = gate_->Connect(db_->db().url);
    ASSERT_TRUE(connected.ok()) << connected.ToString();
    const bk::Status locked =
        gate_->Query("SELECT pg_advisory_lock(4242)", {}, PGRES_TUPLES_OK, "gate").status();
    ASSERT_TRUE(locked.ok()) << locked.ToString();
  }
  bool WaitAtGate() {
    return db_->WaitUntil(
        "SELECT count(*) > 0 FROM pg_locks WHERE locktype = 'advisory' AND objid = 4242 AND NOT "
        "granted");
  }
  void ReleaseGate() { gate_.reset(); }

  KeyChangeRoot root_;
  std::unique_ptr<bk::test::TestHistoryDb> db_;
  std::unique_ptr<bk::PgConnection> gate_;
  bk::test::PlainSecrets before_;
  std::string errFile_;
};

TEST(PostgresInitTest, InitCreatesTheTableAndEveryCommandWorksOnTheServer) {
  PostgresServer* server = PostgresServer::Shared();
  ASSERT_NE(server, nullptr);
  std::string url;
  std::string error;
  ASSERT_TRUE(server->CreateDatabase("init_test", &url, &error)) << error;
  char tmpl[] = "/tmp/bkcore-pginit-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string root = dir + "/root";
  const std::string err = dir + "/err";
  std::string out;

  ASSERT_EQ(RunBkctl({"init", "--root", root, "--db", url}, err, &out), 0) << Slurp(err);
  EXPECT_NE(out.find("history records in postgresql://bkcore:****@"), std::string::npos) << out;
  // A second installation cannot take over a database that has a history.
  std::string second;
  EXPECT_EQ(RunBkctl({"init", "--root", dir + "/other", "--db", url}, err, &second), 1);
  EXPECT_NE(Slurp(err).find("already has a relation \"history\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/other/conf"));
  // Not a connection text at all: a usage error.
  EXPECT_EQ(RunBkctl({"init", "--root", dir + "/third", "--db", "/var/lib/h.db"}, err), 2);

  ASSERT_EQ(RunBkctl({"history", "seed", "--root", root, "--count", "700"}, err, &out), 0)
      << Slurp(err);
  ASSERT_EQ(RunBkctl({"key", "rotate", "--root", root}, err), 0);
  std::string status;
  EXPECT_EQ(RunBkctl({"rekey", "--status", "--root", root}, err, &status), 0) << Slurp(err);
  EXPECT_NE(status.find("history database: postgresql://bkcore:****@"), std::string::npos);
  EXPECT_NE(status.find("history records not under the current key: 700"), std::string::npos)
      << status;
  EXPECT_EQ(RunBkctl({"rekey", "--root", root}, err, &out), 0) << Slurp(err);
  EXPECT_NE(out.find("rekey: done"), std::string::npos);
  EXPECT_EQ(RunBkctl({"rekey", "--status", "--root", root}, err, &status), 0);
  EXPECT_NE(status.find("history records: 700"), std::string::npos) << status;
  EXPECT_NE(status.find("history records not under the current key: 0"), std::string::npos);

  // The table gone: rekey fails (creating nothing) and keeps its flag.
  ASSERT_EQ(RunBkctl({"key", "rotate", "--root", root}, err), 0);
  bk::PgConnection pg;
  ASSERT_TRUE(pg.Connect(url).ok());
  ASSERT_TRUE(pg.Exec("ALTER TABLE history RENAME TO h0", "rename").ok());
  EXPECT_EQ(RunBkctl({"rekey", "--root", root}, err, &out), 1);
  // The library's records go to the installation's log.
  EXPECT_NE(Slurp(root + "/log/bkcore.log").find("no table \"history\""), std::string::npos);
  EXPECT_EQ(RunBkctl({"rekey", "--status", "--root", root}, err, &status), 1);
  EXPECT_NE(status.find("pending flag (General/ReAdminNodeEncrypt): 1"), std::string::npos);

  EXPECT_EQ((out + status + Slurp(err)).find(server->password()), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST_F(PostgresRekeyTest, ServerRestartMidRekeyFailsClearlyAndARerunCompletes) {
  CloseGate();
  {
    Child child({"rekey", "--root", root_.path()}, errFile_);
    ASSERT_TRUE(WaitAtGate());
    std::string error;
    ASSERT_TRUE(PostgresServer::Shared()->Restart(&error)) << error;
    gate_.reset();  // its session ended with the server
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }
  const std::string err = Slurp(errFile_) + Slurp(root_.File("log/bkcore.log"));
  EXPECT_NE(err.find("connection lost"), std::string::npos) << err;
  EXPECT_NE(err.find("bkctl: rekey failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("The pending flag stays set"), std::string::npos) << err;
  EXPECT_EQ(err.find(PostgresServer::Shared()->password()), std::string::npos);
  EXPECT_EQ(KeyChangeRoot::Flag(), 1);
  bk::test::PlainSecrets now = db_->ReadPlainSecrets();
  EXPECT_EQ(now.plains, before_.plains);  // the first batch done, the second rolled back
  EXPECT_EQ(now.versions, (std::map<int64_t, uint64_t>{{1, (kRecords - 500) * 6}, {2, 500 * 6}}));

  db_->Exec("DROP TRIGGER gate ON history");
  std::string out;
  ASSERT_EQ(RunBkctl({"rekey", "--root", root_.path()}, errFile_, &out), 0) << Slurp(errFile_);
  EXPECT_EQ(KeyChangeRoot::Flag(), 0);
  now = db_->ReadPlainSecrets();
  EXPECT_EQ(now.plains, before_.plains);
  EXPECT_EQ(now.versions, (std::map<int64_t, uint64_t>{{2, kRecords * 6}}));
}

// Node B (a copy of node A's installation: same keys, same database) starts
// while A is in the middle of its history records: B gets no further than its
// announcement until A has finished, then finds nothing left to do.
TEST_F(PostgresRekeyTest, TwoNodesRekeyingOneDatabaseTakeTurns) {
  const std::string nodeB = root_.path() + "-b";
  std::filesystem::copy(root_.path(), nodeB, std::filesystem::copy_options::recursive);
  CloseGate();
  Child a({"rekey", "--root", root_.path()}, errFile_);
  ASSERT_TRUE(WaitAtGate());
  Child b({"rekey", "--root", nodeB}, errFile_);
  std::string line;
  ASSERT_TRUE(b.ReadLine(&line));
  EXPECT_EQ(line.rfind("rekey: re-encrypting", 0), 0u) << line;
  ASSERT_TRUE(db_->WaitUntil(
      "SELECT count(*) > 0 FROM pg_locks WHERE locktype = 'advisory' AND"
      " objid = " +
      std::to_string(bk::PostgresHistoryAdapter::kLockKey & 0xffffffff) + " AND NOT granted"));
  ReleaseGate();
  int status = a.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(errFile_);
  // Only now does B reach the history records, all of them done already.
  ASSERT_TRUE(b.ReadLine(&line));
  EXPECT_EQ(line, "history 0/" + std::to_string(kRecords));
  while (b.ReadLine(&line)) {
  }
  status = b.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Slurp(errFile_);
  EXPECT_EQ(line, "rekey: done; every secret is under key version 2");
  const bk::test::PlainSecrets now = db_->ReadPlainSecrets();
  EXPECT_EQ(now.plains, before_.plains);
  EXPECT_EQ(now.versions, (std::map<int64_t, uint64_t>{{2, kRecords * 6}}));
  std::filesystem::remove_all(nodeB);
}

}  // namespace
