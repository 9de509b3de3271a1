// Opening the process-wide database and bringing its schema up to date.
//
// Connect runs once at start-up, before any request or worker: it opens the
// pool of the configured engine, installs it in the process-wide slot,
// records the engine name and live target, applies the engine's schema text
// and seeds the guide note. Schema statements that fail are logged with the
// "[db]" tag and skipped; only opening the database can fail Connect.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "db/db.h"

namespace mq::config {
struct Config;
}

namespace mq::db {

// The two schema texts (statements separated by ";" at line ends; lines
// starting with "--" are comments).
extern const std::string_view kSQLiteSchema;  // 64 tables
extern const std::string_view kMySQLSchema;   // 63 tables (schema_migrations is made at run time)

// Opens the configured engine: DBName exactly "sqlite" selects SQLite, any
// other value MariaDB/MySQL. Errors: "failed to connect to SQLite: ...",
// "failed to open DB: ...", "failed to connect to DB at host:port after
// 30s: ..." (the time really spent). The MariaDB/MySQL
// ping retries wait through `sleeper`; a stop request ends them at once
// ("connecting to host:port stopped after 4s").
Status Connect(const config::Config& cfg, Sleeper& sleeper = *real_sleeper(), std::stop_token stop = {});

// SQLitePath (or "mailquill.db" when empty); installs the pool, engine
// "sqlite" and target ("sqlite", 0, path, ""); then schema, column top-up,
// time normalisation and guide-note seed.
Status connectSQLite(const config::Config& cfg);

// DBHost/DBPort/DBName/DBUser/DBPass. Installs the pool at once (engine ""),
// then pings up to 15 times, waiting 2 s through `sleeper` after each failure
// ("[db] Connection attempt %d failed: %v"). On success applies the schema and
// seeds the guide note.
Status connectMySQL(const config::Config& cfg, Sleeper& sleeper, std::stop_token stop = {});

// Runs the SQLite text on the process-wide pool; failures are logged.
void ensureSQLiteSchema();
// Adds the later columns that older SQLite files lack (process-wide pool),
// then runs ensureSQLiteMailLayout.
void ensureSQLiteColumns();

// The SQLite layout behind the fast mail lists and search (schema_sqlite.cpp).
extern const std::string_view kSQLiteMailLayout;
// The per-label unread counters over the link rows' copies, with their
// triggers (schema_sqlite.cpp); made and filled by CreateLabelCounts
// (migrations.h).
extern const std::string_view kSQLiteLabelCounts;
// Gives an SQLite file the sort time, the link-row copies with their
// triggers (filling the copies of existing link rows once), the search
// index tables and the per-label counters (made and filled when any part of
// them is missing); failures are logged with "[db]".
// Records the outcome for sqliteMailLayout().
void ensureSQLiteMailLayout();
// Whether the process-wide SQLite database has the whole mail layout: the
// mail reads use their statements over it only then (results are the same
// either way). Tests switch it off to run the plain statements.
bool sqliteMailLayout();
void setSQLiteMailLayout(bool on);
// Runs the MariaDB/MySQL text on `pool`, then the one-time migrations that
// turn user-data times into DATETIME (kUserTimesDatetimeMigration) and widen
// the chat bodies to MEDIUMTEXT (kChatBodiesMediumtextMigration), see
// migrations.h; failures are logged, never returned. A table whose parent
// is created at run time (file_shares, child of user_files) is skipped while
// the parent does not exist, so a start logs no failure for it.
void ensureSchemaOn(Pool& pool);
// On MariaDB/MySQL, creates the tables of the text whose run-time parent is
// `parent`: the area that creates the parent calls this right after it
// (SQLite makes them with the rest of its text). Failures are logged.
void CreateRunTimeChildren(Pool& pool, std::string_view parent);
// ensureSchemaOn, then proves the users table exists. Error:
// "schema could not be applied (check the user's CREATE privilege): ...".
Status ApplySchema(Pool& pool);

// Statements of a schema text: whole-line "--" comments dropped, a statement
// ends at a line whose trimmed text ends with ";" outside single quotes. A
// CREATE TRIGGER statement ends only at a line ending with "END;", so the
// statements of its body stay inside it.
std::vector<std::string> splitSQLStatements(std::string_view text);

// Rewrites SQLite date-time text "YYYY-MM-DD HH:MM:SS[.frac]" stored in
// columns whose type names CHAR, DATE or TIME into "YYYY-MM-DDTHH:MM:SS[.frac]Z".
// Does nothing unless the engine is "sqlite"; SKIP_TIME_NORMALIZE=1 turns it off.
void normalizeTimeDefaults();

// Creates the shared Markdown guide note once per database (see seed.cpp).
// Failures are logged, never returned.
void SeedMarkdownGuideNote();
// The guide note's text.
const std::string& markdownGuideText();

}  // namespace mq::db
