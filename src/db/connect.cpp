/*
 * Opens the configured database, installs its pool for the whole process and brings the schema up
 * to date. Connect chooses the engine; the SQLite path runs the schema text, adds missing columns
 * and then builds the mail layout, while the MariaDB path pings until the server answers and then
 * applies its own text and one-time migrations. Both schema texts pass through the same statement
 * splitter. A failed schema statement is logged and the next one still runs, so a good connection
 * result does not prove a full schema; the mail layout keeps a flag of its own for that.
 */
#include <array>
#include <atomic>
#include <cctype>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "db/migrations.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::db {

namespace {

// Only `s` is lowered, so `word` must be given in lower case. It must match as a whole word:
// "TRIGGER(" passes for "trigger", "trigger_log" does not.
bool starts_with_word_ci(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return s.size() == word.size() || !(std::isalnum(static_cast<unsigned char>(s[word.size()])) || s[word.size()] == '_');
}

// "CREATE [TEMP|TEMPORARY] TRIGGER ...": its body holds statements of its own.
bool is_trigger_statement(std::string_view st) {
  st = text::trim(st);
  if (!starts_with_word_ci(st, "create")) return false;
  // 6 is the length of "create", matched just above.
  st = text::trim(st.substr(6));
  for (std::string_view temp : {"temporary", "temp"}) {
    if (starts_with_word_ci(st, temp)) {
      st = text::trim(st.substr(temp.size()));
      break;
    }
  }
  return starts_with_word_ci(st, "trigger");
}

// A trimmed line that closes a trigger body: "END;" (any case), possibly
// after other text of the line.
bool ends_trigger_body(std::string_view trimmed) {
  if (!trimmed.ends_with(";")) return false;
  std::string_view head = text::trim(trimmed.substr(0, trimmed.size() - 1));
  if (head.size() < 3) return false;
  std::string_view last = head.substr(head.size() - 3);
  if (text::to_lower(last) != "end") return false;
  // The character before "end" must not belong to a word: "SELECT 1; END;" closes a body,
  // "weekend;" does not.
  return head.size() == 3 || !(std::isalnum(static_cast<unsigned char>(head[head.size() - 4])) ||
                               head[head.size() - 4] == '_');
}

}  // namespace

// Works line by line: a statement ends only where a line ends in ";" outside quotes, so two
// statements on one line stay together. "CREATE TABLE a (x);", a "--" line and "CREATE TABLE b
// (y)" give two entries, the first with its semicolon and the last without needing one.
std::vector<std::string> splitSQLStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    // The last line moves pos past the end, which stops the loop; empty text makes one pass over
    // an empty line and yields nothing.
    pos = last ? text.size() + 1 : nl + 1;
    std::string_view trimmed = text::trim(line);
    // Skipped before quotes are counted, so an apostrophe in a comment line cannot flip the state.
    // A comment that follows code on its line stays in the statement, and its apostrophes count.
    if (trimmed.starts_with("--")) continue;
    for (size_t i = 0; i < line.size(); ++i) {
      // The state carries over from line to line. A doubled '' flips it twice and so leaves it as
      // it was; a quote after a backslash is not counted.
      if (line[i] == '\'' && !(i > 0 && line[i - 1] == '\\')) quoted = !quoted;
    }
    cur.append(line);
    cur.push_back('\n');
    // Inside a trigger the ";" of each inner statement ends a line too, so the text gathered so
    // far is checked: once it starts as a trigger, only an END line closes it. Cutting earlier
    // would send the engine half a trigger.
    if (trimmed.ends_with(";") && !quoted && (!is_trigger_statement(cur) || ends_trigger_body(trimmed))) {
      std::string_view st = text::trim(cur);
      if (!st.empty()) out.emplace_back(st);
      cur.clear();
    }
  }
  std::string_view rest = text::trim(cur);
  // Text after the last closing line still counts as a statement.
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

// Works on the installed pool and does nothing without one. Each statement runs on its own, so one
// failure does not hold back those after it.
void ensureSQLiteSchema() {
  auto pool = current();
  if (!pool) return;
  for (const std::string& raw : splitSQLStatements(kSQLiteSchema)) {
    std::string_view st = text::trim(raw);
    if (st.empty()) continue;
    if (auto r = pool->exec(st); !r) log::printf("[db] sqlite schema statement (non-fatal): {}", r.error().message());
  }
  log::line("[db] SQLite schema applied");
}

namespace {

// A column that an older file may lack. SQLite's ADD COLUMN has no IF NOT EXISTS, so the statement
// runs only after a check that the column is missing.
struct TopUp {
  const char* table;
  const char* column;
  const char* statement;
};

// The size must equal the number of entries: with fewer, the rest would be null pointers handed to
// the query. A NOT NULL column needs a non-null default here, since SQLite refuses to add one
// without it.
constexpr std::array<TopUp, 14> kTopUps = {{
    {"user_settings", "sort_order",
     "ALTER TABLE user_settings ADD COLUMN sort_order TEXT NOT NULL DEFAULT 'desc'"},
    {"user_settings", "notifications_enabled",
     "ALTER TABLE user_settings ADD COLUMN notifications_enabled INTEGER DEFAULT NULL"},
    {"user_settings", "chat_sound", "ALTER TABLE user_settings ADD COLUMN chat_sound TEXT DEFAULT NULL"},
    {"notes", "kind", "ALTER TABLE notes ADD COLUMN kind TEXT NOT NULL DEFAULT 'note'"},
    {"notes", "folder_id",
     "ALTER TABLE notes ADD COLUMN folder_id INTEGER NULL REFERENCES note_folders(id) ON DELETE SET NULL"},
    {"note_folders", "parent_id",
     "ALTER TABLE note_folders ADD COLUMN parent_id INTEGER NULL REFERENCES note_folders(id) ON DELETE CASCADE"},
    {"user_settings", "chat_upload_types", "ALTER TABLE user_settings ADD COLUMN chat_upload_types TEXT DEFAULT NULL"},
    {"user_settings", "chat_notify_scope", "ALTER TABLE user_settings ADD COLUMN chat_notify_scope TEXT DEFAULT NULL"},
    {"push_devices", "chat_notify_scope", "ALTER TABLE push_devices ADD COLUMN chat_notify_scope TEXT DEFAULT NULL"},
    {"scheduled_emails", "attachments_json",
     "ALTER TABLE scheduled_emails ADD COLUMN attachments_json TEXT DEFAULT NULL"},
    {"users", "pwd_epoch", "ALTER TABLE users ADD COLUMN pwd_epoch INTEGER NOT NULL DEFAULT 0"},
    {"scheduled_emails", "claimed_at", "ALTER TABLE scheduled_emails ADD COLUMN claimed_at DATETIME DEFAULT NULL"},
    {"chat_attachments", "uploaded_by",
     "ALTER TABLE chat_attachments ADD COLUMN uploaded_by TEXT NOT NULL DEFAULT ''"},
    {"push_devices", "registered_by", "ALTER TABLE push_devices ADD COLUMN registered_by TEXT DEFAULT NULL"},
}};

}  // namespace

namespace {

// Off while ensureSQLiteMailLayout works, and on again only when none of its steps noted an error.
// setSQLiteMailLayout can also set it directly.
std::atomic<bool> g_sqlite_mail_layout{false};

// Whether the table has the column; hidden and generated columns count.
Result<bool> has_column(Pool& pool, const char* table, const char* column) {
  // table_xinfo is needed because plain table_info leaves out generated columns:
  // messages.sort_time would look missing at every start and be added again. An unknown table
  // yields no rows, so the answer is false, not an error.
  auto r = pool.query_row("SELECT COUNT(*) FROM pragma_table_xinfo(?) WHERE name = ?", {table, column});
  if (!r) return fail(r.error());
  return r->int64(0) > 0;
}

// A column of message_labels that repeats a value derived from the message or its flags row.
struct CopyColumn {
  const char* column;
  const char* statement;
};

// sort_time has no declared type, so SQLite stores the copied value without converting it.
// has_flags tells a link row without a flags row (0) from one whose flags are NULL.
constexpr std::array<CopyColumn, 4> kLinkCopies = {{
    {"sort_time", "ALTER TABLE message_labels ADD COLUMN sort_time"},
    {"has_flags", "ALTER TABLE message_labels ADD COLUMN has_flags INTEGER NOT NULL DEFAULT 0"},
    {"is_read", "ALTER TABLE message_labels ADD COLUMN is_read INTEGER DEFAULT NULL"},
    {"is_archived", "ALTER TABLE message_labels ADD COLUMN is_archived INTEGER DEFAULT NULL"},
}};

}  // namespace

bool sqliteMailLayout() { return g_sqlite_mail_layout.load(); }
void setSQLiteMailLayout(bool on) { g_sqlite_mail_layout.store(on); }

// The order matters: add columns, check the triggers, run the layout text, fill the copies, then
// the counters. The trigger check must come before the text that creates them, or a lost trigger
// would be back unnoticed and the rows written without it would keep stale copies. The flag at the
// end tells whether all of it worked.
void ensureSQLiteMailLayout() {
  // Cleared first, so an early return or an unfinished run leaves the layout marked as absent.
  setSQLiteMailLayout(false);
  auto pool = current();
  if (!pool) return;
  bool complete = true;
  // Logs and goes on: later steps are still tried, but the fill and the counters are skipped once
  // `complete` is false.
  auto note = [&](std::string_view what, const Error& e) {
    log::printf("[db] sqlite mail layout: {}: {}", what, e.message());
    complete = false;
  };
  // Files made before the sort time get it as a virtual column: computed
  // from the row, so it needs no back-fill and is exact by construction.
  if (auto has = has_column(*pool, "messages", "sort_time"); !has) {
    note("column check messages.sort_time", has.error());
  } else if (!*has) {
    if (auto r = pool->exec("ALTER TABLE messages ADD COLUMN sort_time GENERATED ALWAYS AS "
                            "(COALESCE(internal_date, date)) VIRTUAL");
        !r)
      note("add messages.sort_time", r.error());
  }
  bool backfill = false;
  for (const CopyColumn& c : kLinkCopies) {
    auto has = has_column(*pool, "message_labels", c.column);
    if (!has) {
      note("column check message_labels", has.error());
      continue;
    }
    if (*has) continue;
    if (auto r = pool->exec(c.statement); !r) note(c.statement, r.error());
    // Set even when the ALTER failed; note() has then cleared `complete`, so no fill is tried on a
    // missing column.
    backfill = true;
  }
  // Copies are exact only while every copy trigger was in place for every
  // write. A start that added the columns but failed before its back-fill,
  // or a file that lost a trigger, is filled again once the triggers exist.
  // (Older files keep the flags rows' copies with one trigger,
  // trg_mf_copies_update, where newer ones have two.)
  if (auto have = pool->query_row(
          "SELECT COALESCE(SUM(name IN ('trg_ml_copies_check', 'trg_ml_copies_fill', 'trg_ml_copies_insert')) > 0 "
          "AND SUM(name = 'trg_ml_copies_update') > 0 AND SUM(name = 'trg_mf_copies_insert') > 0 "
          "AND SUM(name = 'trg_mf_copies_delete') > 0 AND SUM(name = 'trg_msg_copies_update') > 0 "
          "AND (SUM(name = 'trg_mf_copies_update') > 0 "
          "OR (SUM(name = 'trg_mf_copies_flags') > 0 AND SUM(name = 'trg_mf_copies_rekey') > 0)), 0) "
          "FROM sqlite_master WHERE type = 'trigger'");
      !have) {
    note("copy trigger check", have.error());
  } else if (have->int64(0) == 0) {
    // Zero means that a needed trigger is missing. With no triggers at all, SUM over no rows is
    // NULL and COALESCE makes it 0, so a new file comes here too. One of the three insert-side
    // names is enough.
    backfill = true;
  }
  for (const std::string& raw : splitSQLStatements(kSQLiteMailLayout)) {
    std::string_view st = text::trim(raw);
    if (st.empty()) continue;
    if (auto r = pool->exec(st); !r) note("statement", r.error());
  }
  // Link rows written before the copies existed: filled once, after the
  // triggers are in place.
  if (backfill && complete) {
    // Has no WHERE, so each link row is worked out again from its sources, and running it twice
    // gives the same result. A link without a flags row gets has_flags 0 and NULL for both flags.
    auto r = pool->exec(
        "UPDATE message_labels SET "
        "sort_time = (SELECT m.sort_time FROM messages m WHERE m.id = message_labels.message_id), "
        "has_flags = EXISTS (SELECT 1 FROM message_flags f WHERE f.message_id = message_labels.message_id "
        "AND f.email = message_labels.email), "
        "is_read = (SELECT f.is_read FROM message_flags f WHERE f.message_id = message_labels.message_id "
        "AND f.email = message_labels.email), "
        "is_archived = (SELECT f.is_archived FROM message_flags f WHERE f.message_id = message_labels.message_id "
        "AND f.email = message_labels.email)");
    if (!r) note("fill link-row copies", r.error());
    else log::printf("[db] sqlite mail layout: filled the copies of {} link rows", r->rows_affected);
  }
  // The counters are computed from the copies, so only over exact ones;
  // made and filled (in one transaction) when any of their parts is missing
  // or the copies were just filled again.
  if (complete) {
    auto have = pool->query_row(
        "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('message_label_counts', 'trg_ml_counts_insert', "
        "'trg_ml_counts_delete', 'trg_ml_counts_update')");
    if (!have) {
      note("label counters check", have.error());
    } else if (have->int64(0) != 4 || backfill) {
      auto filled = CreateLabelCounts(*pool);
      if (!filled) note("label counters", filled.error());
      else if (*filled > 0) log::printf("[db] sqlite mail layout: filled the label counters of {} link rows", *filled);
    }
  }
  // Reads `complete` last, so an error in the counters also keeps the layout off.
  setSQLiteMailLayout(complete);
}

// Checks each column and adds it if absent; an error is logged and the next entry is tried. The
// mail layout follows whether or not the additions worked.
void ensureSQLiteColumns() {
  auto pool = current();
  if (!pool) return;
  for (const TopUp& t : kTopUps) {
    auto r = pool->query_row("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {t.table, t.column});
    int64_t n = 0;
    if (r) {
      // A failed scan is folded into `r`, so the branch below logs both kinds of error.
      if (auto s = r->scan(n); !s) r = fail(s.error());
    }
    if (!r) {
      log::printf("[db] sqlite column check {}.{}: {}", t.table, t.column, r.error().message());
      continue;
    }
    // For a missing table the count is 0 as well; the ALTER then fails and is only logged.
    if (n >= 1) continue;
    if (auto e = pool->exec(t.statement); !e)
      log::printf("[db] sqlite column add {}.{} (non-fatal): {}", t.table, t.column, e.error().message());
    else
      log::printf("[db] sqlite column added: {}.{}", t.table, t.column);
  }
  ensureSQLiteMailLayout();
}

namespace {

// Tables of the schema text whose parent table is created at run time (by
// the area that owns it), not by the text: such a table is made once its
// parent exists, at the next start or by CreateRunTimeChildren.
struct RunTimeChild {
  std::string_view table;
  std::string_view parent;
};
constexpr RunTimeChild kRunTimeChildren[] = {{"file_shares", "user_files"}};

// Compares the exact text, upper case and single spaces included, so the schema must write such a
// table in this form. "CREATE TABLE IF NOT EXISTS file_shares (" gives the name "file_shares". The
// result points into a static array and stays valid.
const RunTimeChild* run_time_child(std::string_view statement) {
  constexpr std::string_view create = "CREATE TABLE IF NOT EXISTS ";
  if (!statement.starts_with(create)) return nullptr;
  std::string_view rest = statement.substr(create.size());
  std::string_view name = rest.substr(0, rest.find_first_of(" (\n"));
  for (const auto& c : kRunTimeChildren)
    if (c.table == name) return &c;
  return nullptr;
}

// A failed query counts as no table, so the child is left out for this run.
bool mysql_table_exists(Pool& pool, std::string_view table) {
  auto r = pool.query_row(
      "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?", {table});
  return r && r->int64(0) > 0;
}

}  // namespace

// Goes through the whole schema text again and runs only the tables that hang on `parent`. IF NOT
// EXISTS, which run_time_child requires, makes a repeated call do nothing.
void CreateRunTimeChildren(Pool& pool, std::string_view parent) {
  for (const std::string& raw : splitSQLStatements(kMySQLSchema)) {
    std::string_view st = text::trim(raw);
    const RunTimeChild* child = run_time_child(st);
    if (child == nullptr || child->parent != parent) continue;
    if (auto r = pool.exec(st); !r)
      log::printf("[db] create {} with {}: {}", child->table, child->parent, r.error().message());
  }
}

void ensureSchemaOn(Pool& pool) {
  for (const std::string& raw : splitSQLStatements(kMySQLSchema)) {
    std::string_view st = text::trim(raw);
    if (st.empty() || st.starts_with("--")) continue;
    // Without its parent the child's CREATE TABLE is not attempted at all, which keeps an expected
    // failure out of the log.
    if (const RunTimeChild* child = run_time_child(st); child && !mysql_table_exists(pool, child->parent)) continue;
    if (auto r = pool.exec(st); !r) log::printf("[db] schema statement (non-fatal): {}", r.error().message());
  }
  // Databases made by older texts still hold user-data times as TIMESTAMP.
  RunOneTimeMigrationOn(pool, /*sqlite=*/false, kUserTimesDatetimeMigration,
                        [&pool] { return ConvertUserTimesToDatetime(pool); });
  // Older texts made the chat bodies TEXT, which stops at 64 KiB.
  RunOneTimeMigrationOn(pool, /*sqlite=*/false, kChatBodiesMediumtextMigration,
                        [&pool] { return WidenChatBodies(pool); });
  log::line("[db] Schema migration complete");
}

Status ApplySchema(Pool& pool) {
  ensureSchemaOn(pool);
  // ensureSchemaOn returns nothing, so reading `users` is the proof that tables exist. An empty
  // table passes, because only an error counts, not the number of rows.
  if (auto r = pool.query("SELECT 1 FROM users LIMIT 1"); !r)
    return fail(r.error().wrap("schema could not be applied (check the user's CREATE privilege)"));
  return ok();
}

Status connectSQLite(const config::Config& cfg) {
  std::string path = cfg.SQLitePath.empty() ? "mailquill.db" : cfg.SQLitePath;
  auto pool = sqlitedb::Connect(path);
  if (!pool) {
    // SQLite's own texts ("unable to open database file") do not say which.
    Error e = pool.error();
    // The path is added only when the text lacks it: "unable to open database file" becomes
    // "unable to open database file: /data/x.db". The error kind is kept.
    if (e.message().find(path) == std::string::npos) e = Error(e.message() + ": " + path, e.kind());
    return fail(e.wrap("failed to connect to SQLite"));
  }
  // Must come before the ensure functions below: they take the pool from current() and would
  // return without doing anything.
  install(*pool);
  set_engine("sqlite");
  {
    // set_target does not lock; its caller holds the mutex that CurrentTarget takes.
    std::lock_guard lk(switch_mutex());
    set_target(PoolInfo{"sqlite", 0, path, ""});
  }
  ensureSQLiteSchema();
  ensureSQLiteColumns();
  normalizeTimeDefaults();
  SeedMarkdownGuideNote();
  log::printf("[db] Connected to SQLite at {}", path);
  return ok();
}

// Makes up to 15 pings with a 2-second wait after each failure, about 30 s when the pings fail at
// once. A stop request ends the loop with an error of its own, and the final error carries the
// reason of the last ping.
Status connectMySQL(const config::Config& cfg, Sleeper& sleeper, std::stop_token stop) {
  // The time really spent, waits and pings together, to the second.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed = [started] {
    return format_duration(
        std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started));
  };
  MySQLParams p;
  p.host = cfg.DBHost;  // "localhost" is dialled as 127.0.0.1 by the connector
  p.port = cfg.DBPort;
  p.name = cfg.DBName;
  p.user = cfg.DBUser;
  p.password = cfg.DBPass;
  auto pool = openMySQLPool(p);
  // Installed before the first ping, so current() already returns this pool while the server is
  // still unreachable, and keeps it after a failure.
  install(pool);
  {
    std::lock_guard lk(switch_mutex());
    set_target(PoolInfo{cfg.DBHost, cfg.DBPort, cfg.DBName, cfg.DBUser});
  }
  set_engine("");
  Error last;
  const std::string where = fmt::format("{}:{}", cfg.DBHost, cfg.DBPort);
  for (int attempt = 1; attempt <= 15; ++attempt) {
    // Asked before each ping, so a stop that came earlier does not start another connection
    // attempt.
    if (stop.stop_requested()) return fail(fmt::format("connecting to {} stopped after {}", where, elapsed()));
    auto st = pool->ping();
    if (st) {
      log::line("[db] Connected to MariaDB");
      ensureSchemaOn(*pool);
      SeedMarkdownGuideNote();
      return ok();
    }
    last = st.error();
    log::printf("[db] Connection attempt {} failed: {}", attempt, last.message());
    // False means that a stop was requested during the wait.
    if (!sleeper.sleep_for(std::chrono::seconds(2), stop)) {
      return fail(fmt::format("connecting to {} stopped after {}", where, elapsed()));
    }
  }
  return fail(last.wrap("failed to connect to DB at " + where + " after " + elapsed()));
}

Status Connect(const config::Config& cfg, Sleeper& sleeper, std::stop_token stop) {
  // Only this exact lower-case name selects SQLite; any other is taken as the name of a MariaDB
  // database. The SQLite path makes one attempt, without sleeper or stop token.
  if (cfg.DBName == "sqlite") return connectSQLite(cfg);
  return connectMySQL(cfg, sleeper, stop);
}

}  // namespace mq::db
