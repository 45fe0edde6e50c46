// ScanSecretKeys: which vault key versions every stored secret of the
// installation is under - the key files (conf/dbkey token by token,
// conf/cakey, conf/cert/AdminNode.secret), the IAM password
// (AdminNode/IAMPasswd) and, through the database adapter's
// HistoryKeyScanner, every history value. `bkctl rekey --status` reports it
// and key retirement goes by it (RetireKeysBelow), so both read the same
// evidence.
//
// Nothing is decrypted: a ciphertext names its key version in its header.
// A secret that cannot be read is recorded as unreadable, with the reason,
// never as "no secret"; a text that names no key version counts as version
// -1. Reads files, the configuration and the database; writes nothing.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_key_status.h"

namespace bk {

// One secret outside the database and the key versions it is under.
struct SecretKeyUse {
  std::string name;       // "conf/dbkey", "AdminNode/IAMPasswd", ...
  bool readable = false;  // false: `error` says why
  std::string error;
  std::vector<int64_t> versions;  // one per ciphertext (-1: names no key); empty: no secret
};

struct SecretKeyReport {
  int64_t currentVersion = -1;        // the vault's current key (-1 unknown)
  std::vector<SecretKeyUse> outside;  // the key files and the IAM password
  bool historyKnown = false;          // false: `historyError` says why
  std::string historyError;
  HistoryKeyStatus history;

  // What still needs a key below `below`, one line each: secrets that are
  // unreadable, that name no key version, or that are under such a key.
  // Empty when removing those keys loses nothing.
  std::vector<std::string> BlockersBelow(uint32_t below) const;
  // Secret values (outside and history) not under the current key.
  uint64_t StaleValues() const;
};

// Fills `report`. `history` may be null: the history is then unknown.
void ScanSecretKeys(HistoryKeyScanner* history, SecretKeyReport* report);

}  // namespace bk
