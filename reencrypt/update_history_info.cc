#include "reencrypt/update_history_info.h"

#include <boost/shared_ptr.hpp>
#include <boost/tokenizer.hpp>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "history/database_adapter_interface.h"
#include "history/key_change_metrics.h"
#include "platform/config/config_file.h"
#include "platform/config/config_reader.h"
#include "platform/config/config_writer.h"
#include "platform/fs/file_lock.h"
#include "platform/fs/file_system.h"
#include "platform/log/request_id.h"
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
// its outcome. The caller logs the failure under its own function name;
// `vault` receives the vault's cause.
CipherResult ReEncryptText(const std::string& cipher, std::string& fresh, bk::Status* vault) {
  std::string plain;
  PlainTextGuard guard(plain);
  if (SecuritySS::VaultDecryptInfo(cipher, plain, vault) != 0) return CipherResult::kDecryptFailed;
  if (SecuritySS::VaultEncryptInfo(plain, fresh, vault) != 0) return CipherResult::kEncryptFailed;
  return CipherResult::kOk;
}

std::string ConfPath(const std::string& name) {
  std::string root;
  FileUtility::getCurrentPath(root);
  return root + "/conf/" + name;
}

// The operations in whose name the records are written: each form of an
// operation (true/false or its cause) writes the same records.
const std::string kDbKeyOperation = "UpdateHistoryInfo::ReEncryptDBInfo()";
const std::string kCakeyOperation = "UpdateHistoryInfo::ReEncCakey()";
const std::string kAdminSecretOperation = "UpdateHistoryInfo::ReEncAdminNodeDizPri()";
const std::string kIamOperation = "UpdateHistoryInfo::ReEncSecretInfo()";
const std::string kProcedure = "UpdateHistoryInfo::ReEncryptHistoryInfo()";

// A record of `operation`, as BK_LOG writes one in that function.
void Record(int level, const std::string& operation, uint64_t requestId, const std::string& text,
            uint32_t line) {
  if (bk::log::Enabled(level)) ::LogProxy(level, kModule, requestId, operation, line) << 0 << text;
}

// Writes the level-4 record of a failure of `operation` and returns its cause.
bk::Status Refuse(const std::string& operation, uint64_t requestId, const std::string& record,
                  bk::Status cause, uint32_t line) {
  Record(4, operation, requestId, record, line);
  return cause;
}

// The cause of a write of FileUtility (its own record is written).
bk::Status WriteLines(const std::string& path, const std::string& line) {
  bk::Status cause;
  FileUtility::write2AbsolutePath(path, std::vector<std::string>{line}, &cause);
  return cause;
}

// Re-encrypts a single-ciphertext file (the whole content): `name` is read
// from the configuration directory, or used as the path when `inConfDir` is
// false; `what` is the name of the file in its records.
bk::Status ReEncryptWholeFile(const std::string& operation, const std::string& name, bool inConfDir,
                              const std::string& path, const char* what) {
  std::string content;
  bk::Status read;
  if (!FileUtility::readConfFromFile(name, content, inConfDir, &read)) {
    return Refuse(operation, 0, std::string("readConfFromFile from ") + what + " error", read,
                  __LINE__);
  }
  std::string fresh;
  bk::Status vault;
  switch (ReEncryptText(content, fresh, &vault)) {
    case CipherResult::kDecryptFailed:
      return Refuse(operation, 0, "VaultDecryptInfo error!", vault.WithContext(path), __LINE__);
    case CipherResult::kEncryptFailed:
      return Refuse(operation, 0, "VaultEncryptInfo error!", vault.WithContext(path), __LINE__);
    case CipherResult::kOk:
      break;
  }
  return WriteLines(path, fresh);
}

}  // namespace

bool UpdateHistoryInfo::ReEncryptDBInfo() { return ReEncryptDBInfoStatus().ok(); }
bool UpdateHistoryInfo::ReEncCakey() { return ReEncCakeyStatus().ok(); }
bool UpdateHistoryInfo::ReEncAdminNodeDizPri() { return ReEncAdminNodeDizPriStatus().ok(); }
bool UpdateHistoryInfo::ReEncSecretInfo() { return ReEncSecretInfoStatus().ok(); }
bool UpdateHistoryInfo::ReEncryptHistoryInfo(DatabaseAdapterInterface* adapter) {
  return ReEncryptHistoryInfo(adapter, nullptr);
}

bk::Status UpdateHistoryInfo::ReEncryptDBInfoStatus() {
  const std::string path = ConfPath(kDbKeyName);
  std::string content;
  bk::Status read;
  if (!FileUtility::readConfFromFile(kDbKeyName, content, true, &read)) {
    return Refuse(kDbKeyOperation, 0, "readConfFromFile from dbkey error", read, __LINE__);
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
      const std::string text =
          "dbkey holds a token shorter than two characters before further tokens; file left "
          "unchanged";
      return Refuse(kDbKeyOperation, 0, text, bk::Status::Corruption(path + ": " + text), __LINE__);
    }
    std::string fresh;
    bk::Status vault;
    const std::string where = path + " token " + std::to_string(count + 1);
    switch (ReEncryptText(token, fresh, &vault)) {
      case CipherResult::kDecryptFailed:
        return Refuse(kDbKeyOperation, 0, "VaultDecryptInfo error!", vault.WithContext(where),
                      __LINE__);
      case CipherResult::kEncryptFailed:
        return Refuse(kDbKeyOperation, 0, "VaultEncryptInfo error!", vault.WithContext(where),
                      __LINE__);
      case CipherResult::kOk:
        break;
    }
    if (!output.empty()) output += (count % 2 == 1) ? ":" : ";";
    output += fresh;
    ++count;
  }
  output += ";";

  return WriteLines(path, output);
}

bk::Status UpdateHistoryInfo::ReEncCakeyStatus() {
  return ReEncryptWholeFile(kCakeyOperation, kCaKeyName, true, ConfPath(kCaKeyName), "cakey");
}

bk::Status UpdateHistoryInfo::ReEncAdminNodeDizPriStatus() {
  std::string root;
  FileUtility::getCurrentPath(root);
  const std::string path = root + kAdminNodeSecretPath;
  return ReEncryptWholeFile(kAdminSecretOperation, path, false, path, "AdminNode.secret");
}

bk::Status UpdateHistoryInfo::ReEncSecretInfoStatus() {
  const uint64_t requestId = *TSP_RequestID.get();
  // Read and written back under the configuration lock: a writer of another
  // item in between cannot be lost, and no other writer of the password can
  // slip between the read and the write.
  bk::FileLock configLock;
  if (bk::Status locked = configLock.Lock(bk::ConfigFile::LockPath(bk::ConfigFile::Path()));
      !locked.ok()) {
    return Refuse(kIamOperation, requestId, locked.message(), locked, __LINE__);
  }
  SecString stored = ConfigReader::getAdminNodeIAMPasswd();
  SecString plain;  // wipes itself when released
  bk::Status vault;
  if (SecuritySS::VaultDecryptInfo(stored, plain, &vault) != 0) {
    return Refuse(kIamOperation, requestId, "Failed to VaultDecryptInfo the IAMPasswd.",
                  vault.WithContext("AdminNode/IAMPasswd"), __LINE__);
  }
  if (SecuritySS::VaultEncryptInfo(plain, stored, &vault) != 0) {
    return Refuse(kIamOperation, requestId, "Failed to VaultEncryptInfo the IAMPasswd.",
                  vault.WithContext("AdminNode/IAMPasswd"), __LINE__);
  }
  std::vector<ConfigWriteValue> items;
  items.push_back(ConfigWriteValue("AdminNode", "IAMPasswd", static_cast<std::string>(stored),
                                   CONFIG_ITEM_VALUE_TEXT));
  bk::Status written;
  if (ConfigWriter::writeConfig(items, &written) != 0) {
    return Refuse(kIamOperation, requestId, "Update IAMPasswd failed.",
                  written.WithContext("AdminNode/IAMPasswd"), __LINE__);
  }
  return bk::Status::Ok();
}

namespace {

// The whole procedure; its records as ReEncryptHistoryInfo documents them.
bk::Status KeyChangeProcedure(DatabaseAdapterInterface* adapter) {
  Record(2, kProcedure, 0, "Start ReEncryptHistoryInfo.", __LINE__);
  if (adapter == nullptr) return bk::Status::InvalidArgument("no database adapter was given");

  // An unknown flag is never "nothing pending": a configuration volume that
  // is not mounted yet, a file that cannot be parsed or a value such as "yes"
  // would otherwise clear the way for retiring keys that are still needed.
  const bk::StatusOr<int32_t> flag = bk::ReadConfigInt("General", "ReAdminNodeEncrypt");
  if (!flag.ok()) {
    const std::string text = "Cannot read the pending flag General/ReAdminNodeEncrypt (" +
                             flag.status().message() + "); nothing was re-encrypted.";
    return Refuse(kProcedure, 0, text, bk::Status::FailedPrecondition(text), __LINE__);
  }
  if (*flag == 0) {
    Record(2, kProcedure, 0, "No need update.", __LINE__);
    return bk::Status::Ok();
  }
  bk::KeyChangeRun run;

  // Held for the whole run: a key rotated half-way through would leave
  // secrets under the key before it while this run clears the flag. Rotation
  // and retirement take the same lock (in any process), and wait.
  std::string root;
  FileUtility::getCurrentPath(root);
  bk::FileLock keyringLock;
  if (bk::Status locked = keyringLock.Lock(bk::Keyring::LockPath(root)); !locked.ok()) {
    return Refuse(kProcedure, 0, locked.message(), locked, __LINE__);
  }

  // The four secrets outside the database, in this order; each step's own
  // cause is the procedure's.
  struct Step {
    bk::Status (*run)();
    const char* record;
  };
  const Step steps[] = {
      {&UpdateHistoryInfo::ReEncryptDBInfoStatus, "ReEncryptDBInfo error!"},
      {&UpdateHistoryInfo::ReEncSecretInfoStatus, "ReSecretInfo error!"},
      {&UpdateHistoryInfo::ReEncCakeyStatus, "ReEncCakey error!"},
      {&UpdateHistoryInfo::ReEncAdminNodeDizPriStatus, "ReEncAdminNodeDizPri error!"},
  };
  for (const Step& step : steps) {
    bk::Status cause = step.run();
    if (!cause.ok()) return Refuse(kProcedure, 0, step.record, std::move(cause), __LINE__);
  }

  uint64_t progress = 0;
  boost::shared_ptr<tavo::future_shared_state<int32_t>> state =
      adapter->UpdateHistoryRecords(progress, 0);
  // An adapter that hands back no state cannot answer; waiting on it would
  // dereference nothing. Count it as a failed re-encryption.
  int32_t result = state ? tavo::wait_and_take(*state) : -1;
  state.reset();
  if (result != 0) {
    bk::Status adapterCause = adapter->LastRunStatus();
    if (adapterCause.ok()) {
      adapterCause = bk::Status::Internal(
          result == -1 ? std::string("the database adapter gave no result")
                       : "the database adapter's history re-encryption failed (result " +
                             std::to_string(result) + ")");
    }
    return Refuse(kProcedure, 0, "UpdataHistoryInfo error!", std::move(adapterCause), __LINE__);
  }

  if (!bk::FileSystem::Current()->Reached(kBeforeFlagCleared)) {
    const std::string text = "Stopped before clearing ReAdminNodeEncrypt; the flag stays set.";
    return Refuse(kProcedure, 0, text, bk::Status::Aborted(text), __LINE__);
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
    Record(4, kProcedure, 0,
           "Failed to clear ReAdminNodeEncrypt; the next run will re-encrypt the secrets again.",
           __LINE__);
  }
  return bk::Status::Ok();
}

}  // namespace

bool UpdateHistoryInfo::ReEncryptHistoryInfo(DatabaseAdapterInterface* adapter, bk::Status* cause) {
  bk::Status status = KeyChangeProcedure(adapter);
  if (cause) *cause = status;
  return status.ok();
}
