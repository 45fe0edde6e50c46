// RetireKeysBelow: removes the keyring's keys below a version only when the
// evidence says no stored secret needs them any more - the operation behind
// `bkctl key retire`.
//
// Under the keyring lock (so no rotation or key change runs meanwhile) it
// scans every secret (ScanSecretKeys: key files, IAM password, every history
// value through `history`) and refuses, removing nothing, while any of them
// is under a version below `below`, names no key version, or cannot be read -
// a missing or unreadable configuration file or history database included.
// It also refuses while the pending flag is set or unknown (KeyManager::
// Retire). On refusal `blockers` lists what is in the way, one line each.
// Thread-safe; blocks while another process holds the keyring lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_key_status.h"

namespace bk {

bool RetireKeysBelow(uint32_t below, HistoryKeyScanner* history, std::vector<uint32_t>* removed,
                     std::vector<std::string>* blockers, std::string* error);

}  // namespace bk
