// The SQLite driver layer: makes the MySQL-dialect statements of the data
// functions run on SQLite.
//
// Every statement prepared on a pool from Connect passes the pre-check
// (mayNeedRewrite) and, when it needs it, the twelve rewrite rules (rewrite).
// Every bound time is stored as UTC text "YYYY-MM-DDTHH:MM:SSZ"
// (normalizeArgs); a text result that looks like a date-time comes back as a
// Time (looksLikeTime, parseTimeArg) when its column is declared with a time
// type or has no declared type (an expression); text of any other column
// (a subject, a note, a title typed like a date) comes back as stored
// (isTimeColumn). The MySQL functions least, power and timestampdiff are
// added to every connection.
//
// Thread-safety: all functions here are pure or act on the connection they
// are given; the compiled patterns are built once and only read afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

struct sqlite3;
struct sqlite3_value;

namespace mq::sqlitedb {

// Opens a pool on the file `path` ("file:" + path as URI) with the pragmas
// journal_mode=WAL, busy_timeout=10000, foreign_keys=1, synchronous=NORMAL,
// temp_store=MEMORY and mmap_size=1 GiB on every connection; at most 4 open and 4 idle connections, or exactly one
// for ":memory:" and paths containing "mode=memory"; connections are never
// retired for age. Opens one connection to prove the file.
// Errors: "open sqlite: ..." / "ping sqlite: ..." (the pool is closed then).
Result<std::shared_ptr<db::Pool>> Connect(const std::string& path);

// True when the lower-cased statement holds a word the rules act on.
bool mayNeedRewrite(std::string_view sql);
// The statement after the twelve rules (or unchanged when the pre-check says
// no). A VALUES(x) outside an upsert is left as it is: rule 12 rewrites the
// single-identifier form only after ON DUPLICATE KEY UPDATE.
std::string rewrite(std::string_view sql);
// HOUR -> "hours", YEAR -> "years", MONTH -> "months", MINUTE -> "minutes",
// SECOND -> "seconds", anything else -> "days" (case-insensitive).
std::string unitWords(std::string_view unit);

// Each Time argument becomes its UTC text to the second; others pass.
db::Args normalizeArgs(const db::Args& args);

// Whether a result column with the declared type `decl` (nullopt or empty:
// none, as for expressions) may hold times: no declared type, or DATETIME,
// TIMESTAMP, DATE or TIME (any case, a size in parentheses allowed).
bool isTimeColumn(std::optional<std::string_view> decl);

// At least 19 characters starting "YYYY-MM-DD[T ]HH:MM:SS" (digits).
bool looksLikeTime(std::string_view s);
// A date and time of day, "T" or space between, with a zone only after "T"
// (see the .cpp); nullopt otherwise.
std::optional<Time> parseTimeArg(std::string_view s);

// A numeric reading of an SQL value: integer, real, or a text that begins with
// a number (leading blanks skipped). nullopt for other text, blob and NULL.
std::optional<double> compareVal(sqlite3_value* v);

// Adds least (any number of arguments), power (2) and timestampdiff (3) as
// deterministic functions. Error: "register least: ..." and so on.
Status registerMySQLCompatFunctions(sqlite3* db);

}  // namespace mq::sqlitedb
