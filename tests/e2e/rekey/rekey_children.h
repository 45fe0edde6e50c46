// Helpers of the key-change suites that drive bkctl as a child process:
// running it (optionally the fault-aimed test build), and reading every
// secret of an installation root back as plain text through the library.
// Tests only; used from the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "history/history_schema.h"
#include "platform/db/sqlite_db.h"
#include "platform/security/vault.h"
#include "tests/reencrypt/key_change_root.h"
#include "tests/support/child_process.h"
#include "tests/support/history_test_db.h"

namespace bk {
namespace test {

// `name` in the bkctl build directory: "bkctl", or "bkctl_faults", the test
// build whose file system is aimed by BKCORE_FAULT.
inline std::string Bkctl(const std::string& name = "bkctl") {
  const char* dir = std::getenv("BKCORE_BIN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// A running bkctl whose stdout is read line by line; its stderr is appended
// to `errFile`. `fault`: BKCORE_FAULT (in the child's environment) for the
// test build ("" runs the real bkctl).
class Child : public bk::testing::ChildProcess {
 public:
  Child(const std::vector<std::string>& args, const std::string& errFile,
        const std::string& fault = "") {
    std::vector<std::string> argv = {Bkctl(fault.empty() ? "bkctl" : "bkctl_faults")};
    argv.insert(argv.end(), args.begin(), args.end());
    bk::testing::ChildOptions options;
    options.stderrPath = errFile;
    if (!fault.empty()) options.setEnv.push_back("BKCORE_FAULT=" + fault);
    Start(argv, options);
  }
  void Kill() { Signal(SIGKILL); }
  void Continue() { Signal(SIGCONT); }
};

// Runs bkctl to its end; returns the exit status (minus the signal number
// when a signal ended it).
inline int RunBkctl(const std::vector<std::string>& args, const std::string& errFile,
                    std::string* output = nullptr, const std::string& fault = "") {
  Child child(args, errFile, fault);
  std::string line;
  while (child.ReadLine(&line)) {
    if (output) *output += line + "\n";
  }
  int status = child.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

// Plain texts of the secrets outside the database, in a fixed order.
struct FileSecrets {
  std::vector<std::string> plains;  // dbkey tokens, cakey, AdminNode.secret, IAMPasswd
  std::vector<int64_t> versions;
  std::vector<std::string> ciphers;
  bool wellFormed = true;
};

inline FileSecrets ReadFileSecrets(const KeyChangeRoot& root) {
  FileSecrets out;
  // dbkey: pairs t0 ":" t1 ";" t2 ":" t3 ";" and one LF.
  const std::string dbkey = root.Read("conf/dbkey");
  std::vector<std::string> tokens = KeyChangeRoot::Tokens(dbkey);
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

// Adds one record (its ID and secret values) to `out`.
inline void AddHistorySecrets(int64_t id, const std::vector<std::string>& ciphers,
                              HistorySecrets* out) {
  std::string joined;
  for (const std::string& cipher : ciphers) {
    std::string plain;
    if (SecuritySS::VaultDecryptInfo(cipher, plain) != 0) ++out->undecryptable;
    out->versions.insert(KeyChangeRoot::Version(cipher));
    joined += plain + '\x1f';
  }
  out->fingerprints.emplace_back(id, std::hash<std::string>()(joined));
}

// The installation's SQLite history database.
inline HistorySecrets ReadHistorySecrets() {
  HistorySecrets out;
  bk::SqliteDb db;
  const bk::Status opened = db.Open(bk::DefaultHistoryDbPath(), 10000);
  EXPECT_TRUE(opened.ok()) << opened.ToString();
  std::string sql = "SELECT ID";
  for (const std::string& f : bk::HistorySecretFields()) sql += ", " + f;
  bk::StatusOr<bk::SqliteStatement> select = db.Prepare(sql + " FROM history ORDER BY ID");
  EXPECT_TRUE(select.ok()) << select.status().ToString();
  std::vector<std::string> ciphers(bk::HistorySecretFields().size());
  while (select.ok() && select->Step() == SQLITE_ROW) {
    for (size_t i = 0; i < ciphers.size(); ++i) {
      ciphers[i] = select->ColumnText(static_cast<int>(i + 1));
    }
    AddHistorySecrets(select->ColumnInt64(0), ciphers, &out);
  }
  return out;
}

// A test database of either back end.
inline HistorySecrets ReadHistorySecrets(const TestHistoryDb& db) {
  HistorySecrets out;
  std::vector<size_t> secretColumns;
  for (const std::string& s : bk::HistorySecretFields()) {
    for (size_t i = 0; i < bk::HistoryFields().size(); ++i) {
      if (bk::HistoryFields()[i] == s) secretColumns.push_back(i);
    }
  }
  std::vector<std::string> ciphers(secretColumns.size());
  db.ForEach([&](const HistoryRow& row) {
    for (size_t i = 0; i < secretColumns.size(); ++i) ciphers[i] = row.columns[secretColumns[i]];
    AddHistorySecrets(row.id, ciphers, &out);
  });
  return out;
}

// Replacement temporaries anywhere under `dir`.
inline std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".bktmp-") != std::string::npos) {
      out.push_back(e.path().string());
    }
  }
  return out;
}

}  // namespace test
}  // namespace bk
