// The table of history records in the embedded SQLite database
// <root>/data/history.db.
//
//   history(ID INTEGER PRIMARY KEY, <one TEXT column per history record field>)
//
// The columns are named after the history record field names of
// history/history_fields.h. Six of them hold ciphertexts of the vault
// (HistorySecretFields): VK (volume key), DEK (data encryption key),
// DATAENCINFO (data encryption parameters), AK and SK (object storage access
// and secret keys) and IAMPASSWORD (cloud IAM password). The others hold plain
// descriptive text (identifiers, paths, addresses, options). A secret column
// may be NULL or empty when a record has no such secret.
//
// Tables made by older releases may differ: an ID that is not unique, not an
// integer, zero or negative, or no rowid at all. Whoever walks the records
// goes by HistoryWalkKey, never by ID.
//
// Ownership: the field lists are built once and live as long as the process;
// the functions that take a SqliteDb use it only during the call.
// Threads: any thread (each with its own connection).
// Failure: a bk::Status naming SQLite's reason or what makes the table
// unusable; nothing here writes except CreateHistorySchema.
#pragma once

#include <string>
#include <vector>

#include "platform/status/status.h"

namespace bk {

class SqliteDb;

// Every field, in column order.
const std::vector<std::string>& HistoryFields();
// The fields that hold ciphertexts, in column order.
const std::vector<std::string>& HistorySecretFields();

// <root>/data/history.db, the root being FileUtility::getCurrentPath().
std::string DefaultHistoryDbPath();

// Creates the table when missing (`bkctl init` and the sample seeding only).
Status CreateHistorySchema(SqliteDb& db);

// The column by which the records of an existing history table are walked
// and updated one by one: SQLite's own row identity ("rowid", or "_rowid_" /
// "oid" when a column shadows it), or, in a WITHOUT ROWID table, its primary
// key when that is a single column outside the secret fields (a key that the
// re-encryption itself changes cannot be walked). Not-found when the table is
// missing, failed-precondition when it cannot be walked safely, io-error when
// the schema cannot be read; nothing is written.
StatusOr<std::string> HistoryWalkKey(SqliteDb& db);

}  // namespace bk
