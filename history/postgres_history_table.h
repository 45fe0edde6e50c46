// The history table on a PostgreSQL server: creating it (bkctl init --db),
// sample records (bkctl history seed) and the key status of its secrets
// (bkctl rekey --status, the retire scan). Same columns as the SQLite table
// (history_schema.h): ID BIGINT PRIMARY KEY and one TEXT column per history
// record field.
//
// Each call opens its own connection (see PgConnection) and returns false with
// a reason in `error` naming the database with its password masked, never a
// value. Nothing here creates a table except CreatePostgresHistorySchema.
// Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "history/history_key_status.h"

namespace bk {

// Creates the table in a database that has none; refuses (and changes
// nothing) when a relation "history" exists already.
bool CreatePostgresHistorySchema(const std::string& url, std::string* error);

// Appends `count` sample records (SampleHistoryRecord) in transactions of a
// few thousand; the records of committed transactions stay on failure.
bool SeedPostgresHistoryRecords(
    const std::string& url, uint64_t count, std::string* error,
    const std::function<void(uint64_t, uint64_t)>& onProgress = nullptr);

// Streams the table through a cursor in one read-only snapshot (memory
// independent of its size). A missing table is an error.
bool QueryPostgresHistoryKeyStatus(const std::string& url, HistoryKeyStatus* status,
                                   std::string* error);

}  // namespace bk
