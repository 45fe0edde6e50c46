// The situations in which a key change used to lose secrets, one case each,
// through bkctl on a fresh root: `rotate`, `rekey` and `key retire` behave as
// an operator needs (refusing while anything is unknown), and once the cause
// is repaired and the change completed, every secret - key files, IAM
// password, every history value - decrypts to its old plain text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "history/history_schema.h"
#include "platform/db/sqlite_db.h"
#include "tests/e2e/rekey/rekey_children.h"

namespace fs = std::filesystem;

namespace {

using bk::test::Child;
using bk::test::KeyChangeRoot;
using bk::test::ReadFileSecrets;
using bk::test::RunBkctl;

// Every history value as plain text, one vector per row, whatever the table.
std::multiset<std::vector<std::string>> HistoryPlains() {
  std::multiset<std::vector<std::string>> out;
  bk::SqliteDb db;
  if (const bk::Status opened = db.Open(bk::DefaultHistoryDbPath(), 1000); !opened.ok()) {
    ADD_FAILURE() << opened.ToString();
    return out;
  }
  std::string sql = "SELECT ";
  for (size_t i = 0; i < bk::HistorySecretFields().size(); ++i)
    sql += (i ? ", " : "") + bk::HistorySecretFields()[i];
  bk::StatusOr<bk::SqliteStatement> select = db.Prepare(sql + " FROM history");
  if (!select.ok()) {
    ADD_FAILURE() << select.status().ToString();
    return out;
  }
  while (select->Step() == SQLITE_ROW) {
    std::vector<std::string> row;
    for (size_t i = 0; i < bk::HistorySecretFields().size(); ++i)
      row.push_back(KeyChangeRoot::Decrypt(select->ColumnText(static_cast<int>(i))));
    out.insert(row);
  }
  return out;
}

// Replaces the history table by one of an older schema (`ddl`) holding rows
// with the given ID literals and fresh secrets under the current key.
void OldSchema(const std::string& ddl, const std::vector<std::string>& ids) {
  bk::SqliteDb db;
  const bk::Status opened = db.Open(bk::DefaultHistoryDbPath(), 1000);
  ASSERT_TRUE(opened.ok()) << opened.ToString();
  const bk::Status replaced = db.Exec("DROP TABLE history; " + ddl);
  ASSERT_TRUE(replaced.ok()) << replaced.ToString();
  for (size_t r = 0; r < ids.size(); ++r) {
    std::string sql = "INSERT INTO history (ID";
    std::string values = ") VALUES (" + ids[r];
    for (const std::string& f : bk::HistorySecretFields()) {
      sql += ", " + f;
      values += ", '" + KeyChangeRoot::Encrypt("row " + std::to_string(r) + " " + f) + "'";
    }
    const bk::Status inserted = db.Exec(sql + values + ")");
    ASSERT_TRUE(inserted.ok()) << inserted.ToString();
  }
}

// `args` with "--root" and the root's path appended.
std::vector<std::string> AtRoot(const KeyChangeRoot& root, std::vector<std::string> args) {
  args.push_back("--root");
  args.push_back(root.path());
  return args;
}

void SetFlagText(const std::string& root, const std::string& text) {
  ASSERT_EQ(RunBkctl({"config", "set", "General", "ReAdminNodeEncrypt", text, "--root", root},
                     "/dev/null"),
            0);
}

const std::string kCols = "VK TEXT, DEK TEXT, DATAENCINFO TEXT, AK TEXT, SK TEXT, IAMPASSWORD TEXT";

TEST(KeyChangeSituationsTest, NoSequenceOfRotateRekeyRetireLosesASecret) {
  using Hook = std::function<void(KeyChangeRoot&)>;
  const Hook none = [](KeyChangeRoot&) {};
  auto moveAway = [](const char* rel) {
    return [rel](KeyChangeRoot& r) { fs::rename(r.File(rel), r.File(rel) + ".away"); };
  };
  auto moveBack = [](const char* rel) {
    return [rel](KeyChangeRoot& r) { fs::rename(r.File(rel) + ".away", r.File(rel)); };
  };
  struct Case {
    const char* name;
    Hook before;   // before the rotation (under key 1)
    Hook breakIt;  // after the rotation
    int rekeyExit;
    const char* rekeyErr;  // part of stderr
    int retireExit;        // `key retire --below 2` right after
    Hook repair;
  };
  // clang-format off
  const Case cases[] = {
      {"configuration file missing", none, moveAway("conf/bkcore.ini"), 1, "cannot be read", 1, moveBack("conf/bkcore.ini")},
      {"configuration file malformed", none,
       [](KeyChangeRoot& r) { fs::copy_file(r.File("conf/bkcore.ini"), r.File("ini.saved")); r.Write("conf/bkcore.ini", "[General\n"); },
       1, "cannot be read", 1,
       [](KeyChangeRoot& r) { fs::remove(r.File("conf/bkcore.ini")); fs::rename(r.File("ini.saved"), r.File("conf/bkcore.ini")); }},
      {"flag is a word", none, [](KeyChangeRoot& r) { SetFlagText(r.path(), "yes"); }, 1, "not a 32-bit integer", 1,
       [](KeyChangeRoot& r) { SetFlagText(r.path(), "1"); }},
      {"flag beyond 32 bits", none, [](KeyChangeRoot& r) { SetFlagText(r.path(), "4294967296"); }, 1, "not a 32-bit integer", 1,
       [](KeyChangeRoot& r) { SetFlagText(r.path(), "1"); }},
      {"history database not mounted", none, moveAway("data/history.db"), 1, "rekey failed", 1, moveBack("data/history.db")},
      {"zero and negative IDs",
       [](KeyChangeRoot&) { OldSchema("CREATE TABLE history (ID INTEGER PRIMARY KEY, " + kCols + ")", {"0", "-3", "-1", "5"}); },
       none, 0, "", 0, none},
      {"IDs that are not unique",
       [](KeyChangeRoot&) { OldSchema("CREATE TABLE history (ID INTEGER, " + kCols + ")", {"1", "1", "2", "1"}); },
       none, 0, "", 0, none},
      {"text IDs",
       [](KeyChangeRoot&) { OldSchema("CREATE TABLE history (ID TEXT, " + kCols + ")", {"'b'", "'a'", "'a'", "7"}); },
       none, 0, "", 0, none},
      {"secret file behind a symbolic link, owned by the service user",
       [](KeyChangeRoot& r) {
         fs::create_directories(r.File("vol"));
         fs::rename(r.File("conf/cert/AdminNode.secret"), r.File("vol/AdminNode.secret"));
         fs::create_symlink("../../vol/AdminNode.secret", r.File("conf/cert/AdminNode.secret"));
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(r.File("vol/AdminNode.secret").c_str(), 65534, 65534), 0);
         }
       },
       none, 0, "", 0, none},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyChangeRoot root;
    root.CreateHistoryDatabase();
    const std::string err = root.File("log/bkctl.err");
    auto at = [&](std::vector<std::string> args) { return AtRoot(root, std::move(args)); };
    ASSERT_EQ(RunBkctl(at({"history", "seed", "--count", "30"}), err), 0);
    c.before(root);
    const std::vector<std::string> files = ReadFileSecrets(root).plains;
    const auto history = HistoryPlains();
    struct stat secretBefore;
    ASSERT_EQ(::stat(root.File("conf/cert/AdminNode.secret").c_str(), &secretBefore), 0);

    ASSERT_EQ(RunBkctl(at({"key", "rotate"}), err), 0);
    c.breakIt(root);
    fs::remove(err);
    EXPECT_EQ(RunBkctl(at({"rekey"}), err), c.rekeyExit);
    EXPECT_NE(root.Read("log/bkctl.err").find(c.rekeyErr), std::string::npos)
        << root.Read("log/bkctl.err");
    EXPECT_EQ(RunBkctl(at({"key", "retire", "--below", "2"}), err), c.retireExit);
    if (c.retireExit != 0) {
      EXPECT_FALSE(fs::exists(root.File("data/history.db")) &&
                   fs::exists(root.File("data/history.db.away")))
          << "a missing history database was created";
      EXPECT_NE(RunBkctl(at({"rekey", "--status"}), err), 0);
      c.repair(root);
      ASSERT_EQ(RunBkctl(at({"rekey"}), err), 0) << root.Read("log/bkctl.err");
      ASSERT_EQ(RunBkctl(at({"key", "retire", "--below", "2"}), err), 0);
    }
    EXPECT_EQ(RunBkctl(at({"rekey", "--status"}), err), 0);

    EXPECT_EQ(ReadFileSecrets(root).plains, files);
    EXPECT_EQ(HistoryPlains(), history);
    struct stat secretAfter;
    ASSERT_EQ(::stat(root.File("conf/cert/AdminNode.secret").c_str(), &secretAfter), 0);
    EXPECT_EQ(secretAfter.st_uid, secretBefore.st_uid);
    EXPECT_EQ(secretAfter.st_mode, secretBefore.st_mode);
    struct stat link;
    ASSERT_EQ(::lstat(root.File("conf/cert/AdminNode.secret").c_str(), &link), 0);
    EXPECT_EQ(S_ISLNK(link.st_mode), fs::exists(root.File("vol")));
  }
}

// A rotation while `bkctl rekey` is half-way through its history (stopped
// at a named step, the rotation started beside it, then both run on) lands
// after the run: the flag ends set, retiring the key the run re-encrypted to
// is refused until another rekey, and nothing is lost.
TEST(KeyChangeSituationsTest, RotationDuringRekeyIsNeverClearedAway) {
  KeyChangeRoot root;
  root.CreateHistoryDatabase();
  const std::string err = root.File("log/bkctl.err");
  auto at = [&](std::vector<std::string> args) { return AtRoot(root, std::move(args)); };
  ASSERT_EQ(RunBkctl(at({"history", "seed", "--count", "1200"}), err), 0);
  const std::vector<std::string> files = ReadFileSecrets(root).plains;
  const auto history = HistoryPlains();
  ASSERT_EQ(RunBkctl(at({"key", "rotate"}), err), 0);

  Child rekey(at({"rekey"}), err, "pause:history-batch:1");
  ASSERT_TRUE(rekey.WaitStopped());
  Child rotate(at({"key", "rotate"}), err);
  rekey.Continue();
  std::string line;
  while (rekey.ReadLine(&line)) {
  }
  const int rekeyStatus = rekey.Wait();
  while (rotate.ReadLine(&line)) {
  }
  const int rotateStatus = rotate.Wait();
  ASSERT_TRUE(WIFEXITED(rekeyStatus) && WEXITSTATUS(rekeyStatus) == 0);
  ASSERT_TRUE(WIFEXITED(rotateStatus) && WEXITSTATUS(rotateStatus) == 0);
  EXPECT_EQ(KeyChangeRoot::Flag(), 1);

  EXPECT_EQ(RunBkctl(at({"key", "retire", "--below", "3"}), err), 1);
  ASSERT_EQ(RunBkctl(at({"rekey"}), err), 0);
  ASSERT_EQ(RunBkctl(at({"key", "retire", "--below", "3"}), err), 0);
  EXPECT_EQ(ReadFileSecrets(root).plains, files);
  EXPECT_EQ(HistoryPlains(), history);
}

}  // namespace
