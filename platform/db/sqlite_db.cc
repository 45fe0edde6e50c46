/*
 * Wraps SQLite's connection, prepared-statement and value handles in owners that free them when
 * destroyed, and maps SQLite result codes onto bk::Status codes. SqliteDb::Open prepares the path
 * first: for kCreate it creates the directory, otherwise it requires the file to exist. It then
 * opens the file. Read-only opens go through OpenReadOnly, which builds a file: URI. Prepare hands
 * out SqliteStatement objects whose Step codes the caller checks, calling Cause for the
 * connection's message when a step fails. SqliteValue holds a duplicated column value so it can be
 * bound into another statement after its row is gone.
 */
#include "platform/db/sqlite_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bk {

namespace {

// Creates every missing directory of `dir` (like mkdir -p, mode 0700).
bool MakeDirectories(const std::string& dir) {
  // An empty path has nothing to create. The recursion below never produces one, so this only
  // guards a direct call.
  if (dir.empty()) return true;
  struct stat st;
  // An existing entry ends the recursion, and it succeeds only if it is a directory. A regular
  // file in the way therefore fails the whole chain.
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Parents are created first. For example, "x/y/z" makes "x", then "x/y", then "x/y/z". The slash
  // > 0 test stops at the root, so "/a" does not recurse into an empty string.
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash)))
    return false;
  // EEXIST is accepted because another process may create the same directory between the stat and
  // the mkdir.
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The code of a failure by SQLite's (primary) result code.
StatusCode CodeOf(int rc) {
  // An extended result code keeps its primary code in the low byte, so masking lets one switch
  // cover both forms; SQLITE_BUSY_SNAPSHOT, for example, falls under SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StatusCode::kUnavailable;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return StatusCode::kCorruption;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return StatusCode::kPermissionDenied;
    case SQLITE_ERROR:  // an SQL error, e.g. a table that is not there
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
      return StatusCode::kFailedPrecondition;
    case SQLITE_INTERRUPT:
    case SQLITE_ABORT:
      return StatusCode::kAborted;
    case SQLITE_NOMEM:
    case SQLITE_INTERNAL:
    case SQLITE_MISUSE:
    case SQLITE_RANGE:
      return StatusCode::kInternal;
    default:  // SQLITE_IOERR, SQLITE_FULL, SQLITE_CANTOPEN, ...
      return StatusCode::kIoError;
  }
}

// "cannot open <path>: <reason>" after sqlite3_open_v2 answered `rc`.
Status OpenFailure(sqlite3* db, int rc, const std::string& path) {
  // When sqlite3_open_v2 left no handle, only sqlite3_errstr can describe rc. Otherwise the
  // handle's own message is more specific.
  return Status(CodeOf(rc),
                "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

}  // namespace

SqliteValue::~SqliteValue() {
  if (value_) sqlite3_value_free(value_);
}

SqliteValue::SqliteValue(SqliteValue&& other) noexcept : value_(other.value_) {
  other.value_ = nullptr;
}

// The self-move check keeps the owned value from being freed while it is also kept.
SqliteValue& SqliteValue::operator=(SqliteValue&& other) noexcept {
  if (this != &other) {
    if (value_) sqlite3_value_free(value_);
    value_ = other.value_;
    other.value_ = nullptr;
  }
  return *this;
}

// A missing value and an SQL NULL both read as "NULL", and blobs are never printed. The text is
// fetched before its byte count so the count is of the converted text, and embedded zero bytes are
// kept.
std::string SqliteValue::Text() const {
  if (!value_) return "NULL";
  if (sqlite3_value_type(value_) == SQLITE_BLOB) return "<blob>";
  const unsigned char* text = sqlite3_value_text(value_);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_value_bytes(value_)))
              : std::string("NULL");
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept : stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

void SqliteStatement::BindInt64(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` may be destroyed before Step. The
// explicit size keeps embedded zero bytes.
void SqliteStatement::BindText(int index, const std::string& value) {
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::BindNull(int index) { sqlite3_bind_null(stmt_, index); }

void SqliteStatement::BindValue(int index, const SqliteValue& value) {
  sqlite3_bind_value(stmt_, index, value.get());
}

int SqliteStatement::Step() { return sqlite3_step(stmt_); }

// Clearing the bindings makes every parameter NULL again, so a value bound for one use cannot
// carry into the next if a parameter is left unbound.
void SqliteStatement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t SqliteStatement::ColumnInt64(int index) const { return sqlite3_column_int64(stmt_, index); }

bool SqliteStatement::ColumnIsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// NULL gives a null pointer and thus an empty string. Text is fetched before its byte count so the
// two match.
std::string SqliteStatement::ColumnText(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

// The view points into SQLite's own buffer, so it must not be kept past the next Step or Reset on
// this statement.
std::string_view SqliteStatement::ColumnView(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (!text) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, index)));
}

SqliteValue SqliteStatement::ColumnValue(int index) const {
  // sqlite3_value_dup copies the value so it outlives the row. A failed copy yields a SqliteValue
  // whose valid() is false.
  return SqliteValue(sqlite3_value_dup(sqlite3_column_value(stmt_, index)));
}

SqliteDb::~SqliteDb() { Close(); }

Status SqliteDb::Open(const std::string& path, int busyTimeoutMs, OpenMode mode) {
  // Closing first means reopening an object never leaks the previous connection, and every failure
  // below leaves it closed.
  Close();
  if (mode == kCreate) {
    size_t slash = path.rfind('/');
    // Only the file's directory is created. A bare file name has no directory, and "/x.db" sits in
    // the root, so neither recurses.
    if (slash != std::string::npos && slash > 0 && !MakeDirectories(path.substr(0, slash))) {
      // errno is saved at once, because building the message can change it.
      const int err = errno;
      return Status(
          err == EACCES || err == EROFS ? StatusCode::kPermissionDenied : StatusCode::kIoError,
          "cannot create the directory of " + path + ": " + std::strerror(err));
    }
  } else {
    // SQLite would open a missing file as a new, empty database: a volume
    // that is not mounted must not look like a database without records.
    struct stat st;
    // Both kExisting and kReadOnly reach this check, so a read-only open of a missing file is also
    // NotFound.
    if (::stat(path.c_str(), &st) != 0) {
      const int err = errno;
      return Status(err == ENOENT || err == ENOTDIR ? StatusCode::kNotFound : StatusCode::kIoError,
                    "no database at " + path + ": " + std::strerror(err));
    }
  }
  if (mode == kReadOnly) return OpenReadOnly(path, busyTimeoutMs);
  // kExisting opens without SQLITE_OPEN_CREATE, so a file removed after the stat still fails
  // instead of being created empty.
  const int create = mode == kCreate ? SQLITE_OPEN_CREATE : 0;
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // The status is built before Close because its message is read from db_, which Close frees.
    Status failed = OpenFailure(db_, rc, path);
    Close();
    return failed;
  }
  sqlite3_busy_timeout(db_, busyTimeoutMs);
  // synchronous is a per-connection setting, so it is set on every open. A failure here (for
  // example, a file that is not a database) closes the connection, so is_open() stays false.
  if (Status set = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !set.ok()) {
    Close();
    return set;
  }
  return Status::Ok();
}

Status SqliteDb::OpenReadOnly(const std::string& path, int busyTimeoutMs) {
  // A WAL database needs its shared-memory file beside it even to be read;
  // where that cannot be created (a read-only file system or snapshot)
  // nothing can write the database either, so it is read as immutable.
  const size_t slash = path.rfind('/');
  // The directory keeps its trailing slash; for example, "/data/h.db" gives "/data/" and "/h.db"
  // gives "/". A bare name is checked in ".".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // If the directory is not writable, the file is treated as frozen. immutable=1 makes SQLite skip
  // locking and the shared-memory file and trust the file not to change.
  const bool frozen = ::access(dir.c_str(), W_OK) != 0;
  std::string uri = "file:";
  for (char c : path) {
    // Only the characters that would end or escape the URI path are percent-encoded; for example,
    // "a?b.db" becomes "file:a%3Fb.db".
    if (c == '?' || c == '#' || c == '%') {
      // Four bytes hold "%XX" and its terminator.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  uri += frozen ? "?mode=ro&immutable=1" : "?mode=ro";
  // SQLITE_OPEN_URI is needed for SQLite to read the mode and immutable parameters.
  int rc = sqlite3_open_v2(uri.c_str(), &db_,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Status failed = OpenFailure(db_, rc, path);
    Close();
    return failed;
  }
  sqlite3_busy_timeout(db_, busyTimeoutMs);
  return Status::Ok();
}

void SqliteDb::Close() {
  if (db_) {
    // sqlite3_close_v2 defers the real close until every statement is finalized, so a statement
    // still alive does not make the close fail.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Status SqliteDb::Exec(const std::string& sql) {
  if (db_ == nullptr) return Status::FailedPrecondition("no connection");
  char* message = nullptr;
  // sqlite3_exec runs each statement of `sql` in turn and stops at the first failure. SQLite
  // allocates its message, and it is freed below.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Status failed(CodeOf(rc), message ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return failed;
  }
  return Status::Ok();
}

StatusOr<SqliteStatement> SqliteDb::Prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  // Passing -1 reads up to the terminator, and only the first statement is compiled. SQL with no
  // statement in it succeeds with a null handle, which gives an invalid SqliteStatement.
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return Cause("prepare");
  }
  return SqliteStatement(stmt);
}

Status SqliteDb::Cause(const std::string& what) const {
  if (db_ == nullptr) return Status::FailedPrecondition(what + ": no connection");
  // The extended code is mapped through CodeOf's low-byte mask, so a busy snapshot still counts as
  // unavailable.
  const int rc = sqlite3_extended_errcode(db_);
  // A step that failed without an error of the connection (there is none
  // to tell) is still a failure.
  return Status(rc == SQLITE_OK ? StatusCode::kInternal : CodeOf(rc),
                what + ": " + sqlite3_errmsg(db_));
}

}  // namespace bk
