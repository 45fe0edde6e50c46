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
// Failures return false with a text for a person (paths and causes, never a
// key or a secret). Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/keyring.h"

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
  static bool Init(const std::string& dir, std::string* error);

  // Adds a key, makes it current and sets the pending flag.
  static bool Rotate(uint32_t* version, std::string* error);

  static bool Status(KeyringStatus* status, std::string* error);

  // Removes the keys below version `below` (never the current key). Goes by
  // the flag only: whoever removes keys for an operator calls
  // RetireKeysBelow (reencrypt/key_retirement.h), which first checks that no
  // stored secret still needs them.
  static bool Retire(uint32_t below, std::vector<uint32_t>* removed, std::string* error);
};

}  // namespace bk
