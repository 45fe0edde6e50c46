// QueryHistoryKeyStatus: which vault keys protect the secrets of the history
// records, and how many records still hold a value under an older key.
//
// Streams over the table (memory independent of its size) in one read
// transaction, so it may run beside a re-encryption and sees a consistent
// snapshot. A missing database file reads as no records (and is not created).
// Returns false with a reason in `error` when the database cannot be read.
// Any thread; one connection per call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bk {

struct HistoryKeyStatus {
  int64_t currentVersion = -1;                  // the vault's current key version (-1 unknown)
  uint64_t records = 0;                         // records in the table
  uint64_t staleRecords = 0;                    // records with a value not under the current key
  uint64_t staleValues = 0;                     // such values
  std::map<int64_t, uint64_t> valuesByVersion;  // key version -> secret values (-1: unreadable)
};

bool QueryHistoryKeyStatus(const std::string& path, HistoryKeyStatus* status, std::string* error);

// Adds one record, given its secret values (HistorySecretFields() order,
// empty for none), to `status` (whose currentVersion is set).
void CountHistoryRecord(const std::vector<std::string>& ciphers, HistoryKeyStatus* status);

}  // namespace bk
