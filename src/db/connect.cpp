#include <array>

#include "config/config.h"
#include "core/log.h"
#include "core/text.h"
#include "db/migrations.h"
#include "db/mysql.h"
#include "db/schema.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::db {

std::vector<std::string> splitSQLStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    pos = last ? text.size() + 1 : nl + 1;
    std::string_view trimmed = text::trim(line);
    if (trimmed.starts_with("--")) continue;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\'' && !(i > 0 && line[i - 1] == '\\')) quoted = !quoted;
    }
    cur.append(line);
    cur.push_back('\n');
    if (trimmed.ends_with(";") && !quoted) {
      std::string_view st = text::trim(cur);
      if (!st.empty()) out.emplace_back(st);
      cur.clear();
    }
  }
  std::string_view rest = text::trim(cur);
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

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

struct TopUp {
  const char* table;
  const char* column;
  const char* statement;
};

constexpr std::array<TopUp, 12> kTopUps = {{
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
}};

}  // namespace

void ensureSQLiteColumns() {
  auto pool = current();
  if (!pool) return;
  for (const TopUp& t : kTopUps) {
    auto r = pool->query_row("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {t.table, t.column});
    int64_t n = 0;
    if (r) {
      if (auto s = r->scan(n); !s) r = fail(s.error());
    }
    if (!r) {
      log::printf("[db] sqlite column check {}.{}: {}", t.table, t.column, r.error().message());
      continue;
    }
    if (n >= 1) continue;
    if (auto e = pool->exec(t.statement); !e)
      log::printf("[db] sqlite column add {}.{} (non-fatal): {}", t.table, t.column, e.error().message());
    else
      log::printf("[db] sqlite column added: {}.{}", t.table, t.column);
  }
}

void ensureSchemaOn(Pool& pool) {
  for (const std::string& raw : splitSQLStatements(kMySQLSchema)) {
    std::string_view st = text::trim(raw);
    if (st.empty() || st.starts_with("--")) continue;
    if (auto r = pool.exec(st); !r) log::printf("[db] schema statement (non-fatal): {}", r.error().message());
  }
  // Databases made by older texts still hold user-data times as TIMESTAMP.
  RunOneTimeMigrationOn(pool, /*sqlite=*/false, kUserTimesDatetimeMigration,
                        [&pool] { return ConvertUserTimesToDatetime(pool); });
  log::line("[db] Schema migration complete");
}

Status ApplySchema(Pool& pool) {
  ensureSchemaOn(pool);
  if (auto r = pool.query("SELECT 1 FROM users LIMIT 1"); !r)
    return fail(r.error().wrap("schema could not be applied (check the user's CREATE privilege)"));
  return ok();
}

Status connectSQLite(const config::Config& cfg) {
  std::string path = cfg.SQLitePath.empty() ? "mailquill.db" : cfg.SQLitePath;
  auto pool = sqlitedb::Connect(path);
  if (!pool) return fail(pool.error().wrap("failed to connect to SQLite"));
  install(*pool);
  set_engine("sqlite");
  {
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

Status connectMySQL(const config::Config& cfg, Sleeper& sleeper) {
  MySQLParams p;
  p.host = cfg.DBHost;  // "localhost" is dialled as 127.0.0.1 by the connector
  p.port = cfg.DBPort;
  p.name = cfg.DBName;
  p.user = cfg.DBUser;
  p.password = cfg.DBPass;
  auto pool = openMySQLPool(p);
  install(pool);
  {
    std::lock_guard lk(switch_mutex());
    set_target(PoolInfo{cfg.DBHost, cfg.DBPort, cfg.DBName, cfg.DBUser});
  }
  set_engine("");
  Error last;
  for (int attempt = 1; attempt <= 15; ++attempt) {
    auto st = pool->ping();
    if (st) {
      log::line("[db] Connected to MariaDB");
      ensureSchemaOn(*pool);
      SeedMarkdownGuideNote();
      return ok();
    }
    last = st.error();
    log::printf("[db] Connection attempt {} failed: {}", attempt, last.message());
    sleeper.sleep_for(std::chrono::seconds(2), std::stop_token{});
  }
  return fail(last.wrap("failed to connect to DB after 30s"));
}

Status Connect(const config::Config& cfg, Sleeper& sleeper) {
  if (cfg.DBName == "sqlite") return connectSQLite(cfg);
  return connectMySQL(cfg, sleeper);
}

}  // namespace mq::db
