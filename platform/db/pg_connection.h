// PgConnection / PgResult: a thin owner of one libpq connection and its
// results, for the PostgreSQL history adapter, its schema, seeding and key
// status.
//
// Connect takes the operator's connection text (URL or keyword/value string)
// and adds defaults it may override: a connect time-out and TCP keepalives, so
// that a server that went silent ends a run instead of hanging it. Statements
// take their parameters as text, never spliced into SQL. The server's notices
// and warnings go to the log (module "PgConnection"), never raw to stderr.
//
// Ownership: PgConnection owns its libpq connection (closed when destroyed),
// PgResult its result; both are move-only or fixed in place. A result may
// outlive its connection.
// Threads: a connection belongs to one thread at a time; each user opens its
// own.
// Failure: a failing call returns a bk::Status (a StatusOr for statements
// with results) whose message is "<what>: <libpq's reason>" with the password
// blotted out (ScrubDatabasePassword). Its code: unavailable when the server
// cannot be reached or the connection broke (`lost()`), deadline-exceeded
// when a lock was not granted within lock_timeout, aborted for a cancelled
// statement or a transaction the server rolled back (serialization,
// deadlock), not-found / already-exists / permission-denied for a missing or
// existing object or a refused right, io-error otherwise.
#pragma once

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "platform/status/status.h"

namespace bk {

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : result_(result) {}
  ~PgResult() { PQclear(result_); }
  PgResult(PgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  PgResult& operator=(PgResult&& other) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  // True when the statement ended with `expected` (PGRES_COMMAND_OK for
  // commands, PGRES_TUPLES_OK for queries).
  bool Is(ExecStatusType expected) const {
    return result_ != nullptr && PQresultStatus(result_) == expected;
  }
  int rows() const { return result_ ? PQntuples(result_) : 0; }
  bool IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
  // The value as text (empty for NULL).
  std::string Text(int row, int column) const;
  const char* Raw(int row, int column) const { return PQgetvalue(result_, row, column); }
  int Length(int row, int column) const { return PQgetlength(result_, row, column); }
  // The SQLSTATE of a failed statement ("" when none).
  std::string SqlState() const;
  PGresult* get() const { return result_; }

 private:
  PGresult* result_ = nullptr;
};

class PgConnection {
 public:
  PgConnection() = default;
  ~PgConnection() { Close(); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Status Connect(const std::string& connectionText, int connectTimeoutSeconds = 10);
  void Close();
  bool connected() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK; }
  // The connection broke (server stopped or restarted, network cut).
  bool lost() const { return conn_ != nullptr && PQstatus(conn_) == CONNECTION_BAD; }

  // A statement without results (or whose results are not needed); its
  // failure is told under `what`.
  Status Exec(const std::string& sql, const std::string& what);
  // A statement with text parameters (nullptr is NULL); a failure, told under
  // `what`, unless the result is `expected`.
  StatusOr<PgResult> Query(const std::string& sql, const std::vector<const char*>& params,
                           ExecStatusType expected, const std::string& what);
  Status Prepare(const std::string& name, const std::string& sql, int params,
                 const std::string& what);
  StatusOr<PgResult> ExecPrepared(const std::string& name, const std::vector<const char*>& params,
                                  ExecStatusType expected, const std::string& what);

  // The connection text with its password masked, for messages.
  const std::string& described() const { return described_; }
  PGconn* get() const { return conn_; }

 private:
  // `what` and libpq's reason (the result's own when it has one).
  Status Failure(const std::string& what, const PgResult* result) const;
  StatusOr<PgResult> Check(PgResult result, ExecStatusType expected, const std::string& what) const;

  PGconn* conn_ = nullptr;
  std::string text_;
  std::string described_;
};

}  // namespace bk
