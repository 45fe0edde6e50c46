// The history table on a PostgreSQL server: creating it (bkctl init --db),
// sample records (bkctl history seed) and the key status of its secrets
// (bkctl rekey --status, the retire scan). Same columns as the SQLite table
// (history_schema.h): ID BIGINT PRIMARY KEY and one TEXT column per history
// record field.
//
// Nothing here creates a table except CreatePostgresHistorySchema.
//
// Ownership: each call opens its own connection (see PgConnection) and closes
// it before it returns; nothing is kept between calls.
// Threads: any thread.
// Failure: a bk::Status naming the database with its password masked, never a
// value: unavailable when the server cannot be reached, not-found without the
// table (already-exists when creating beside one), the statement's code
// otherwise (see PgConnection).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "history/history_key_status.h"
#include "platform/status/status.h"

namespace bk {

// Creates the table in a database that has none; refuses (and changes
// nothing) when a relation "history" exists already.
Status CreatePostgresHistorySchema(const std::string& url);

// Appends `count` sample records (SampleHistoryRecord) in transactions of a
// few thousand; the records of committed transactions stay on failure.
Status SeedPostgresHistoryRecords(
    const std::string& url, uint64_t count,
    const std::function<void(uint64_t, uint64_t)>& onProgress = nullptr);

// Streams the table through a cursor in one read-only snapshot (memory
// independent of its size). A missing table is an error.
StatusOr<HistoryKeyStatus> QueryPostgresHistoryKeyStatus(const std::string& url);

}  // namespace bk
