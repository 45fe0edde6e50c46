// TestHistoryDb: a fresh history database of either back end for the suites
// that run the same cases on SQLite and on PostgreSQL (tests only).
//
// SQLite: <root>/data/history.db of the current installation root
// (BKCORE_HOME), created with its table. PostgreSQL: a new database with the
// table on the process's throw-away server (PostgresServer::Shared()).
// ReadAll() and SetText() go around the adapters, straight to the database.
// Used from the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "history/history_database.h"
#include "history/history_schema.h"
#include "history/key_version.h"
#include "history/postgres_history_table.h"
#include "platform/config/config_writer.h"
#include "platform/db/pg_connection.h"
#include "platform/db/sqlite_db.h"
#include "platform/security/vault.h"
#include "tests/support/postgres_server.h"

namespace bk {
namespace test {

enum class Backend { kSqlite, kPostgres };

inline const char* BackendName(Backend backend) {
  return backend == Backend::kSqlite ? "Sqlite" : "Postgres";
}

// Each record's plain secrets (HistorySecretFields() order; "<undecryptable>"
// for a value that does not decrypt) keyed by its IMAGE_PATH, unique per
// sample record whatever becomes of its ID; and the number of values under
// each key version.
struct PlainSecrets {
  std::map<std::string, std::vector<std::string>> plains;
  std::map<int64_t, uint64_t> versions;
};

// One stored record: its ID and every column's text, in HistoryFields() order.
struct HistoryRow {
  int64_t id;
  std::vector<std::string> columns;
};

class TestHistoryDb {
 public:
  explicit TestHistoryDb(Backend backend) : backend_(backend) {
    if (backend == Backend::kSqlite) {
      db_.path = DefaultHistoryDbPath();
      SqliteDb sqlite;
      Status made = sqlite.Open(db_.path, 1000, SqliteDb::kCreate);
      if (made.ok()) made = CreateHistorySchema(sqlite);
      EXPECT_TRUE(made.ok()) << made.ToString();
      return;
    }
    PostgresServer* server = PostgresServer::Shared();
    if (server == nullptr) return;
    static int counter = 0;
    const std::string name =
        "history_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    std::string error;
    EXPECT_TRUE(server->CreateDatabase(name, &db_.url, &error)) << error;
    const Status made = CreatePostgresHistorySchema(db_.url);
    EXPECT_TRUE(made.ok()) << made.ToString();
  }

  Backend backend() const { return backend_; }
  const HistoryDatabase& db() const { return db_; }
  bool ok() const { return !db_.path.empty() || !db_.url.empty(); }

  // Points the installation's configuration at this database ([Database] url).
  void UseInConfig() const {
    std::vector<ConfigWriteValue> items{
        ConfigWriteValue("Database", "url", db_.url, CONFIG_ITEM_VALUE_TEXT)};
    EXPECT_EQ(ConfigWriter::writeConfig(items), 0);
  }

  // Runs SQL without results (fixtures that reshape the table).
  void Exec(const std::string& sql) const {
    if (backend_ == Backend::kSqlite) {
      SqliteDb sqlite;
      Status done = sqlite.Open(db_.path, 1000);
      if (done.ok()) done = sqlite.Exec(sql);
      ASSERT_TRUE(done.ok()) << done.ToString();
      return;
    }
    PgConnection pg;
    Status done = pg.Connect(db_.url);
    if (done.ok()) done = pg.Exec(sql, "exec");
    ASSERT_TRUE(done.ok()) << done.ToString();
  }

  // Sets one column of one record.
  void SetText(int64_t id, const std::string& field, const std::string& text) const {
    const std::string sql = "UPDATE history SET " + field + " = $1 WHERE ID = $2";
    const std::string idText = std::to_string(id);
    if (backend_ == Backend::kSqlite) {
      SqliteDb sqlite;
      const Status opened = sqlite.Open(db_.path, 1000);
      ASSERT_TRUE(opened.ok()) << opened.ToString();
      StatusOr<SqliteStatement> update =
          sqlite.Prepare("UPDATE history SET " + field + " = ?1 WHERE ID = ?2");
      ASSERT_TRUE(update.ok()) << update.status().ToString();
      update->BindText(1, text);
      update->BindInt64(2, id);
      ASSERT_EQ(update->Step(), SQLITE_DONE);
      return;
    }
    PgConnection pg;
    const Status connected = pg.Connect(db_.url);
    ASSERT_TRUE(connected.ok()) << connected.ToString();
    const Status updated =
        pg.Query(sql, {text.c_str(), idText.c_str()}, PGRES_COMMAND_OK, "update").status();
    ASSERT_TRUE(updated.ok()) << updated.ToString();
  }

  // PostgreSQL: the first value of the first row of a query ("" for none).
  std::string QueryOne(const std::string& sql) const {
    StatusOr<PgResult> result = PgQuery(sql);
    return result.ok() && result->rows() > 0 ? result->Text(0, 0) : std::string();
  }

  // PostgreSQL: waits (at most a minute) until `sql` answers "t" — the state
  // of another process's session, which only the server can tell.
  bool WaitUntil(const std::string& sql) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (QueryOne(sql) == "t") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  PlainSecrets ReadPlainSecrets() const {
    std::string sql = "SELECT IMAGE_PATH";
    for (const std::string& f : HistorySecretFields()) sql += ", " + f;
    sql += " FROM history";
    PlainSecrets out;
    auto add = [&out](const std::string& image, const std::vector<std::string>& ciphers) {
      std::vector<std::string>& plains = out.plains[image];
      for (const std::string& cipher : ciphers) {
        std::string plain;
        plains.push_back(SecuritySS::VaultDecryptInfo(cipher, plain) == 0 ? plain
                                                                          : "<undecryptable>");
        ++out.versions[KeyVersionOfCipher(cipher)];
      }
    };
    const size_t n = HistorySecretFields().size();
    std::vector<std::string> ciphers(n);
    if (backend_ == Backend::kSqlite) {
      SqliteDb sqlite;
      StatusOr<SqliteStatement> select = SqliteQuery(sqlite, sql);
      while (select.ok() && select->Step() == SQLITE_ROW) {
        for (size_t i = 0; i < n; ++i) ciphers[i] = select->ColumnText(int(i + 1));
        add(select->ColumnText(0), ciphers);
      }
      return out;
    }
    StatusOr<PgResult> result = PgQuery(sql);
    for (int r = 0; result.ok() && r < result->rows(); ++r) {
      for (size_t i = 0; i < n; ++i) ciphers[i] = result->Text(r, int(i + 1));
      add(result->Text(r, 0), ciphers);
    }
    return out;
  }

  // Calls `visit` with every record, in ID order (streamed from SQLite).
  template <class Visit>
  void ForEach(Visit visit) const {
    std::string sql = "SELECT ID";
    for (const std::string& f : HistoryFields()) sql += ", " + f;
    sql += " FROM history ORDER BY ID";
    const size_t n = HistoryFields().size();
    HistoryRow row;
    if (backend_ == Backend::kSqlite) {
      SqliteDb sqlite;
      StatusOr<SqliteStatement> select = SqliteQuery(sqlite, sql);
      while (select.ok() && select->Step() == SQLITE_ROW) {
        row.id = select->ColumnInt64(0);
        row.columns.clear();
        for (size_t i = 0; i < n; ++i) row.columns.push_back(select->ColumnText(int(i + 1)));
        visit(row);
      }
      return;
    }
    StatusOr<PgResult> result = PgQuery(sql);
    for (int r = 0; result.ok() && r < result->rows(); ++r) {
      row.id = std::stoll(result->Text(r, 0));
      row.columns.clear();
      for (size_t i = 0; i < n; ++i) row.columns.push_back(result->Text(r, int(i + 1)));
      visit(row);
    }
  }

  // Every record, in ID order.
  std::vector<HistoryRow> ReadAll() const {
    std::vector<HistoryRow> rows;
    ForEach([&rows](const HistoryRow& row) { rows.push_back(row); });
    return rows;
  }

 private:
  // Opens `sqlite` on the database and prepares `sql` (a failure is a test
  // failure).
  StatusOr<SqliteStatement> SqliteQuery(SqliteDb& sqlite, const std::string& sql) const {
    const Status opened = sqlite.Open(db_.path, 1000);
    EXPECT_TRUE(opened.ok()) << opened.ToString();
    if (!opened.ok()) return opened;
    StatusOr<SqliteStatement> select = sqlite.Prepare(sql);
    EXPECT_TRUE(select.ok()) << select.status().ToString();
    return select;
  }

  // A PostgreSQL query on a connection of its own (a failure is a test
  // failure); the result outlives the connection.
  StatusOr<PgResult> PgQuery(const std::string& sql) const {
    PgConnection pg;
    const Status connected = pg.Connect(db_.url);
    EXPECT_TRUE(connected.ok()) << connected.ToString();
    if (!connected.ok()) return connected;
    StatusOr<PgResult> result = pg.Query(sql, {}, PGRES_TUPLES_OK, "query");
    EXPECT_TRUE(result.ok()) << result.status().ToString();
    return result;
  }

  Backend backend_;
  HistoryDatabase db_;
};

}  // namespace test
}  // namespace bk
