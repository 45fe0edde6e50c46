// SeedHistoryRecords: appends sample history records to a history database
// (created with its table when missing: seeding is for tests and the demo),
// for tests, the demo and the benchmark.
//
// Every record gets fresh random secrets (48 hexadecimal characters from the
// system's random generator), encrypted with the vault's current key, in each
// secret field, and plausible descriptive text in the others. Records are
// inserted in transactions of a few thousand, so memory does not grow with the
// count. The plain secrets are wiped as soon as they are encrypted and are not
// kept anywhere. Returns false with a reason in `error` (never a secret) when
// the database or the vault fails; the records of committed transactions stay.
// `onProgress`, when given, is called on the calling thread after each
// committed transaction with the records added so far and `count`.
// Any thread; one connection per call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bk {

bool SeedHistoryRecords(const std::string& path, uint64_t count, std::string* error,
                        const std::function<void(uint64_t, uint64_t)>& onProgress = nullptr);

// The column values (HistoryFields() order) of sample record `id`: fresh
// random secrets under the vault's current key, descriptive text elsewhere.
bool SampleHistoryRecord(int64_t id, std::vector<std::string>* values, std::string* error);

}  // namespace bk
