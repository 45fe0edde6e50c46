// SqliteDb / SqliteStatement: a thin owner of one SQLite connection and its
// prepared statements, for the history adapter, its seeding and its status;
// SqliteRollback guards a transaction.
//
// Open() opens an existing database (kExisting: a missing file is an error,
// never an empty new database) or creates the file and its directory
// (kCreate, for `bkctl init` and the sample seeding only); it sets WAL mode, a
// busy time-out and synchronous=NORMAL (durable at every WAL checkpoint,
// consistent after any crash).
//
// Ownership: SqliteDb owns its connection, a SqliteStatement its prepared
// statement and a SqliteValue its copy; all are move-only (SqliteDb neither
// moves nor copies) and free what they own when destroyed. A statement must
// not outlive its connection.
// Threads: a connection and its statements belong to one thread at a time;
// each user opens its own.
// Failure: a failing call returns a bk::Status (Prepare a StatusOr) whose
// message names the step and SQLite's reason, never a value of the database;
// its code follows SQLite's error class (not-found for a missing file,
// unavailable for a busy or locked database, corruption for a file that is
// not a sound database, permission-denied for a read-only one, io-error for
// the disk). Step() answers SQLite's code; Cause() then gives its reason.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status/status.h"

namespace bk {

class SqliteStatement;

// A copy of one SQLite value (any type), e.g. a row key kept from one
// statement to bind into another.
class SqliteValue {
 public:
  SqliteValue() = default;
  ~SqliteValue();
  SqliteValue(SqliteValue&& other) noexcept;
  SqliteValue& operator=(SqliteValue&& other) noexcept;
  SqliteValue(const SqliteValue&) = delete;
  SqliteValue& operator=(const SqliteValue&) = delete;

  bool valid() const { return value_ != nullptr; }
  sqlite3_value* get() const { return value_; }
  // The value as text, for messages (row keys are not secret).
  std::string Text() const;

 private:
  friend class SqliteStatement;
  explicit SqliteValue(sqlite3_value* value) : value_(value) {}
  sqlite3_value* value_ = nullptr;
};

class SqliteStatement {
 public:
  SqliteStatement() = default;
  ~SqliteStatement();
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool valid() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  // Binds (1-based index); text is copied by SQLite.
  void BindInt64(int index, int64_t value);
  void BindText(int index, const std::string& value);
  void BindNull(int index);
  void BindValue(int index, const SqliteValue& value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Resets for the next use and clears the bindings.
  void Reset();

  int64_t ColumnInt64(int index) const;
  bool ColumnIsNull(int index) const;
  // The column's text (empty for NULL).
  std::string ColumnText(int index) const;
  // The column's bytes without a copy, valid until the next Step or Reset.
  std::string_view ColumnView(int index) const;
  SqliteValue ColumnValue(int index) const;

 private:
  friend class SqliteDb;
  explicit SqliteStatement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // kReadOnly: an existing file, read only (a status report); on a
  // read-only file system or snapshot the file is taken as unchanging.
  enum OpenMode { kExisting, kCreate, kReadOnly };
  Status Open(const std::string& path, int busyTimeoutMs, OpenMode mode = kExisting);
  void Close();
  bool is_open() const { return db_ != nullptr; }

  // Runs one or more statements without results.
  Status Exec(const std::string& sql);
  // Prepares one statement ("prepare: <reason>" on failure).
  StatusOr<SqliteStatement> Prepare(const std::string& sql);

  // The connection's current error as "<what>: <SQLite's reason>", e.g.
  // after a Step() that answered neither SQLITE_ROW nor SQLITE_DONE.
  Status Cause(const std::string& what) const;

 private:
  Status OpenReadOnly(const std::string& path, int busyTimeoutMs);
  sqlite3* db_ = nullptr;
};

// Rolls back the open transaction of a connection when it goes out of scope,
// unless Release() was called (after COMMIT): every early return of a batch
// leaves the database as it was. A rollback that fails (no transaction left)
// changes nothing.
class SqliteRollback {
 public:
  explicit SqliteRollback(SqliteDb& db) : db_(db) {}
  ~SqliteRollback() {
    if (armed_) db_.Exec("ROLLBACK").IgnoreError();
  }
  SqliteRollback(const SqliteRollback&) = delete;
  SqliteRollback& operator=(const SqliteRollback&) = delete;

  void Release() { armed_ = false; }

 private:
  SqliteDb& db_;
  bool armed_ = true;
};

}  // namespace bk
