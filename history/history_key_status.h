// HistoryKeyStatus / HistoryKeyScanner: which vault keys protect the secret
// values of the history records. This is the evidence by which `bkctl key
// retire` decides that no record still needs a key, and what `bkctl rekey
// --status` reports.
//
// Contract for every database adapter (SQLite, PostgreSQL, ...): an adapter
// that re-encrypts history records (DatabaseAdapterInterface) implements
// HistoryKeyScanner as well. ScanHistoryKeyVersions
//   - visits every record of the history table whatever its ID (zero,
//     negative, duplicate or text IDs included: walk by the database's own row
//     identity), and counts each non-empty secret value by the key version its
//     ciphertext names (KeyVersionOfCipher; -1 for text that names none);
//   - reads one consistent snapshot and never writes; memory does not grow
//     with the number of records;
//   - never creates the database or its table: a database that is missing,
//     has no history table or cannot be read is a failure (a bk::Status whose
//     message names the database and the reason, never a value), not "no
//     records". Absence is no evidence.
//
// Ownership: a HistoryKeyStatus is a plain value; a scanner keeps nothing of a
// scan.
// Threads: any thread; each call uses its own connection.
// Failure: as above, with the database's own code (not-found for a missing
// SQLite file or PostgreSQL table, unavailable for a server that cannot be
// reached, ...).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace bk {

struct HistoryKeyStatus {
  int64_t currentVersion = -1;                  // the vault's current key version (-1 unknown)
  uint64_t records = 0;                         // records in the table
  uint64_t staleRecords = 0;                    // records with a value not under the current key
  uint64_t staleValues = 0;                     // such values
  std::map<int64_t, uint64_t> valuesByVersion;  // key version -> secret values (-1: unreadable)
};

class HistoryKeyScanner {
 public:
  virtual ~HistoryKeyScanner() = default;
  virtual StatusOr<HistoryKeyStatus> ScanHistoryKeyVersions() = 0;
};

// The SQLite form of the scan, over the database at `path`.
StatusOr<HistoryKeyStatus> QueryHistoryKeyStatus(const std::string& path);

// Adds one record, given its secret values (HistorySecretFields() order,
// empty for none), to `status` (whose currentVersion is set).
void CountHistoryRecord(const std::vector<std::string>& ciphers, HistoryKeyStatus* status);

}  // namespace bk
