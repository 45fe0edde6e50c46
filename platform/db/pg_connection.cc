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
  BK_LOG(warning ? 3 : 2, "PgConnection", 0)
      << "PostgreSQL server message: " << OneLine(PQresultErrorMessage(notice));
}

}  // namespace

PgResult& PgResult::operator=(PgResult&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

std::string PgResult::Text(int row, int column) const {
  if (IsNull(row, column)) return std::string();
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<size_t>(PQgetlength(result_, row, column)));
}

std::string PgResult::SqlState() const {
  const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
  return state ? state : "";
}

bool PgConnection::Connect(const std::string& connectionText, int connectTimeoutSeconds) {
  Close();
  text_ = connectionText;
  described_ = MaskDatabaseUrl(connectionText);
  const std::string timeout = std::to_string(connectTimeoutSeconds);
  // Defaults first: the operator's text (expanded from "dbname") overrides them.
  const char* keys[] = {
      "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
      "keepalives_count", "application_name", "dbname",          nullptr};
  const char* values[] = {timeout.c_str(),        "1",    "10", "5", "3", "bkcore",
                          connectionText.c_str(), nullptr};
  conn_ = PQconnectdbParams(keys, values, 1);
  if (conn_ != nullptr) PQsetNoticeReceiver(conn_, &LogNotice, nullptr);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    SetError("cannot connect to " + described_);
    Close();
    return false;
  }
  // Server messages in a fixed form, whatever the server's own setting.
  PgResult set(PQexec(conn_, "SET client_min_messages = warning"));
  return true;
}

void PgConnection::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
}

void PgConnection::SetError(const std::string& what, const PgResult* result) {
  std::string reason = conn_ ? OneLine(PQerrorMessage(conn_)) : "out of memory";
  if (result != nullptr && result->get() != nullptr) {
    const std::string own = OneLine(PQresultErrorMessage(result->get()));
    if (!own.empty()) reason = own;
  }
  if (reason.empty()) reason = "unknown error";
  sqlState_ = result ? result->SqlState() : "";
  error_ = ScrubDatabasePassword(what + ": " + reason, text_);
}

void PgConnection::SetMessage(const std::string& message) {
  sqlState_.clear();
  error_ = ScrubDatabasePassword(message, text_);
}

PgResult PgConnection::Check(PgResult result, ExecStatusType expected, const std::string& what) {
  if (!result.Is(expected)) SetError(what, &result);
  return result;
}

bool PgConnection::Exec(const std::string& sql, const std::string& what) {
  if (conn_ == nullptr) {
    error_ = what + ": not connected";
    return false;
  }
  return Check(PgResult(PQexec(conn_, sql.c_str())), PGRES_COMMAND_OK, what).Is(PGRES_COMMAND_OK);
}

PgResult PgConnection::Query(const std::string& sql, const std::vector<const char*>& params,
                             ExecStatusType expected, const std::string& what) {
  if (conn_ == nullptr) {
    error_ = what + ": not connected";
    return PgResult();
  }
  return Check(PgResult(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                     params.data(), nullptr, nullptr, 0)),
               expected, what);
}

bool PgConnection::Prepare(const std::string& name, const std::string& sql, int params,
                           const std::string& what) {
  if (conn_ == nullptr) {
    error_ = what + ": not connected";
    return false;
  }
  return Check(PgResult(PQprepare(conn_, name.c_str(), sql.c_str(), params, nullptr)),
               PGRES_COMMAND_OK, what)
      .Is(PGRES_COMMAND_OK);
}

PgResult PgConnection::ExecPrepared(const std::string& name, const std::vector<const char*>& params,
                                    ExecStatusType expected, const std::string& what) {
  if (conn_ == nullptr) {
    error_ = what + ": not connected";
    return PgResult();
  }
  return Check(PgResult(PQexecPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                       params.data(), nullptr, nullptr, 0)),
               expected, what);
}

}  // namespace bk
