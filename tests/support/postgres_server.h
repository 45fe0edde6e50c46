// PostgresServer: a throw-away PostgreSQL cluster for the suites that need a
// real server (tests and benchmarks only).
//
// Start() runs initdb into a fresh temporary directory and starts `postgres`
// on a unix socket in that directory (no TCP port), with password (SCRAM)
// authentication for the superuser "bkcore" and a random password. Under
// root (CI) both run as the unprivileged user "nobody", since PostgreSQL
// refuses to run as root; the directory is theirs and mode 0700. The server
// is stopped and the directory removed by Stop() / the destructor, and — as
// the server gets SIGQUIT when the thread that started it dies — also when
// the test process crashes or is killed. Binaries: $BKCORE_PG_BIN, or the
// newest /usr/lib/postgresql/*/bin.
//
// Failures return false with a reason (the tail of the server's log
// included). One thread drives an instance; Shared() is the per-process one.
#pragma once

#include <sys/types.h>

#include <string>

namespace bk {
namespace test {

class PostgresServer {
 public:
  PostgresServer() = default;
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // initdb (first time) and start; waits until the server accepts connections.
  bool Start(std::string* error);
  // Fast shutdown (open sessions are ended); the data directory stays.
  bool Stop(std::string* error);
  bool Restart(std::string* error) { return Stop(error) && Start(error); }
  bool running() const { return pid_ > 0; }

  // Creates a database and returns its URL (password included).
  bool CreateDatabase(const std::string& name, std::string* url, std::string* error);
  // A URL of database `name` (which need not exist).
  std::string Url(const std::string& name) const;
  const std::string& password() const { return password_; }
  const std::string& socketDir() const { return dir_; }

  // The process's server, started on first use; ADD_FAILURE and nullptr when
  // it cannot start.
  static PostgresServer* Shared();

 private:
  bool InitDb(std::string* error);
  bool WaitReady(std::string* error);
  std::string LogTail() const;

  std::string dir_;
  std::string password_;
  bool initialised_ = false;
  pid_t pid_ = -1;
};

}  // namespace test
}  // namespace bk
