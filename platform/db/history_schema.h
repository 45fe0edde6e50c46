// The table of history records in the embedded SQLite database
// <root>/data/history.db.
//
//   history(ID INTEGER PRIMARY KEY, <one TEXT column per history record field>)
//
// The columns are named after the history record field names of
// reencrypt/history_fields.h. Six of them hold ciphertexts of the vault
// (HistorySecretFields): VK (volume key), DEK (data encryption key),
// DATAENCINFO (data encryption parameters), AK and SK (object storage access
// and secret keys) and IAMPASSWORD (cloud IAM password). The others hold plain
// descriptive text (identifiers, paths, addresses, options). A secret column
// may be NULL or empty when a record has no such secret.
// Stateless; any thread.
#pragma once

#include <string>
#include <vector>

namespace bk {

class SqliteDb;

// Every field, in column order.
const std::vector<std::string>& HistoryFields();
// The fields that hold ciphertexts, in column order.
const std::vector<std::string>& HistorySecretFields();

// <root>/data/history.db, the root being FileUtility::getCurrentPath().
std::string DefaultHistoryDbPath();

// Creates the table when missing.
bool EnsureHistorySchema(SqliteDb& db);

}  // namespace bk
