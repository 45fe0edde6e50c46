/*
 * Runs a private PostgreSQL cluster for tests by spawning initdb and postgres as child processes
 * through SpawnServer. Everything lives in a fresh temporary directory that holds the data, the
 * unix socket and the server log. Start initialises the cluster on first use, spawns the server
 * and polls until it answers. Stop sends a fast shutdown and reaps the child, and the destructor
 * stops the server and deletes the directory. The state shared across calls is dir_, the random
 * password_, initialised_ and pid_, which is -1 whenever no server child is known to run.
 */
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/server_spawn.h"

namespace bk {
namespace test {

namespace {

const char kUser[] = "bkcore";

// Returns $BKCORE_PG_BIN when it is set. Otherwise it returns the lexicographically greatest
// /usr/lib/postgresql/<version>/bin that holds an executable postgres. An empty result means none
// was found, which InitDb reports.
std::string BinDir() {
  if (const char* dir = std::getenv("BKCORE_PG_BIN")) return dir;
  std::string best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string bin = entry.path().string() + "/bin";
    if (::access((bin + "/postgres").c_str(), X_OK) == 0 && bin > best) best = bin;
  }
  return best;
}

// How the server's programs are started: as the unprivileged "nobody" when
// we are root (PostgreSQL refuses root), in `dir`, logging to its server.log,
// and stopped at once (SIGQUIT) when the thread that started them dies.
ServerSpawn ServerStart(const std::string& dir) {
  ServerSpawn how;
  how.log = dir + "/server.log";
  how.cwd = dir;
  how.deathSignal = SIGQUIT;
  if (::geteuid() != 0) return how;
  const struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return how;
  how.dropIdentity = true;
  how.uid = pw->pw_uid;
  how.gid = pw->pw_gid;
  return how;
}

// Blocks until the child exits, retrying whenever a signal interrupts waitpid, and returns the raw
// wait status.
int WaitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Turns `bytes` random bytes into twice as many lowercase hex digits, so RandomHex(12) gives a
// 24-character password that needs no escaping in a URL.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Keeps letters, digits, '-', '_' and '.' and writes every other byte as %XX. A socket directory
// such as /tmp/bkcore-pg-ab12cd becomes %2Ftmp%2Fbkcore-pg-ab12cd in the host part of a URL.
std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Stop's error is ignored here; the directory is removed even when the server had to be killed.
PostgresServer::~PostgresServer() {
  std::string error;
  Stop(&error);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// Keeps only the last 2000 bytes, so error messages stay short even after a long server log.
std::string PostgresServer::LogTail() const {
  std::ifstream in(dir_ + "/server.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

bool PostgresServer::InitDb(std::string* error) {
  const std::string bin = BinDir();
  if (bin.empty()) {
    *error =
        "no PostgreSQL server binaries (install Debian's postgresql, see scripts/install-deps)";
    return false;
  }
  // mkdtemp replaces XXXXXX with a unique suffix and creates the directory readable only by this
  // account.
  char tmpl[] = "/tmp/bkcore-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *error = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  password_ = RandomHex(12);
  const ServerSpawn how = ServerStart(dir_);
  {
    // initdb reads the superuser's password from this file. The inner scope closes the stream, so
    // the file is complete before initdb starts.
    std::ofstream pw(dir_ + "/pwfile");
    pw << password_ << "\n";
  }
  // When the programs run as nobody, they must own the directory and be able to read the password
  // file, both of which were created under this process's account.
  if (how.dropIdentity && (::chown(dir_.c_str(), how.uid, how.gid) != 0 ||
                           ::chown((dir_ + "/pwfile").c_str(), how.uid, how.gid) != 0)) {
    *error = "cannot hand " + dir_ + " to the server's account";
    return false;
  }
  const pid_t pid = SpawnServer({bin + "/initdb", "-D", dir_ + "/data", "-U", kUser,
                                 "--auth=scram-sha-256", "--pwfile=" + dir_ + "/pwfile", "-E",
                                 "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                                how);
  // A failed fork yields -1, which the exit check below does not accept, so it is reported as an
  // initdb failure.
  const int status = pid > 0 ? WaitFor(pid) : -1;
  // The password file is deleted whether or not initdb succeeded, so afterwards the password lives
  // only in password_.
  std::filesystem::remove(dir_ + "/pwfile");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "initdb failed: " + LogTail();
    return false;
  }
  initialised_ = true;
  return true;
}

bool PostgresServer::Start(std::string* error) {
  // An already running server needs nothing, so Start may be called again after a successful
  // start.
  if (pid_ > 0) return true;
  // initdb runs only once per instance, so a Restart reuses the existing data directory.
  if (!initialised_ && !InitDb(error)) return false;
  // An empty listen_addresses turns TCP off, so the server is reached only through its unix socket
  // in dir_. The durability settings are off because the cluster is thrown away.
  pid_ =
      SpawnServer({BinDir() + "/postgres", "-D", dir_ + "/data", "-k", dir_, "-c",
                   "listen_addresses=", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                   "full_page_writes=off", "-c", "max_connections=40", "-c", "shared_buffers=32MB"},
                  ServerStart(dir_));
  if (pid_ <= 0) {
    *error = "cannot start postgres";
    return false;
  }
  return WaitReady(error);
}

bool PostgresServer::WaitReady(std::string* error) {
  // A host that is a directory makes libpq use the unix socket there. Each ping gives up after 2
  // seconds.
  const std::string conninfo =
      "host=" + dir_ + " dbname=postgres user=" + kUser + " connect_timeout=2";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    int status = 0;
    // Reaps the server if it has already exited, so a crash at start fails at once instead of
    // waiting out the 60 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "postgres exited at start: " + LogTail();
      return false;
    }
    // An external process coming up: nothing to wait on but its socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "postgres did not accept connections within 60 s: " + LogTail();
  return false;
}

bool PostgresServer::Stop(std::string* error) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGINT);  // fast shutdown: ends sessions, rolls back their transactions
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  // Polls every 20 ms. Past 30 seconds the server is killed and reaped, and pid_ is still reset,
  // but Stop reports failure.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      WaitFor(pid_);
      pid_ = -1;
      *error = "postgres did not stop within 30 s";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return true;
}

std::string PostgresServer::Url(const std::string& name) const {
  // The password is hex, so only the socket directory needs percent-encoding.
  return std::string("postgresql://") + kUser + ":" + password_ + "@" + PercentEncode(dir_) + "/" +
         name;
}

bool PostgresServer::CreateDatabase(const std::string& name, std::string* url, std::string* error) {
  PGconn* conn = PQconnectdb(Url("postgres").c_str());
  // Closes the connection on every return path, including a failed connect, which still yields a
  // PGconn whose error can be reported.
  std::unique_ptr<PGconn, void (*)(PGconn*)> guard(conn, PQfinish);
  if (PQstatus(conn) != CONNECTION_OK) {
    *error = std::string("cannot connect: ") + PQerrorMessage(conn);
    return false;
  }
  // Quotes the name as an identifier, so a name with capitals or spaces creates exactly that
  // database.
  char* quoted = PQescapeIdentifier(conn, name.c_str(), name.size());
  const std::string sql = std::string("CREATE DATABASE ") + quoted;
  PQfreemem(quoted);
  PGresult* result = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  if (!ok) *error = std::string("CREATE DATABASE failed: ") + PQresultErrorMessage(result);
  PQclear(result);
  if (ok) *url = Url(name);
  return ok;
}

// The first call starts the server. A failure is remembered, so later calls return nullptr without
// retrying or adding another test failure. The static instance is destroyed at process exit, which
// stops the server and removes its directory.
PostgresServer* PostgresServer::Shared() {
  static std::unique_ptr<PostgresServer> server;
  static bool failed = false;
  if (server == nullptr && !failed) {
    auto fresh = std::make_unique<PostgresServer>();
    std::string error;
    if (fresh->Start(&error)) {
      server = std::move(fresh);
    } else {
      failed = true;
      ADD_FAILURE() << "cannot start a PostgreSQL server: " << error;
    }
  }
  return server.get();
}

}  // namespace test
}  // namespace bk
