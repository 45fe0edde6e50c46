// Connection texts of the history database as an operator writes them in
// [Database] url: a PostgreSQL URL ("postgresql://user:pw@host:5432/db?..."),
// a libpq keyword/value string ("host=... dbname=... password=..."), or
// nothing (the embedded SQLite database).
//
// The password such a text may carry must never reach a log record or an
// error message: MaskDatabaseUrl gives the form to show, and
// ScrubDatabasePassword blots the password out of any text (a libpq error
// message may quote part of what it could not parse). Stateless; any thread.
#pragma once

#include <string>

namespace bk {

// True for a text that selects PostgreSQL: a postgresql:// or postgres:// URL
// or a keyword/value string (it contains '=').
bool IsPostgresConnectionText(const std::string& text);

// The text with every password replaced by "****" (user info of a URL, a
// "password" query parameter, a password keyword), in the text's own layout.
// libpq (PQconninfoParse) decides what the password is: the masked text must
// read, to libpq, as the original with only the password changed. A text
// libpq refuses, or one where that check fails, is masked conservatively: a
// URL loses its user info and its query, a keyword/value string everything
// after its first "password". Text without a password is returned unchanged.
std::string MaskDatabaseUrl(const std::string& text);

// `message` with every occurrence of the password of `connectionText` (as
// written, percent-decoded, unquoted and as libpq reads it) replaced by "****".
std::string ScrubDatabasePassword(const std::string& message, const std::string& connectionText);

}  // namespace bk
