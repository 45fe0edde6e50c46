// Crash consistency of the key change: `bkctl rekey` is killed with SIGKILL at
// random moments of its run (during the file steps and all through the history
// records), each kill followed by another run; with the history records in
// SQLite and on a PostgreSQL server. Nothing may be lost: every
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

#include "history/history_database.h"
#include "history/history_key_status.h"
#include "history/history_schema.h"
#include "platform/config/config_reader.h"
#include "platform/security/vault.h"
#include "tests/e2e/rekey/rekey_children.h"
#include "tests/support/history_test_db.h"

namespace {

using bk::test::Backend;
using bk::test::Child;
using bk::test::FileSecrets;
using bk::test::HistorySecrets;
using bk::test::KeyChangeRoot;
using bk::test::ReadFileSecrets;
using bk::test::ReadHistorySecrets;
using bk::test::RunBkctl;

// Fewer records on the server, where every row is a round trip.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
const uint64_t kSqliteRecords = 10000;  // instrumented bkctl is an order of magnitude slower
const uint64_t kPostgresRecords = 4000;
#else
const uint64_t kSqliteRecords = 100000;
const uint64_t kPostgresRecords = 20000;
#endif
const int kKills = 24;

class RekeyCrashTest : public ::testing::TestWithParam<Backend> {};

TEST_P(RekeyCrashTest, KilledRunsLoseNothingAndTheFlagClearsOnlyAtTheEnd) {
  KeyChangeRoot root;  // bkctl init's layout, through the library
  bk::test::TestHistoryDb db(GetParam());
  ASSERT_TRUE(db.ok());
  if (GetParam() == Backend::kPostgres) db.UseInConfig();
  const uint64_t kRecords = GetParam() == Backend::kSqlite ? kSqliteRecords : kPostgresRecords;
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
  const HistorySecrets historyBefore = ReadHistorySecrets(db);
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
    const bk::StatusOr<bk::HistoryKeyStatus> scanned = bk::QueryHistoryKeyStatus(db.db());
    ASSERT_TRUE(scanned.ok()) << scanned.status().ToString();
    const bk::HistoryKeyStatus& history = *scanned;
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
  const HistorySecrets history = ReadHistorySecrets(db);
  EXPECT_EQ(history.undecryptable, 0u);
  EXPECT_EQ(history.versions, std::set<int64_t>{current});
  EXPECT_EQ(history.fingerprints, historyBefore.fingerprints);
}

INSTANTIATE_TEST_SUITE_P(Backends, RekeyCrashTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const auto& info) { return bk::test::BackendName(info.param); });

}  // namespace
