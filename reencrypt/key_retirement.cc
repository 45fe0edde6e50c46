/*
 * Retires keyring keys below a version only after a scan of every stored secret finds none that
 * still needs them, all under the keyring file lock.
 */
#include "reencrypt/key_retirement.h"

#include "platform/fs/file_lock.h"
#include "platform/fs/installation_root.h"
#include "platform/keymgmt/key_manager.h"
#include "platform/security/keyring.h"
#include "reencrypt/secret_key_scan.h"

namespace bk {

StatusOr<std::vector<uint32_t>> RetireKeysBelow(uint32_t below, HistoryKeyScanner* history,
                                                std::vector<std::string>* blockers) {
  blockers->clear();
  FileLock lock;
  // The lock is taken before the status read and the scan, so no rotation can change the current
  // key between this check and the removal.
  BK_RETURN_IF_ERROR(lock.Lock(Keyring::LockPath(CurrentInstallationRoot())));
  const StatusOr<KeyringStatus> keyring = KeyManager::Status();
  if (!keyring.ok()) return keyring.status();
  // A `below` equal to the current key passes, since only versions under `below` go; with current
  // 5, `below` 6 is refused.
  if (below > keyring->current) {
    return Status::FailedPrecondition("key " + std::to_string(keyring->current) +
                                      " is current and cannot be retired");
  }
  SecretKeyReport report;
  ScanSecretKeys(history, &report);
  *blockers = report.BlockersBelow(below);
  if (!blockers->empty()) {
    return Status::FailedPrecondition("secrets still need a key below " + std::to_string(below) +
                                      "; no key retired");
  }
  return KeyManager::Retire(below);  // re-enters the lock
}

}  // namespace bk
