/*
 * Wraps one libpq connection. Connect adds default parameters, sends server notices to the log and
 * keeps a masked copy of the connection text for messages. Exec, Query, Prepare and ExecPrepared
 * each refuse when not connected, then pass the libpq result to Check. Check turns any status
 * other than the expected one into a Status built by Failure. Failure picks a message, maps its
 * SQLSTATE with CodeOf and scrubs the password. PgResult owns one PGresult.
 */
#include "platform/db/pg_connection.h"

#include <utility>

#include "platform/db/database_url.h"
#include "platform/log/log.h"

namespace bk {

namespace {

// libpq's reasons come as several lines; a log record is one.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
    // Line breaks and tabs become spaces and runs collapse, so "FATAL:  x\nDETAIL: y\n" becomes
    // "FATAL: x DETAIL: y".
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// libpq prints a server's NOTICE or WARNING (and its own notices) straight to
// stderr unless told otherwise; they belong in the log, as one record. The
// connection is not named: a result may carry this hook past its connection.
void LogNotice(void*, const PGresult* notice) {
  const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
  const bool warning = severity != nullptr && std::string(severity) == "WARNING";
  // WARNING logs at level 3; anything else, including a missing severity, logs at 2.
  BK_LOG(warning ? 3 : 2, "PgConnection", 0)
      << "PostgreSQL server message: " << OneLine(PQresultErrorMessage(notice));
}

// The code of a failed statement by its SQLSTATE (class and condition).
StatusCode CodeOf(const std::string& state) {
  const std::string cls = state.substr(0, 2);
  // Single codes are tested before their class, or 55P03 would fall into class 55 and come back as
  // a failed precondition.
  if (state == "55P03") return StatusCode::kDeadlineExceeded;        // lock_not_available
  if (state == "57014" || cls == "40") return StatusCode::kAborted;  // cancelled, rolled back
  if (cls == "08" || cls == "57" || state == "53300") return StatusCode::kUnavailable;
  if (cls == "28" || state == "42501") return StatusCode::kPermissionDenied;
  if (state == "42P01" || state == "42703" || state == "42883") return StatusCode::kNotFound;
  if (state == "42P07" || state == "42710" || state == "23505") return StatusCode::kAlreadyExists;
  if (cls == "22") return StatusCode::kInvalidArgument;
  if (cls == "23" || cls == "25" || cls == "55") return StatusCode::kFailedPrecondition;
  if (state == "XX001" || state == "XX002") return StatusCode::kCorruption;
  // Anything unmatched is an I/O error, including the empty state of a failure that has no result.
  return StatusCode::kIoError;
}

}  // namespace

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    // The held result is cleared before taking the other's, and other is left null so that only
    // one owner clears it.
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

std::string PgResult::Text(int row, int column) const {
  // NULL and empty columns both give ""; PQgetlength keeps any NUL bytes inside a value.
  if (IsNull(row, column)) return std::string();
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

std::string PgResult::SqlState() const {
  const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

Status PgConnection::Connect(const std::string& connectionText, int connectTimeoutSeconds) {
  Close();
  text_ = connectionText;
  // Messages show described_; text_ keeps the original for ScrubDatabasePassword.
  described_ = MaskDatabaseUrl(connectionText);
  const std::string timeout = std::to_string(connectTimeoutSeconds);
  // Defaults first: the operator's text (expanded from "dbname") overrides them.
  const char* keys[] = {
      "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
      "keepalives_count", "application_name", "dbname",          nullptr};
  // With expand_dbname = 1, libpq reads the dbname value as a whole connection text whose settings
  // replace earlier ones; "host=h connect_timeout=30" keeps keepalives=1 but sets the timeout to
  // 30.
  const char* values[] = {timeout.c_str(),        "1",    "10", "5", "3", "bkcore",
                          connectionText.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ != nullptr) PQsetNoticeReceiver(conn_, &LogNotice, nullptr);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    // Failure reads the connection's message before Close frees it; the code is then forced to
    // unavailable.
    const Status failed = Failure("cannot connect to " + described_, nullptr);
    Close();
    return Status(StatusCode::kUnavailable, failed.message());
  }
  // Server messages in a fixed form, whatever the server's own setting.
  PgResult set(PQexec(conn_, "SET client_min_messages = warning"));
  return Status::Ok();
}

void PgConnection::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

Status PgConnection::Failure(const std::string& what, const PgResult* result) const {
  // With no connection the reason is "out of memory"; a non-empty message on the result takes
  // precedence over the connection's.
  std::string reason = conn_ ? OneLine(PQerrorMessage(conn_)) : "out of memory";
  if (result != nullptr && result->get() != nullptr) {
    const std::string own = OneLine(PQresultErrorMessage(result->get()));
    if (!own.empty()) reason = own;
  }
  if (reason.empty()) reason = "unknown error";
  // When lost() is true the code is kUnavailable, whatever SQLSTATE the result carries.
  const StatusCode code =
      lost() ? StatusCode::kUnavailable : CodeOf(result ? result->SqlState() : std::string());
  // The scrub covers what and reason together, since a libpq message may quote the connection
  // text.
  return Status(code, ScrubDatabasePassword(what + ": " + reason, text_));
}

StatusOr<PgResult> PgConnection::Check(PgResult result, ExecStatusType expected,
                                       const std::string& what) const {
  if (!result.Is(expected)) return Failure(what, &result);
  return result;
}

Status PgConnection::Exec(const std::string& sql, const std::string& what) {
  // Exec expects a command without rows; a query returning PGRES_TUPLES_OK counts as a failure
  // here.
  if (conn_ == nullptr) return Status::FailedPrecondition(what + ": not connected");
  return Check(PgResult(PQexec(conn_, sql.c_str())), PGRES_COMMAND_OK, what).status();
}

StatusOr<PgResult> PgConnection::Query(const std::string& sql,
                                       const std::vector<const char*>& params,
                                       ExecStatusType expected, const std::string& what) {
  if (conn_ == nullptr) return Status::FailedPrecondition(what + ": not connected");
  // Parameters are sent as text with no types, lengths or formats, and results come back as text;
  // a null entry is an SQL NULL.
  return Check(PgResult(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                     params.data(), nullptr, nullptr, 0)),
               expected, what);
}

Status PgConnection::Prepare(const std::string& name, const std::string& sql, int params,
                             const std::string& what) {
  if (conn_ == nullptr) return Status::FailedPrecondition(what + ": not connected");
  // Parameter types are left for the server to infer.
  return Check(PgResult(PQprepare(conn_, name.c_str(), sql.c_str(), params, nullptr)),
               PGRES_COMMAND_OK, what)
      .status();
}

StatusOr<PgResult> PgConnection::ExecPrepared(const std::string& name,
                                              const std::vector<const char*>& params,
                                              ExecStatusType expected, const std::string& what) {
  if (conn_ == nullptr) return Status::FailedPrecondition(what + ": not connected");
  // Same text conventions as Query; name must already be prepared on this connection.
  return Check(PgResult(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                       params.data(), nullptr, nullptr, 0)),
               expected, what);
}

}  // namespace bk
