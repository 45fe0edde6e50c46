#include "reencrypt/update_history_info.h"

#include <boost/shared_ptr.hpp>
#include <boost/tokenizer.hpp>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "history/database_adapter_interface.h"
#include "platform/config/config_file.h"
#include "platform/config/config_reader.h"
#include "platform/config/config_writer.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/file_system.h"
#include "platform/log/request_id.h"
#include "history/key_change_metrics.h"
#include "platform/security/keyring.h"
#include "platform/security/sec_string.h"
#include "platform/security/vault.h"
#include "support/file_utility.h"
#include "support/log.h"
#include "support/promise.h"

namespace {

// Module name of every record of this unit; built when the library is loaded.
const std::string kModule = "UpdateHistoryInfo";

const char kDbKeyName[] = "dbkey";
const char kCaKeyName[] = "cakey";
const char kAdminNodeSecretPath[] = "/conf/cert/AdminNode.secret";

// Every secret is re-encrypted, the pending flag still set.
const bk::CrashPoint kBeforeFlagCleared = bk::CrashPoint::Register("before-flag-clear");

// Overwrites the plain text with zero bytes over its whole length three times
// (OPENSSL_cleanse, which the compiler may not drop), then releases it.
void WipePlainText(std::string& plain) {
  for (int pass = 0; pass < 3; ++pass) bk::CleanseMemory(&plain[0], plain.size());
  bk::wipeString(plain);  // spare capacity too; leaves it empty
}

// Wipes a plain text when it goes out of scope, so that no return path of an
// operation leaves a decrypted secret behind.
class PlainTextGuard {
 public:
  explicit PlainTextGuard(std::string& plain) : plain_(plain) {}
  ~PlainTextGuard() { WipePlainText(plain_); }
  PlainTextGuard(const PlainTextGuard&) = delete;
  PlainTextGuard& operator=(const PlainTextGuard&) = delete;

 private:
  std::string& plain_;
};

enum class CipherResult { kOk, kDecryptFailed, kEncryptFailed };

// Decrypts `cipher` and encrypts the plain text again under the current key
// into `fresh`. The plain text is wiped right after the encryption, whatever
// its outcome. The caller logs the failure under its own function name.
CipherResult ReEncryptText(const std::string& cipher, std::string& fresh) {
  std::string plain;
  PlainTextGuard guard(plain);
  if (SecuritySS::VaultDecryptInfo(cipher, plain) != 0) return CipherResult::kDecryptFailed;
  if (SecuritySS::VaultEncryptInfo(plain, fresh) != 0) return CipherResult::kEncryptFailed;
  return CipherResult::kOk;
}

std::string ConfPath(const std::string& name) {
  std::string root;
  FileUtility::getCurrentPath(root);
  return root + "/conf/" + name;
}

}  // namespace

bool UpdateHistoryInfo::ReEncryptDBInfo() {
  std::string content;
  if (!FileUtility::readConfFromFile(kDbKeyName, content, true)) {
    BK_LOG(4, kModule, 0) << "readConfFromFile from dbkey error";
    return false;
  }

  typedef boost::tokenizer<boost::char_separator<char>> Tokenizer;
  boost::char_separator<char> separators(":;", "", boost::drop_empty_tokens);
  Tokenizer tokens(content, separators);

  std::string output;
  uint64_t count = 0;
  for (Tokenizer::iterator it = tokens.begin(); it != tokens.end(); ++it) {
    const std::string& token = *it;
    if (token.size() < 2) {
      // The final line feed ends the list. A short token with further tokens
      // after it is not something this procedure writes; ending the list
      // there would drop those tokens from the rewritten file.
      if (std::next(it) == tokens.end()) break;
      BK_LOG(4, kModule, 0) << "dbkey holds a token shorter than two characters before further "
                               "tokens; file left unchanged";
      return false;
    }
    std::string fresh;
    switch (ReEncryptText(token, fresh)) {
      case CipherResult::kDecryptFailed:
        BK_LOG(4, kModule, 0) << "VaultDecryptInfo error!";
        return false;
      case CipherResult::kEncryptFailed:
        BK_LOG(4, kModule, 0) << "VaultEncryptInfo error!";
        return false;
      case CipherResult::kOk:
        break;
    }
    if (!output.empty()) output += (count % 2 == 1) ? ":" : ";";
    output += fresh;
    ++count;
  }
  output += ";";

  return FileUtility::write2AbsolutePath(ConfPath(kDbKeyName), std::vector<std::string>{output});
}

bool UpdateHistoryInfo::ReEncCakey() {
  std::string content;
  if (!FileUtility::readConfFromFile(kCaKeyName, content, true)) {
    BK_LOG(4, kModule, 0) << "readConfFromFile from cakey error";
    return false;
  }
  std::string fresh;
  switch (ReEncryptText(content, fresh)) {
    case CipherResult::kDecryptFailed:
      BK_LOG(4, kModule, 0) << "VaultDecryptInfo error!";
      return false;
    case CipherResult::kEncryptFailed:
      BK_LOG(4, kModule, 0) << "VaultEncryptInfo error!";
      return false;
    case CipherResult::kOk:
      break;
  }
  return FileUtility::write2AbsolutePath(ConfPath(kCaKeyName), std::vector<std::string>{fresh});
}

bool UpdateHistoryInfo::ReEncAdminNodeDizPri() {
  std::string root;
  FileUtility::getCurrentPath(root);
  const std::string path = root + kAdminNodeSecretPath;
  std::string content;
  if (!FileUtility::readConfFromFile(path, content, false)) {
    BK_LOG(4, kModule, 0) << "readConfFromFile from AdminNode.secret error";
    return false;
  }
  std::string fresh;
  switch (ReEncryptText(content, fresh)) {
    case CipherResult::kDecryptFailed:
      BK_LOG(4, kModule, 0) << "VaultDecryptInfo error!";
      return false;
    case CipherResult::kEncryptFailed:
      BK_LOG(4, kModule, 0) << "VaultEncryptInfo error!";
      return false;
    case CipherResult::kOk:
      break;
  }
  return FileUtility::write2AbsolutePath(path, std::vector<std::string>{fresh});
}

bool UpdateHistoryInfo::ReEncSecretInfo() {
  // Read and written back under the configuration lock: a writer of another
  // item in between cannot be lost, and no other writer of the password can
  // slip between the read and the write.
  bk::FileLock configLock(bk::ConfigFile::LockPath(bk::ConfigFile::Path()));
  if (!configLock.locked()) {
    BK_LOG(4, kModule, *TSP_RequestID.get()) << configLock.error();
    return false;
  }
  SecString stored = ConfigReader::getAdminNodeIAMPasswd();
  SecString plain;  // wipes itself when released
  if (SecuritySS::VaultDecryptInfo(stored, plain) != 0) {
    BK_LOG(4, kModule, *TSP_RequestID.get()) << "Failed to VaultDecryptInfo the IAMPasswd.";
    return false;
  }
  if (SecuritySS::VaultEncryptInfo(plain, stored) != 0) {
    BK_LOG(4, kModule, *TSP_RequestID.get()) << "Failed to VaultEncryptInfo the IAMPasswd.";
    return false;
  }
  std::vector<ConfigWriteValue> items;
  items.push_back(ConfigWriteValue("AdminNode", "IAMPasswd", static_cast<std::string>(stored),
                                   CONFIG_ITEM_VALUE_TEXT));
  if (ConfigWriter::writeConfig(items) != 0) {
    BK_LOG(4, kModule, *TSP_RequestID.get()) << "Update IAMPasswd failed.";
    return false;
  }
  return true;
}

bool UpdateHistoryInfo::ReEncryptHistoryInfo(DatabaseAdapterInterface* adapter) {
  BK_LOG(2, kModule, 0) << "Start ReEncryptHistoryInfo.";
  if (adapter == nullptr) return false;

  // An unknown flag is never "nothing pending": a configuration volume that
  // is not mounted yet, a file that cannot be parsed or a value such as "yes"
  // would otherwise clear the way for retiring keys that are still needed.
  int32_t flag = 0;
  std::string flagError;
  if (!bk::ReadConfigInt("General", "ReAdminNodeEncrypt", &flag, &flagError)) {
    BK_LOG(4, kModule, 0) << "Cannot read the pending flag General/ReAdminNodeEncrypt ("
                          << flagError << "); nothing was re-encrypted.";
    return false;
  }
  if (flag == 0) {
    BK_LOG(2, kModule, 0) << "No need update.";
    return true;
  }
  bk::KeyChangeRun run;

  // Held for the whole run: a key rotated half-way through would leave
  // secrets under the key before it while this run clears the flag. Rotation
  // and retirement take the same lock (in any process), and wait.
  std::string root;
  FileUtility::getCurrentPath(root);
  bk::FileLock keyringLock(bk::Keyring::LockPath(root));
  if (!keyringLock.locked()) {
    BK_LOG(4, kModule, 0) << keyringLock.error();
    return false;
  }

  if (!ReEncryptDBInfo()) {
    BK_LOG(4, kModule, 0) << "ReEncryptDBInfo error!";
    return false;
  }
  if (!ReEncSecretInfo()) {
    BK_LOG(4, kModule, 0) << "ReSecretInfo error!";
    return false;
  }
  if (!ReEncCakey()) {
    BK_LOG(4, kModule, 0) << "ReEncCakey error!";
    return false;
  }
  if (!ReEncAdminNodeDizPri()) {
    BK_LOG(4, kModule, 0) << "ReEncAdminNodeDizPri error!";
    return false;
  }

  uint64_t progress = 0;
  boost::shared_ptr<tavo::future_shared_state<int32_t>> state =
      adapter->UpdateHistoryRecords(progress, 0);
  // An adapter that hands back no state cannot answer; waiting on it would
  // dereference nothing. Count it as a failed re-encryption.
  int32_t result = state ? tavo::wait_and_take(*state) : -1;
  state.reset();
  if (result != 0) {
    BK_LOG(4, kModule, 0) << "UpdataHistoryInfo error!";
    return false;
  }

  if (!bk::FileSystem::Current()->Reached(kBeforeFlagCleared)) {
    BK_LOG(4, kModule, 0) << "Stopped before clearing ReAdminNodeEncrypt; the flag stays set.";
    return false;
  }
  const uint64_t done = 0;
  std::vector<ConfigWriteValue> items;
  items.push_back(
      ConfigWriteValue("General", "ReAdminNodeEncrypt", done, CONFIG_ITEM_VALUE_NUMBER));
  const bool flagCleared = ConfigWriter::writeConfig(items) == 0;
  run.Succeeded(flagCleared);
  if (!flagCleared) {
    // Everything is under the current key; with the flag still set the next
    // call runs the procedure again, which is safe, but say so.
    BK_LOG(4, kModule, 0) << "Failed to clear ReAdminNodeEncrypt; the next run will re-encrypt "
                             "the secrets again.";
  }
  return true;
}
