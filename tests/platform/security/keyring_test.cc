/*
 * Tests the keyring and KeyManager, each test on a fresh TempRoot that Init has populated: file
 * modes after Init and Rotate, that the key files hold no clear key, that Init's sample secrets
 * decrypt to distinct values, and that a missing or bad root key fails loading, rotation and
 * retirement without rewriting files. Rotation sets the ReAdminNodeEncrypt flag in bkcore.ini.
 * Retire refuses while that flag is set or unreadable, so tests clear it with SetFlag(0) first.
 * Two forked processes rotating at once must lose no version.
 */
#include "platform/security/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platform/config/config_reader.h"
#include "platform/config/config_writer.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/security/vault.h"
#include "tests/platform/security/temp_root.h"

namespace {

using bk::test::ReadFile;
using bk::test::TempRoot;
using bk::test::WriteFile;

// Returns the permission bits together with setuid, setgid and sticky, so any extra bit fails a
// 0600 comparison. A failed stat is recorded as a test failure.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::stat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// ASSERT inside a void helper only returns from the helper, so the calling test keeps running
// after a failed write.
void SetFlag(uint64_t value) {
  ASSERT_EQ(0, ConfigWriter::writeConfig({ConfigWriteValue("General", "ReAdminNodeEncrypt", value,
                                                           CONFIG_ITEM_VALUE_NUMBER)}));
}

TEST(KeyringTest, InitAndRotateKeepSecretFilesPrivate) {
  TempRoot root;
  // TempRoot already ran Init, so this rotation adds a second key and raises the flag that is
  // checked below.
  const bk::StatusOr<uint32_t> rotated = bk::KeyManager::Rotate();
  ASSERT_TRUE(rotated.ok()) << rotated.status().ToString();
  for (const char* rel : {"conf/kmc/root.key", "conf/kmc/keyring", "conf/bkcore.ini", "conf/dbkey",
                          "conf/cakey", "conf/cert/AdminNode.secret"}) {
    EXPECT_EQ(0600u, ModeOf(root.Path(rel))) << rel;
  }
  EXPECT_EQ(0700u, ModeOf(root.Path("conf/kmc")));
  EXPECT_EQ(1, ConfigReader::getInt("General", "ReAdminNodeEncrypt", true));

  // No clear key in either file: the keyring holds wrapped keys only.
  bk::Keyring ring;
  const bk::Status loaded = ring.Load(root.dir());
  ASSERT_TRUE(loaded.ok()) << loaded.ToString();
  const std::string files =
      ReadFile(root.Path("conf/kmc/keyring")) + ReadFile(root.Path("conf/kmc/root.key"));
  // For every version the loaded ring lists, the first 8 bytes of its clear key must appear
  // nowhere in the two files joined together. A match would mean a key is stored unwrapped.
  for (const bk::KeyInfo& k : ring.List()) {
    const bk::KeyringKey* key = ring.Find(k.version);
    ASSERT_NE(nullptr, key);
    std::string raw(key->key.begin(), key->key.end());
    EXPECT_EQ(std::string::npos, files.find(raw.substr(0, 8)));
  }
}

TEST(KeyringTest, InitSamplesDecryptAndInitRefusesExistingRoot) {
  TempRoot root;
  std::string dbkey = ReadFile(root.Path("conf/dbkey"));
  // first ":" second ";" third ":" fourth ";" and a line feed.
  ASSERT_EQ('\n', dbkey.back());
  std::vector<std::string> tokens;
  std::string token;
  std::string separators;
  // The final line feed is dropped before splitting. A token is pushed only when a separator is
  // reached, so the fourth token ends at the last ";". For example "a:b;c:d;\n" gives tokens a, b,
  // c, d and separators ":;:;".
  for (char c : dbkey.substr(0, dbkey.size() - 1)) {
    if (c == ':' || c == ';') {
      tokens.push_back(token);
      separators.push_back(c);
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  EXPECT_EQ(":;:;", separators);
  ASSERT_EQ(4u, tokens.size());
  tokens.push_back(ReadFile(root.Path("conf/cakey")));
  tokens.push_back(ReadFile(root.Path("conf/cert/AdminNode.secret")));
  tokens.push_back(ConfigReader::getAdminNodeIAMPasswd().toString());
  std::set<std::string> plains;
  // Every sample secret must decrypt. Seven tokens must give seven distinct plain texts, so no two
  // secrets share one value.
  for (const std::string& t : tokens) {
    std::string plain;
    EXPECT_EQ(0, SecuritySS::VaultDecryptInfo(t, plain));
    plains.insert(plain);
  }
  EXPECT_EQ(tokens.size(), plains.size()) << "sample secrets are random, not built in";
  // Init alone leaves the flag at 0; only rotation raises it.
  EXPECT_EQ(0, ConfigReader::getInt("General", "ReAdminNodeEncrypt", true));

  const std::string before = ReadFile(root.Path("conf/kmc/keyring"));
  // A second Init over an existing root must refuse with kAlreadyExists and leave the keyring
  // unchanged byte for byte.
  const bk::Status again = bk::KeyManager::Init(root.dir());
  EXPECT_EQ(bk::StatusCode::kAlreadyExists, again.code()) << again.ToString();
  EXPECT_NE(std::string::npos, again.message().find("refusing")) << again.ToString();
  EXPECT_EQ(before, ReadFile(root.Path("conf/kmc/keyring")));
}

TEST(KeyringTest, MissingOrWrongRootKeyIsAClearErrorAndRewritesNothing) {
  struct Case {
    const char* name;
    bool remove;
    std::string rootKey;
    const char* expected;
    bk::StatusCode code;
  } cases[] = {
      // clang-format off
      {"missing",   true,  "",                             "is missing",          bk::StatusCode::kNotFound},
      {"wrong",     false, std::string(64, 'a') + "\n",    "does not open key 1", bk::StatusCode::kCorruption},
      {"malformed", false, "0123\n",                       "is malformed",        bk::StatusCode::kCorruption},
      // clang-format on
  };
  // Each case gets its own TempRoot, so one damaged root key cannot affect the next case.
  for (const Case& c : cases) {
    TempRoot root;
    const std::string rootKeyPath = root.Path("conf/kmc/root.key");
    if (c.remove) {
      ASSERT_EQ(0, ::unlink(rootKeyPath.c_str()));
    } else {
      // 64 'a' characters are well formed but fail to open key 1, while "0123" is refused as
      // malformed.
      WriteFile(rootKeyPath, c.rootKey);
    }
    const std::string ring = ReadFile(root.Path("conf/kmc/keyring"));
    const std::string ini = ReadFile(root.Path("conf/bkcore.ini"));

    bk::Keyring keyring;
    const bk::Status loaded = keyring.Load(root.dir());
    EXPECT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(c.code, loaded.code()) << c.name << ": " << loaded.ToString();
    std::string error = loaded.message();
    EXPECT_NE(std::string::npos, error.find("root key")) << c.name << ": " << error;
    EXPECT_NE(std::string::npos, error.find(c.expected)) << c.name << ": " << error;

    // Rotate must fail with the same code and reason as Load.
    const bk::StatusOr<uint32_t> rotated = bk::KeyManager::Rotate();
    EXPECT_FALSE(rotated.ok()) << c.name;
    EXPECT_EQ(c.code, rotated.status().code()) << c.name << ": " << rotated.status().ToString();
    error = rotated.status().message();
    EXPECT_NE(std::string::npos, error.find(c.expected)) << c.name << ": " << error;
    // Clearing the flag makes Retire fail because of the root key rather than the pending flag. If
    // the failed rotation had set the flag, writing 0 would not give back the original ini text,
    // which the last check compares.
    SetFlag(0);
    const std::string iniFlagCleared = ReadFile(root.Path("conf/bkcore.ini"));
    EXPECT_FALSE(bk::KeyManager::Retire(1).ok()) << c.name;

    EXPECT_EQ(ring, ReadFile(root.Path("conf/kmc/keyring"))) << c.name;
    EXPECT_EQ(iniFlagCleared, ReadFile(root.Path("conf/bkcore.ini"))) << c.name;
    EXPECT_EQ(ini, iniFlagCleared) << "rotation must not set the flag when it fails";
  }
}

TEST(KeyringTest, RetireRefusesWhileFlagIsSetOrFlagUnreadable) {
  TempRoot root;
  // After Init's version 1, two rotations make versions 2 and 3, with 3 current and the flag set.
  ASSERT_TRUE(bk::KeyManager::Rotate().ok());
  ASSERT_TRUE(bk::KeyManager::Rotate().ok());
  const std::string ring = ReadFile(root.Path("conf/kmc/keyring"));

  // The flag raised by rotation makes Retire refuse with kFailedPrecondition and a message
  // mentioning "pending".
  bk::StatusOr<std::vector<uint32_t>> removed = bk::KeyManager::Retire(3);
  EXPECT_EQ(bk::StatusCode::kFailedPrecondition, removed.status().code());
  EXPECT_NE(std::string::npos, removed.status().message().find("pending"))
      << removed.status().ToString();
  SetFlag(0);
  // A value that is not a number and a broken section header both make the flag unreadable. Retire
  // must refuse in each case and leave the keyring as it was.
  WriteFile(root.Path("conf/bkcore.ini"), "[General]\nReAdminNodeEncrypt = maybe\n");
  EXPECT_FALSE(bk::KeyManager::Retire(3).ok());
  WriteFile(root.Path("conf/bkcore.ini"), "[General\n");
  EXPECT_FALSE(bk::KeyManager::Retire(3).ok());
  EXPECT_EQ(ring, ReadFile(root.Path("conf/kmc/keyring")));

  WriteFile(root.Path("conf/bkcore.ini"), "[General]\nReAdminNodeEncrypt = 0\n");
  // Retire(v) removes every version below v, as the next call shows. Retire(4) would remove
  // version 3, the current key, so it is refused.
  removed = bk::KeyManager::Retire(4);
  EXPECT_FALSE(removed.ok()) << "the current key stays";
  EXPECT_NE(std::string::npos, removed.status().message().find("current"))
      << removed.status().ToString();
  removed = bk::KeyManager::Retire(3);
  ASSERT_TRUE(removed.ok()) << removed.status().ToString();
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), *removed);
  const bk::StatusOr<bk::KeyringStatus> status = bk::KeyManager::Status();
  ASSERT_TRUE(status.ok()) << status.status().ToString();
  ASSERT_EQ(1u, status->keys.size());
  EXPECT_EQ(3u, status->keys[0].version);
  EXPECT_TRUE(status->keys[0].current);
  EXPECT_EQ(0600u, ModeOf(root.Path("conf/kmc/keyring")));
}

// Ten rotations from two processes must give eleven keys, with version 11 current. An update lost
// between the processes would show as fewer keys.
TEST(KeyringTest, ConcurrentRotationsByTwoProcessesLoseNoKey) {
  TempRoot root;
  const int kPerChild = 5;
  pid_t children[2];
  for (pid_t& child : children) {
    child = fork();
    if (child == 0) {
      for (int i = 0; i < kPerChild; ++i) {
        // _exit ends the child without running exit handlers or gtest teardown, so only the parent
        // reports the results.
        if (!bk::KeyManager::Rotate().ok()) _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const bk::StatusOr<bk::KeyringStatus> status = bk::KeyManager::Status();
  ASSERT_TRUE(status.ok()) << status.status().ToString();
  EXPECT_EQ(1u + 2 * kPerChild, status->keys.size());
  EXPECT_EQ(1u + 2 * kPerChild, status->current);
  EXPECT_EQ(1, status->pendingFlag);
}

}  // namespace
