// Crash consistency of the key change: `bkctl rekey` is killed with SIGKILL at
// random moments of its run (during the file steps and all through the history
// records), each kill followed by another run. Nothing may be lost: every
// secret keeps decrypting to its original plain text after every kill, the
// files keep their formats, and the pending flag reads 0 only once every
// secret is under the current key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/config/config_reader.h"
#include "platform/db/history_key_status.h"
#include "platform/db/history_schema.h"
#include "platform/db/sqlite_db.h"
#include "platform/security/vault.h"
#include "tests/reencrypt/key_change_root.h"

namespace {

using bk::test::KeyChangeRoot;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const uint64_t kRecords = 10000;  // instrumented bkctl is an order of magnitude slower
#else
const uint64_t kRecords = 100000;
#endif
const int kKills = 24;

std::string Bkctl() {
  const char* dir = std::getenv("BKCORE_BIN_DIR");
  return std::string(dir ? dir : ".") + "/bkctl";
}

// A running bkctl whose stdout is read line by line.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& errFile) {
    const std::string bin = Bkctl();
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) ::dup2(err, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // The next line of output (without its LF); false at the end of output.
  bool ReadLine(std::string* line) {
    for (;;) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        *line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  // The wait status.
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

// Runs bkctl to its end; returns the exit status (-1 on a signal).
int RunBkctl(const std::vector<std::string>& args, const std::string& errFile,
             std::string* output = nullptr) {
  Child child(args, errFile);
  std::string line;
  while (child.ReadLine(&line)) {
    if (output) *output += line + "\n";
  }
  int status = child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ':' || c == ';') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Plain texts of the secrets outside the database, in a fixed order.
struct FileSecrets {
  std::vector<std::string> plains;  // dbkey tokens, cakey, AdminNode.secret, IAMPasswd
  std::vector<int64_t> versions;
  std::vector<std::string> ciphers;
  bool wellFormed = true;
};

FileSecrets ReadFileSecrets(const KeyChangeRoot& root) {
  FileSecrets out;
  // dbkey: pairs t0 ":" t1 ";" t2 ":" t3 ";" and one LF.
  const std::string dbkey = root.Read("conf/dbkey");
  std::vector<std::string> tokens = Split(dbkey);
  if (!tokens.empty() && tokens.back() == "\n") tokens.pop_back();
  std::string form;
  for (size_t i = 0; i < tokens.size(); ++i) form += (i ? (i % 2 ? ":" : ";") : "") + tokens[i];
  out.wellFormed = dbkey == form + ";\n";
  for (const std::string& t : tokens) {
    out.plains.push_back(KeyChangeRoot::Decrypt(t));
    out.versions.push_back(KeyChangeRoot::Version(t));
    out.ciphers.push_back(t);
  }
  // One ciphertext and exactly one LF.
  for (const char* file : {"conf/cakey", "conf/cert/AdminNode.secret"}) {
    const std::string text = root.Read(file);
    out.wellFormed = out.wellFormed && text.size() > 1 && text.back() == '\n' &&
                     text.find('\n') == text.size() - 1;
    out.plains.push_back(KeyChangeRoot::Decrypt(text));
    out.versions.push_back(KeyChangeRoot::Version(text));
    out.ciphers.push_back(text);
  }
  const std::string iam = KeyChangeRoot::IamPassword();
  out.plains.push_back(KeyChangeRoot::Decrypt(iam));
  out.versions.push_back(KeyChangeRoot::Version(iam));
  out.ciphers.push_back(iam);
  return out;
}

// A fingerprint of each record's plain secrets (in ID order), and the key
// versions met.
struct HistorySecrets {
  std::vector<std::pair<int64_t, size_t>> fingerprints;
  uint64_t undecryptable = 0;
  std::set<int64_t> versions;
};

HistorySecrets ReadHistorySecrets() {
  HistorySecrets out;
  bk::SqliteDb db;
  EXPECT_TRUE(db.Open(bk::DefaultHistoryDbPath(), 10000)) << db.error();
  std::string sql = "SELECT ID";
  for (const std::string& f : bk::HistorySecretFields()) sql += ", " + f;
  bk::SqliteStatement select = db.Prepare(sql + " FROM history ORDER BY ID");
  std::hash<std::string> hash;
  while (select.Step() == SQLITE_ROW) {
    std::string joined;
    for (size_t i = 0; i < bk::HistorySecretFields().size(); ++i) {
      const std::string cipher = select.ColumnText(static_cast<int>(i + 1));
      std::string plain;
      if (SecuritySS::VaultDecryptInfo(cipher, plain) != 0) ++out.undecryptable;
      out.versions.insert(KeyChangeRoot::Version(cipher));
      joined += plain + '\x1f';
    }
    out.fingerprints.emplace_back(select.ColumnInt64(0), hash(joined));
  }
  return out;
}

TEST(RekeyCrashTest, KilledRunsLoseNothingAndTheFlagClearsOnlyAtTheEnd) {
  KeyChangeRoot root;  // bkctl init's layout, through the library
  const std::string errFile = root.File("log/bkctl.err");
  std::string seeded;
  ASSERT_EQ(
      RunBkctl({"history", "seed", "--root", root.path(), "--count", std::to_string(kRecords)},
               errFile, &seeded),
      0)
      << seeded;

  const FileSecrets filesBefore = ReadFileSecrets(root);
  ASSERT_TRUE(filesBefore.wellFormed);
  ASSERT_EQ(filesBefore.plains.size(), 7u);  // four dbkey tokens, two files, one item
  const HistorySecrets historyBefore = ReadHistorySecrets();
  ASSERT_EQ(historyBefore.fingerprints.size(), kRecords);
  ASSERT_EQ(historyBefore.undecryptable, 0u);

  ASSERT_EQ(RunBkctl({"key", "rotate", "--root", root.path()}, errFile), 0);
  ASSERT_EQ(KeyChangeRoot::Flag(), 1);
  const int64_t current = 2;

  std::mt19937_64 rng(std::random_device{}());
  uint64_t target = 0;  // history records the next progress kill waits for
  int kills = 0;
  uint64_t staleBefore = kRecords;
  int64_t fileStageMicros = 20000;  // measured again by every history round
  FileSecrets previous = filesBefore;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Child child({"rekey", "--root", root.path()}, errFile);
    std::string line;
    if (round % 3 == 0) {
      // In the file steps: after the run announced itself, before its
      // history records start (as long as that took last time).
      child.ReadLine(&line);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % fileStageMicros));
    } else {
      // Somewhere in the history records, a little past the last kill.
      target += 1 + rng() % (kRecords / 40);
      unsigned long long done = 0, total = 0;
      auto announced = std::chrono::steady_clock::now();
      bool first = true;
      while (child.ReadLine(&line)) {
        if (line.rfind("rekey:", 0) == 0) announced = std::chrono::steady_clock::now();
        if (std::sscanf(line.c_str(), "history %llu/%llu", &done, &total) != 2) continue;
        if (first) {
          first = false;
          fileStageMicros = 1 + std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - announced)
                                    .count();
        }
        if (done >= target) break;
      }
      // Also mid-batch, not only right after a commit.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    }
    child.Kill();
    const int status = child.Wait();
    if (WIFSIGNALED(status)) ++kills;

    // After every kill: nothing lost, formats kept, flag honest.
    const FileSecrets files = ReadFileSecrets(root);
    EXPECT_TRUE(files.wellFormed);
    EXPECT_EQ(files.plains, filesBefore.plains);
    const int32_t flag = KeyChangeRoot::Flag();
    bk::HistoryKeyStatus history;
    std::string error;
    ASSERT_TRUE(bk::QueryHistoryKeyStatus(bk::DefaultHistoryDbPath(), &history, &error)) << error;
    EXPECT_LE(history.staleRecords, staleBefore);  // a run never undoes another's work
    staleBefore = history.staleRecords;
    int filesDone = 0;
    int rewritten = 0;
    for (size_t i = 0; i < files.versions.size(); ++i) {
      filesDone += files.versions[i] == current ? 1 : 0;
      rewritten += files.ciphers[i] != previous.ciphers[i] ? 1 : 0;
    }
    previous = files;
    if (flag == 0) {
      EXPECT_EQ(filesDone, 7);
      EXPECT_EQ(history.staleRecords, 0u);
    }
    std::printf(
        "round %2d: %s, flag %d, file secrets rewritten %d/7, under key %lld %d/7, stale records "
        "%llu\n",
        round, WIFSIGNALED(status) ? "killed" : "finished", flag, rewritten,
        static_cast<long long>(current), filesDone,
        static_cast<unsigned long long>(history.staleRecords));
  }
  EXPECT_GE(kills, 20);

  std::string output;
  ASSERT_EQ(RunBkctl({"rekey", "--root", root.path()}, errFile, &output), 0) << output;
  EXPECT_EQ(KeyChangeRoot::Flag(), 0);

  const FileSecrets files = ReadFileSecrets(root);
  EXPECT_TRUE(files.wellFormed);
  EXPECT_EQ(files.plains, filesBefore.plains);
  for (int64_t v : files.versions) {
    EXPECT_EQ(v, current);
  }
  const HistorySecrets history = ReadHistorySecrets();
  EXPECT_EQ(history.undecryptable, 0u);
  EXPECT_EQ(history.versions, std::set<int64_t>{current});
  EXPECT_EQ(history.fingerprints, historyBefore.fingerprints);
}

}  // namespace
