// SeedHistoryRecords: appends sample history records to a history database
// (created with its table when missing: seeding is for tests and the demo),
// for tests, the demo and the benchmark.
//
// Every record gets fresh random secrets (48 hexadecimal characters from the
// system's random generator), encrypted with the vault's current key, in each
// secret field, and plausible descriptive text in the others. Records are
// inserted in transactions of a few thousand, so memory does not grow with the
// count. The plain secrets are wiped as soon as they are encrypted and are not
// kept anywhere. `onProgress`, when given, is called on the calling thread
// after each committed transaction with the records added so far and `count`.
//
// Ownership: nothing is kept between calls; each call opens and closes its
// own connection.
// Threads: any thread.
// Failure: a bk::Status naming the database's or the vault's failure (never a
// secret); the records of committed transactions stay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/status/status.h"

namespace bk {

Status SeedHistoryRecords(const std::string& path, uint64_t count,
                          const std::function<void(uint64_t, uint64_t)>& onProgress = nullptr);

// The column values (HistoryFields() order) of sample record `id` into
// `values` (reused from call to call): fresh random secrets under the vault's
// current key, descriptive text elsewhere.
Status SampleHistoryRecord(int64_t id, std::vector<std::string>* values);

}  // namespace bk
