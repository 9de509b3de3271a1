// The SQLite connections behind a db::Pool: statements rewritten when
// prepared, time arguments normalised, time-like text of time columns read
// back as times.
#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "core/files.h"
#include "sqlitedb/sqlitedb.h"

namespace mq::sqlitedb {
namespace {

Error engine_error(sqlite3* db, int rc) {
  ErrorKind kind = ErrorKind::Other;
  int ext = sqlite3_extended_errcode(db);
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) kind = ErrorKind::Conflict;
  else if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) kind = ErrorKind::Unavailable;
  return Error(sqlite3_errmsg(db), kind);
}

// Prepared statements kept per connection by their original text, so that a
// statement run again skips both the rewrite and SQLite's own preparation.
// At most kMax idle statements, the least recently returned dropped first;
// schema statements are not kept. Statements hold the cache by shared_ptr:
// one finished after its connection closed is finalised (sqlite3_close_v2
// waits for it).
struct StatementCache {
  static constexpr size_t kMax = 64;
  std::mutex mu;
  bool closed = false;
  std::vector<std::pair<std::string, sqlite3_stmt*>> idle;  // oldest first

  sqlite3_stmt* take(std::string_view sql) {
    std::lock_guard lk(mu);
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i].first.size() == sql.size() && idle[i].first == sql) {
        sqlite3_stmt* st = idle[i].second;
        idle.erase(idle.begin() + std::ptrdiff_t(i));
        return st;
      }
    }
    return nullptr;
  }
  void give_back(std::string sql, sqlite3_stmt* st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    sqlite3_stmt* drop = nullptr;
    {
      std::lock_guard lk(mu);
      if (closed || schema_statement(sql)) {
        drop = st;
      } else {
        if (idle.size() >= kMax) {
          drop = idle.front().second;
          idle.erase(idle.begin());
        }
        idle.emplace_back(std::move(sql), st);
      }
    }
    if (drop) sqlite3_finalize(drop);
  }
  void close() {
    std::lock_guard lk(mu);
    closed = true;
    for (auto& e : idle) sqlite3_finalize(e.second);
    idle.clear();
  }
  static bool schema_statement(std::string_view sql) {
    size_t i = 0;
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    std::string head;
    for (; i < sql.size() && head.size() < 6 && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
      head += char(std::toupper(static_cast<unsigned char>(sql[i])));
    return head == "CREATE" || head.starts_with("ALTER") || head.starts_with("DROP") || head == "PRAGMA";
  }
};

class Statement : public db::driver::Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* st, std::shared_ptr<StatementCache> cache, std::string sql)
      : db_(db), st_(st), cache_(std::move(cache)), sql_(std::move(sql)) {}
  ~Statement() override { cache_->give_back(std::move(sql_), st_); }

  Result<db::ExecResult> exec(const db::Args& args) override {
    if (auto s = bind(args); !s) {
      finish();
      return fail(s.error());
    }
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error e = engine_error(db_, rc);
      finish();
      return fail(e);
    }
    db::ExecResult r{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
    finish();
    return r;
  }

  Status query(const db::Args& args, const db::RowFn& each) override {
    if (auto s = bind(args); !s) {
      finish();
      return s;
    }
    // Column names are read after the first step: a statement that SQLite
    // re-prepared after a schema change may have a different shape.
    std::shared_ptr<const std::vector<std::string>> cols;
    int n = 0;
    int rc;
    while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
      if (!cols) {
        n = sqlite3_column_count(st_);
        cols = column_names();
        time_columns();
      }
      std::vector<db::Value> vals;
      vals.reserve(size_t(n));
      for (int i = 0; i < n; ++i) vals.push_back(column(i));
      if (auto s = each(db::Row(cols, std::move(vals))); !s) {
        finish();
        return s;
      }
    }
    if (rc != SQLITE_DONE) {
      Error e = engine_error(db_, rc);
      finish();
      return fail(e);
    }
    finish();
    return ok();
  }

 private:
  // Ends a run: the statement is reset and lets go of the caller's arguments.
  void finish() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  std::shared_ptr<const std::vector<std::string>> column_names() {
    int n = sqlite3_column_count(st_);
    auto cols = std::make_shared<std::vector<std::string>>();
    cols->reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st_, i);
      cols->emplace_back(name ? name : "");
    }
    return cols;
  }

  // Which columns may hold times: those declared with a time type and
  // those without a declared type (expressions such as MAX(date)). Text in
  // any other column is the user's and stays as stored.
  void time_columns() {
    int n = sqlite3_column_count(st_);
    times_.assign(size_t(n), false);
    for (int i = 0; i < n; ++i) {
      const char* decl = sqlite3_column_decltype(st_, i);
      times_[size_t(i)] = isTimeColumn(decl ? std::optional<std::string_view>(decl) : std::nullopt);
    }
  }

  // Text and blob arguments are bound without a copy: `args` outlives every
  // step of the run, and finish() drops the bindings before the run returns.
  // (Times are converted into a temporary and copied.)
  Status bind(const db::Args& args) {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    int want = sqlite3_bind_parameter_count(st_);
    if (int(args.size()) != want)
      return fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()), ErrorKind::Invalid);
    for (int i = 0; i < want; ++i) {
      const db::Value& v = args[size_t(i)];
      int rc = SQLITE_OK;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) rc = sqlite3_bind_null(st_, i + 1);
            else if constexpr (std::is_same_v<T, int64_t>) rc = sqlite3_bind_int64(st_, i + 1, x);
            else if constexpr (std::is_same_v<T, double>) rc = sqlite3_bind_double(st_, i + 1, x);
            else if constexpr (std::is_same_v<T, std::string>)
              rc = sqlite3_bind_text64(st_, i + 1, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
            else if constexpr (std::is_same_v<T, db::Blob>)
              rc = sqlite3_bind_blob64(st_, i + 1, x.bytes.data(), x.bytes.size(), SQLITE_STATIC);
            else {
              // Times are stored as canonical UTC text to the second.
              std::string t = sqlite_text(x);
              rc = sqlite3_bind_text64(st_, i + 1, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
          },
          v.storage());
      if (rc != SQLITE_OK) return fail(engine_error(db_, rc));
    }
    return ok();
  }

  db::Value column(int i) {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_NULL: return db::Value();
      case SQLITE_INTEGER: return db::Value(int64_t(sqlite3_column_int64(st_, i)));
      case SQLITE_FLOAT: return db::Value(sqlite3_column_double(st_, i));
      case SQLITE_TEXT: {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
        std::string_view s(p ? p : "", size_t(sqlite3_column_bytes(st_, i)));
        if (times_[size_t(i)] && looksLikeTime(s)) {
          if (auto t = parseTimeArg(s)) return db::Value(*t);
        }
        return db::Value(s);
      }
      default: {
        auto p = static_cast<const char*>(sqlite3_column_blob(st_, i));
        return db::Value(db::Blob{std::string(p ? p : "", size_t(sqlite3_column_bytes(st_, i)))});
      }
    }
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;
  std::vector<bool> times_;  // per result column, see time_columns()
};

class Connection : public db::driver::Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}
  ~Connection() override {
    cache_->close();
    sqlite3_close_v2(db_);
  }

  Result<std::unique_ptr<db::driver::Statement>> prepare(std::string_view sql) override {
    if (sqlite3_stmt* cached = cache_->take(sql))
      return std::unique_ptr<db::driver::Statement>(new Statement(db_, cached, cache_, std::string(sql)));
    std::string text = rewrite(sql);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, text.data(), int(text.size()), 0, &st, &tail);
    if (rc != SQLITE_OK) return fail(engine_error(db_, rc));
    if (!st) return fail("sql: empty statement", ErrorKind::Invalid);
    return std::unique_ptr<db::driver::Statement>(new Statement(db_, st, cache_, std::string(sql)));
  }

  Status begin(bool write) override { return run(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  Status commit() override { return run("COMMIT"); }
  Status rollback() override {
    if (sqlite3_get_autocommit(db_)) return ok();
    return run("ROLLBACK");
  }
  Status ping() override { return ok(); }

 private:
  Status run(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      Error e(err ? err : sqlite3_errstr(rc), (rc & 0xff) == SQLITE_BUSY ? ErrorKind::Unavailable : ErrorKind::Other);
      sqlite3_free(err);
      return fail(e);
    }
    return ok();
  }

  sqlite3* db_;
  std::shared_ptr<StatementCache> cache_;
};

class Connector : public db::driver::Connector {
 public:
  explicit Connector(std::string path) : uri_("file:" + path) {}

  Result<std::unique_ptr<db::driver::Connection>> open() override {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return fail(msg, ErrorKind::Unavailable);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 10000);
    if (auto s = registerMySQLCompatFunctions(db); !s) {
      sqlite3_close_v2(db);
      return fail(s.error().wrap("sqlite-zq"));
    }
    // temp_store: statement journals (every statement that fires triggers
    // writes one) stay in memory instead of temporary files. mmap_size: reads
    // of a large mailbox go through the page map instead of read() calls.
    for (const char* pragma : {"PRAGMA busy_timeout = 10000", "PRAGMA journal_mode = WAL",
                               "PRAGMA foreign_keys = 1", "PRAGMA synchronous = NORMAL",
                               "PRAGMA temp_store = MEMORY", "PRAGMA mmap_size = 1073741824"}) {
      char* err = nullptr;
      if (sqlite3_exec(db, pragma, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db);
        sqlite3_free(err);
        sqlite3_close_v2(db);
        return fail(msg, ErrorKind::Unavailable);
      }
    }
    return std::unique_ptr<db::driver::Connection>(new Connection(db));
  }

 private:
  std::string uri_;
};

}  // namespace

Result<std::shared_ptr<db::Pool>> Connect(const std::string& path) {
  // SQLite's allocation statistics take a process-wide lock on every
  // allocation; nothing here reads them. Only possible before SQLite's first
  // use in the process (later the call fails and changes nothing).
  static std::once_flag no_memstatus;
  std::call_once(no_memstatus, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  bool memory = path == ":memory:" || path.find("mode=memory") != std::string::npos;
  // The database holds every user's stored mail password: a new file is the
  // owner's alone, and SQLite gives its journal files the same mode. A file
  // that cannot be created here is left to SQLite's open to report.
  if (!memory && !path.empty() && path.find('?') == std::string::npos) (void)files::create_private(path);
  db::Pool::Options opts;
  opts.max_open = memory ? 1 : 4;
  opts.max_idle = memory ? 1 : 4;
  auto pool = db::Pool::create(std::make_unique<Connector>(path), opts);
  if (auto s = pool->ping(); !s) {
    pool->close();
    return fail(s.error().wrap("ping sqlite"));
  }
  return pool;
}

}  // namespace mq::sqlitedb
