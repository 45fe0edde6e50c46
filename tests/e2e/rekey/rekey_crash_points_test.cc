// `bkctl rekey` killed (SIGKILL) at every named crash point of the key change
// in turn - each step of each file replacement, between history batches and
// just before the flag is cleared - rather than at random moments. After
// every kill each secret still decrypts to its old plain text, the files keep
// their formats, the flag is still set, and no temporary file is read; the
// next run removes the temporaries and, in the end, completes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/config/config_reader.h"
#include "tests/e2e/rekey/rekey_children.h"

namespace {

using bk::test::FileSecrets;
using bk::test::HistorySecrets;
using bk::test::KeyChangeRoot;
using bk::test::ReadFileSecrets;
using bk::test::ReadHistorySecrets;
using bk::test::RunBkctl;
using bk::test::Temporaries;

// Three batches of 500 history records: full, full, partial.
const uint64_t kRecords = 1200;
// File replacements of a pending run: dbkey, the IAM password (bkcore.ini),
// cakey, AdminNode.secret, and bkcore.ini again when the flag is cleared.
const int kReplacements = 5;

struct Aim {
  const char* point;
  int nth;
  bool leavesTemporary;  // the kill leaves a half-done replacement beside its target
};

TEST(RekeyCrashPointsTest, KilledAtEveryNamedStepLosesNothing) {
  KeyChangeRoot root;
  root.CreateHistoryDatabase();
  const std::string errFile = root.File("log/bkctl.err");
  ASSERT_EQ(
      RunBkctl({"history", "seed", "--root", root.path(), "--count", std::to_string(kRecords)},
               errFile),
      0);
  const FileSecrets filesBefore = ReadFileSecrets(root);
  const HistorySecrets historyBefore = ReadHistorySecrets();
  ASSERT_EQ(historyBefore.fingerprints.size(), kRecords);
  ASSERT_EQ(RunBkctl({"key", "rotate", "--root", root.path()}, errFile), 0);

  // Every step of the four secret files' replacements, every history batch
  // and the moment before the flag is cleared; the flag's own replacement
  // last (its rename is where the run is done).
  std::vector<Aim> aims;
  for (int n = 1; n < kReplacements; ++n) {
    for (const char* point : {"temp-written", "temp-synced", "renamed", "before-dir-sync"}) {
      const bool before = std::string(point).rfind("temp-", 0) == 0;
      aims.push_back({point, n, before});
    }
  }
  for (int n = 1; n <= 3; ++n) aims.push_back({"history-batch", n, false});
  aims.push_back({"before-flag-clear", 1, false});
  aims.push_back({"temp-written", kReplacements, true});
  aims.push_back({"temp-synced", kReplacements, true});

  for (const Aim& aim : aims) {
    const std::string fault = std::string("crash:") + aim.point + ":" + std::to_string(aim.nth);
    SCOPED_TRACE(fault);
    const int status = RunBkctl({"rekey", "--root", root.path()}, errFile, nullptr, fault);
    ASSERT_EQ(status, -SIGKILL) << "the run did not reach " << fault;

    const FileSecrets files = ReadFileSecrets(root);
    EXPECT_TRUE(files.wellFormed);
    EXPECT_EQ(files.plains, filesBefore.plains);
    const HistorySecrets history = ReadHistorySecrets();
    EXPECT_EQ(history.undecryptable, 0u);
    EXPECT_EQ(history.fingerprints, historyBefore.fingerprints);
    EXPECT_EQ(KeyChangeRoot::Flag(), 1);
    EXPECT_EQ(!Temporaries(root.File("conf")).empty(), aim.leavesTemporary);
  }

  // Killed once the flag's new file is in place: the run is done, only the
  // directory entry may not be durable yet.
  ASSERT_EQ(RunBkctl({"rekey", "--root", root.path()}, errFile, nullptr,
                     "crash:renamed:" + std::to_string(kReplacements)),
            -SIGKILL);
  EXPECT_EQ(KeyChangeRoot::Flag(), 0);
  // Once more after a second rotation, at the last step of all.
  ASSERT_EQ(RunBkctl({"key", "rotate", "--root", root.path()}, errFile), 0);
  ASSERT_EQ(RunBkctl({"rekey", "--root", root.path()}, errFile, nullptr,
                     "crash:before-dir-sync:" + std::to_string(kReplacements)),
            -SIGKILL);
  EXPECT_EQ(KeyChangeRoot::Flag(), 0);

  // A plain run afterwards finds nothing pending; everything is under key 3,
  // nothing is lost, nothing is left behind, and key 1 and 2 may go.
  std::string output;
  ASSERT_EQ(RunBkctl({"rekey", "--root", root.path()}, errFile, &output), 0) << output;
  const FileSecrets files = ReadFileSecrets(root);
  EXPECT_TRUE(files.wellFormed);
  EXPECT_EQ(files.plains, filesBefore.plains);
  for (int64_t v : files.versions) EXPECT_EQ(v, 3);
  const HistorySecrets history = ReadHistorySecrets();
  EXPECT_EQ(history.fingerprints, historyBefore.fingerprints);
  EXPECT_EQ(history.versions, std::set<int64_t>{3});
  EXPECT_EQ(RunBkctl({"key", "retire", "--below", "3", "--root", root.path()}, errFile, &output), 0)
      << output;
  EXPECT_TRUE(Temporaries(root.path()).empty());
}

}  // namespace
