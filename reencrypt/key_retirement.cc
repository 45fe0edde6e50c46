#include "reencrypt/key_retirement.h"

#include "platform/fs/file_lock.h"
#include "platform/fs/installation_root.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/security/keyring.h"
#include "reencrypt/secret_key_scan.h"

namespace bk {

bool RetireKeysBelow(uint32_t below, HistoryKeyScanner* history, std::vector<uint32_t>* removed,
                     std::vector<std::string>* blockers, std::string* error) {
  FileLock lock(Keyring::LockPath(CurrentInstallationRoot()));
  if (!lock.locked()) {
    *error = lock.error();
    return false;
  }
  KeyringStatus keyring;
  if (!KeyManager::Status(&keyring, error)) return false;
  if (below > keyring.current) {
    *error = "key " + std::to_string(keyring.current) + " is current and cannot be retired";
    return false;
  }
  SecretKeyReport report;
  ScanSecretKeys(history, &report);
  *blockers = report.BlockersBelow(below);
  if (!blockers->empty()) {
    *error = "secrets still need a key below " + std::to_string(below) + "; no key retired";
    return false;
  }
  return KeyManager::Retire(below, removed, error);  // re-enters the lock held here
}

}  // namespace bk
