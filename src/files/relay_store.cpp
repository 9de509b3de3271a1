/*
 * Keeps the numbered log of sheet commands in the table sheet_ops, on SQLite or MySQL. Appending
 * and reading both first make sure the table exists, which is done once per connection pool. An
 * append reads the sheet's highest number, inserts its ops with the numbers after it and passes
 * the stored ops to the caller's callback, all under one mutex. Readers take no such lock and
 * fetch the ops above a given number in order.
 */
#include "files/relay_store.h"

#include <memory>

#include "db/db.h"

namespace mq::files {

namespace relay_store_detail {

// The unique pair makes an insert fail when another process has taken the same number, since the
// default append mutex covers this process alone.
const char* const kSheetOpsSQLite = R"(CREATE TABLE IF NOT EXISTS sheet_ops (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    seq INTEGER NOT NULL,
    author TEXT NOT NULL,
    command TEXT NOT NULL,
    params TEXT NOT NULL,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (file_id, seq)
))";
const char* const kSheetOpsIndexSQLite = "CREATE INDEX IF NOT EXISTS idx_sheet_ops_file ON sheet_ops(file_id, seq)";

// params is MEDIUMTEXT because TEXT ends at 65535 bytes, one short of the 65536 that the relay
// accepts.
const char* const kSheetOpsMySQL = R"(CREATE TABLE IF NOT EXISTS sheet_ops (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    file_id BIGINT NOT NULL,
    seq BIGINT NOT NULL,
    author VARCHAR(255) NOT NULL,
    command VARCHAR(128) NOT NULL,
    params MEDIUMTEXT NOT NULL,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_sheet_ops_file_seq (file_id, seq),
    INDEX idx_sheet_ops_file (file_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)";

// The pool whose table is known to be ready. It is held weakly, so the record does not keep an old
// pool alive.
struct SheetOpsDone {
  std::mutex mu;
  std::weak_ptr<db::Pool> pool;
};
SheetOpsDone& sheet_ops_done() {
  static SheetOpsDone d;
  return d;
}

std::mutex& process_append_lock() {
  static std::mutex mu;
  return mu;
}

// Overrides set by the two ForTest functions; AppendSheetOps copies them under mu and calls the
// copies after releasing it.
struct Seams {
  std::mutex mu;
  std::function<std::mutex&()> lock;
  std::function<void(int64_t, int64_t)> hook;
};
Seams& seams() {
  static Seams s;
  return s;
}

// A params column still of type TEXT (an older schema text) is widened.
Status widen_params(db::Pool& pool) {
  auto r = pool.query_row(
      "SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
      "AND TABLE_NAME = 'sheet_ops' AND COLUMN_NAME = 'params'");
  // No row means the column was not found, so there is nothing to widen.
  if (!r) return db::is_no_rows(r.error()) ? ok() : Status(fail(r.error()));
  if (r->text(0) != "text") return ok();
  if (auto a = pool.exec("ALTER TABLE sheet_ops MODIFY params MEDIUMTEXT NOT NULL"); !a) return fail(a.error());
  return ok();
}

}  // namespace relay_store_detail

void to_json(json::Value& j, const SheetOp& op) {
  j = json::Value::object();
  j["seq"] = op.Seq;
  j["author"] = op.Author;
  j["id"] = op.Command;
  j["params"] = op.Params;
}

Status EnsureSheetOpsTable() {
  namespace d = relay_store_detail;
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto& done = d::sheet_ops_done();
  // Held across the table creation, so that threads arriving together wait and then find it done.
  std::lock_guard lk(done.mu);
  if (done.pool.lock() == *pool) return ok();
  if (db::is_sqlite()) {
    if (auto r = (*pool)->exec(d::kSheetOpsSQLite); !r) return fail(r.error());
    if (auto r = (*pool)->exec(d::kSheetOpsIndexSQLite); !r) return fail(r.error());
  } else {
    if (auto r = (*pool)->exec(d::kSheetOpsMySQL); !r) return fail(r.error());
    if (auto s = d::widen_params(**pool); !s) return s;
  }
  // Recorded only after every statement succeeded, so a failure is tried again on the next call.
  done.pool = *pool;
  return ok();
}

SheetAppend AppendSheetOps(int64_t file_id, std::string_view author, const std::vector<SheetOp>& ops,
                           const std::function<void(const std::vector<SheetOp>&)>& stamped) {
  namespace d = relay_store_detail;
  SheetAppend out;
  if (auto s = EnsureSheetOpsTable(); !s) {
    out.Err = s;
    return out;
  }
  if (ops.empty()) return out;

  std::function<std::mutex&()> lock_of;
  std::function<void(int64_t, int64_t)> hook;
  {
    auto& s = d::seams();
    std::lock_guard lk(s.mu);
    lock_of = s.lock;
    hook = s.hook;
  }
  std::mutex& mu = lock_of ? lock_of() : d::process_append_lock();
  // Held from reading the highest number until stamped returns; otherwise two appends could pick
  // the same number or publish out of order. stamped must not append itself, since the mutex is
  // not recursive.
  std::lock_guard lk(mu);

  // Each exit from here on goes through finish, so ops inserted before a failure still reach
  // stamped. It moves the result away and can be called only once.
  auto finish = [&](Status err) {
    out.Err = std::move(err);
    if (stamped && !out.Ops.empty()) stamped(out.Ops);
    return std::move(out);
  };
  auto pool = db::open_pool();
  if (!pool) return finish(fail(pool.error()));
  auto conn = (*pool)->acquire();
  if (!conn) return finish(fail(conn.error()));
  // COALESCE turns the NULL of an empty log into 0, so a sheet's numbering starts at 1.
  auto last = conn->query_row("SELECT COALESCE(MAX(seq), 0) FROM sheet_ops WHERE file_id = ?", {file_id});
  if (!last) return finish(fail(last.error()));
  int64_t seq = last->int64(0);
  // Runs between the read and the first insert, which lets a test act in that gap.
  if (hook) hook(file_id, seq);

  auto ins = conn->prepare("INSERT INTO sheet_ops (file_id, seq, author, command, params) VALUES (?, ?, ?, ?, ?)");
  if (!ins) return finish(fail(ins.error()));
  const std::string who = db::FitVarchar(std::string(author), kSheetOpsAuthor);
  out.Ops.reserve(ops.size());
  for (const auto& op : ops) {
    if (op.Command.empty()) continue;
    SheetOp s{seq + 1, who, db::FitVarchar(op.Command, kSheetOpsCommand), op.Params};
    if (auto r = ins->exec({file_id, s.Seq, s.Author, s.Command, s.Params}); !r) return finish(fail(r.error()));
    // Advances only after a successful insert, so skipped commands leave no gap: after 41, the
    // commands A, an empty one and B give 42 to A and 43 to B.
    ++seq;
    out.Ops.push_back(std::move(s));
  }
  return finish(ok());
}

Result<std::vector<SheetOp>> SheetOpsSince(int64_t file_id, int64_t after, int limit) {
  if (auto s = EnsureSheetOpsTable(); !s) return fail(s.error());
  // A limit out of range becomes 200, not the nearest bound: 5000 reads at most 200 ops.
  if (limit < 1 || limit > 1000) limit = 200;
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  std::vector<SheetOp> out;
  // Reads strictly above after, so a caller passes the last number it received to get the next
  // page.
  auto st = (*pool)->each(
      "SELECT seq, author, command, params FROM sheet_ops WHERE file_id = ? AND seq > ? ORDER BY seq LIMIT ?",
      {file_id, after, int64_t(limit)}, [&](const db::Row& r) {
        out.push_back({r.int64(0), r.text(1), r.text(2), r.text(3)});
        return ok();
      });
  if (!st) return fail(st.error());
  return out;
}

Result<int64_t> SheetLastSeq(int64_t file_id) {
  if (auto s = EnsureSheetOpsTable(); !s) return fail(s.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto r = (*pool)->query_row("SELECT COALESCE(MAX(seq), 0) FROM sheet_ops WHERE file_id = ?", {file_id});
  if (!r) return fail(r.error());
  return r->int64(0);
}

// An empty function brings back the process-wide mutex. The mutex returned must live until the
// append has finished.
void setSheetAppendLockForTest(std::function<std::mutex&()> lock) {
  auto& s = relay_store_detail::seams();
  std::lock_guard lk(s.mu);
  s.lock = std::move(lock);
}

// The hook gets the file id and the highest number before the append. It runs with the append lock
// held, so it must not append through the same lock.
void setSheetAppendHookForTest(std::function<void(int64_t, int64_t)> hook) {
  auto& s = relay_store_detail::seams();
  std::lock_guard lk(s.mu);
  s.hook = std::move(hook);
}

}  // namespace mq::files
