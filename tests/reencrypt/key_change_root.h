// KeyChangeRoot: a fresh installation root for the key-change suites (tests
// only).
//
// Creates a temporary directory, points the library at it (BKCORE_HOME) and
// sets it up as `bkctl init` does: keyring with key 1, configuration with the
// pending flag 0 and an encrypted IAM password, sample dbkey, cakey and
// cert/AdminNode.secret. Removes it again when destroyed. One at a time per
// process (BKCORE_HOME is process-wide); used from the test's main thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "history/history_schema.h"
#include "platform/config/config_reader.h"
#include "platform/config/config_writer.h"
#include "platform/db/sqlite_db.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/security/vault.h"

namespace bk {
namespace test {

class KeyChangeRoot {
 public:
  KeyChangeRoot() {
    char tmpl[] = "/tmp/bkcore-rekey-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = dir ? dir : "";
    ::setenv("BKCORE_HOME", path_.c_str(), 1);
    if (const Status made = KeyManager::Init(path_); !made.ok()) {
      ADD_FAILURE() << "KeyManager::Init: " << made.message();
    }
  }
  ~KeyChangeRoot() {
    ::unsetenv("BKCORE_HOME");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  KeyChangeRoot(const KeyChangeRoot&) = delete;
  KeyChangeRoot& operator=(const KeyChangeRoot&) = delete;

  const std::string& path() const { return path_; }
  // The empty history database `bkctl init` makes (data/history.db with its
  // table): history seed fills one, it never creates it.
  void CreateHistoryDatabase() const {
    SqliteDb db;
    Status made = db.Open(File("data/history.db"), 10000, SqliteDb::kCreate);
    if (made.ok()) made = CreateHistorySchema(db);
    if (!made.ok())
      ADD_FAILURE() << "cannot create " << File("data/history.db") << ": " << made.ToString();
  }
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }

  std::string Read(const std::string& relative) const {
    std::ifstream in(File(relative), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Write(const std::string& relative, const std::string& data) const {
    std::ofstream out(File(relative), std::ios::binary | std::ios::trunc);
    out << data;
  }

  // Adds a key, makes it current and sets the pending flag (bkctl key rotate).
  uint32_t Rotate() const {
    const StatusOr<uint32_t> version = KeyManager::Rotate();
    EXPECT_TRUE(version.ok()) << version.status().ToString();
    return version.ok() ? *version : 0;
  }

  static std::string Encrypt(const std::string& plain) {
    std::string cipher;
    EXPECT_EQ(SecuritySS::VaultEncryptInfo(plain, cipher), 0);
    return cipher;
  }
  // The plain text, or "<undecryptable>".
  static std::string Decrypt(const std::string& cipher) {
    std::string plain;
    if (SecuritySS::VaultDecryptInfo(cipher, plain) != 0) return "<undecryptable>";
    return plain;
  }
  static int64_t Version(const std::string& cipher) {
    uint32_t v = 0;
    return VaultCipherKeyVersion(cipher, &v) ? static_cast<int64_t>(v) : -1;
  }

  // Splits a dbkey text the way the key files are read: at ':' and ';', no
  // empty tokens.
  static std::vector<std::string> Tokens(const std::string& text) {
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

  static int32_t Flag() { return ConfigReader::getInt("General", "ReAdminNodeEncrypt", true); }
  static void SetFlag(int32_t flag) {
    // Stored as text so that negative values can be written too.
    std::vector<ConfigWriteValue> items{ConfigWriteValue(
        "General", "ReAdminNodeEncrypt", std::to_string(flag), CONFIG_ITEM_VALUE_TEXT)};
    ASSERT_EQ(ConfigWriter::writeConfig(items), 0);
  }
  static std::string IamPassword() { return ConfigReader::getAdminNodeIAMPasswd().toString(); }
  static void SetIamPassword(const std::string& text) {
    std::vector<ConfigWriteValue> items{
        ConfigWriteValue("AdminNode", "IAMPasswd", text, CONFIG_ITEM_VALUE_TEXT)};
    ASSERT_EQ(ConfigWriter::writeConfig(items), 0);
  }

 private:
  std::string path_;
};

}  // namespace test
}  // namespace bk
