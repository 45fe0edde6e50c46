#include "reencrypt/key_retirement.h"

#include "platform/fs/file_lock.h"
#include "platform/fs/installation_root.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/security/keyring.h"
#include "reencrypt/secret_key_scan.h"

namespace bk {

bool RetireKeysBelow(uint32_t below, HistoryKeyScanner* history, std::vector<uint32_t>* removed,
                     std::vector<std::string>* blockers, std::string* error) {
  FileLock lock;
  if (const Status locked = lock.Lock(Keyring::LockPath(CurrentInstallationRoot())); !locked.ok()) {
    *error = locked.message();
    return false;
  }
  const StatusOr<KeyringStatus> keyring = KeyManager::Status();
  if (!keyring.ok()) {
    *error = keyring.status().message();
    return false;
  }
  if (below > keyring->current) {
    *error = "key " + std::to_string(keyring->current) + " is current and cannot be retired";
    return false;
  }
  SecretKeyReport report;
  ScanSecretKeys(history, &report);
  *blockers = report.BlockersBelow(below);
  if (!blockers->empty()) {
    *error = "secrets still need a key below " + std::to_string(below) + "; no key retired";
    return false;
  }
  StatusOr<std::vector<uint32_t>> retired = KeyManager::Retire(below);  // re-enters the lock
  if (!retired.ok()) {
    *error = retired.status().message();
    return false;
  }
  removed->swap(*retired);
  return true;
}

}  // namespace bk
