// KeyManager: sets up an installation root and manages its keys — the
// operations behind `bkctl init` and `bkctl key rotate|status|retire`, kept
// here so tools, the demo and tests share them.
//
// Init works on the directory it is given; the other operations work on the
// installation root the library resolves (CurrentInstallationRoot: the root
// given to SetUpLibrary, see setup/library_setup.h). Keyring
// changes hold the keyring lock (conf/kmc/keyring.lock) across load, change
// and save, so concurrent rotations cannot lose a key.
//
// Rotate sets the pending re-encryption flag General/ReAdminNodeEncrypt to 1
// before the new key becomes current: if it stops in between, the flag is
// set with the old key still current (a harmless extra re-encryption),
// never a new key without the flag. Retire refuses while the flag is set or
// cannot be read, since secrets may still be under the old keys.
//
// Failures come back as a bk::Status whose message is for a person (paths and
// causes, never a key or a secret): already-exists (Init on a directory that
// is not empty), failed-precondition (re-encryption pending, the current
// key), the keyring's, the lock's or the configuration's own cause otherwise.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/keyring.h"
#include "platform/status/status.h"

namespace bk {

struct KeyringStatus {
  std::vector<KeyInfo> keys;  // ascending versions
  uint32_t current = 0;
  bool flagKnown = false;   // false when the configuration cannot be read
  int32_t pendingFlag = 0;  // General/ReAdminNodeEncrypt
  std::string flagError;    // why the flag is unknown
};

class KeyManager {
 public:
  // Creates a fresh installation root in `dir` (which must not exist or be
  // an empty directory; it need not be the process's root): bin/, conf/ with
  // bkcore.ini ([General] ReAdminNodeEncrypt = 0 and an encrypted
  // [AdminNode] IAMPasswd), kmc/root.key, kmc/keyring with key 1, and
  // sample secrets made of random text under the vault: dbkey (two
  // ':'/';' pairs), cakey and cert/AdminNode.secret; data/ and log/. On
  // failure everything it created is removed again.
  static bk::Status Init(const std::string& dir);

  // Adds a key, makes it current and sets the pending flag; gives the new
  // key's version.
  static bk::StatusOr<uint32_t> Rotate();

  static bk::StatusOr<KeyringStatus> Status();

  // Removes the keys below version `below` (never the current key). Goes by
  // the flag only: whoever removes keys for an operator calls
  // RetireKeysBelow (reencrypt/key_retirement.h), which first checks that no
  // stored secret still needs them. Gives the versions removed.
  static bk::StatusOr<std::vector<uint32_t>> Retire(uint32_t below);
};

}  // namespace bk
