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
// Retire).
//
// Ownership: `history` is the caller's and is used only during the call.
// Threads: thread-safe; blocks while another process holds the keyring lock.
// Failure: the versions removed, or a bk::Status: failed-precondition while
// secrets still need a key below `below` (`blockers` then lists what is in
// the way, one line each) or for the current key; the keyring's or the lock
// file's own cause otherwise. Nothing is removed on failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_key_status.h"
#include "platform/status/status.h"

namespace bk {

StatusOr<std::vector<uint32_t>> RetireKeysBelow(uint32_t below, HistoryKeyScanner* history,
                                                std::vector<std::string>* blockers);

}  // namespace bk
