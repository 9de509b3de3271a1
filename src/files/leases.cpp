/*
 * Keeps one row per document in doc_leases, naming the holder and the time of the last renewal.
 * Reading or acquiring a lease first ensures the table, then deletes expired rows, so a row found
 * afterwards counts as live and needs no further age test. Acquisition then decides inside a
 * transaction whether to insert, renew or refuse, and a refusal carries the holder's name in the
 * error text for leaseHeldBy to recover. Each statement has an SQLite and a MySQL form. The only
 * state in the process is the note of which pool already has the table.
 */
#include "files/leases.h"

#include <mutex>

#include "core/text.h"
#include "db/db.h"

namespace mq::files {
namespace {

// Must stay identical to the text built by ErrLeaseHeld::message, since leaseHeldBy cuts the
// holder out by this prefix.
constexpr const char* kHeldPrefix = "lease held by ";
// An SQL expression spliced into statements, not a value to bind. It must keep the format of the
// table defaults and of the sweep's cutoff, because SQLite compares these times as text.
constexpr const char* kNowMs = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";

const char* const kLeasesSQLite = R"(CREATE TABLE IF NOT EXISTS doc_leases (
    file_id INTEGER PRIMARY KEY,
    holder TEXT NOT NULL,
    acquired_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),
    renewed_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now'))
))";

const char* const kLeasesMySQL = R"(CREATE TABLE IF NOT EXISTS doc_leases (
    file_id BIGINT PRIMARY KEY,
    holder VARCHAR(255) NOT NULL,
    acquired_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    renewed_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)";

// Remembers the pool whose table has been created. The weak pointer does not keep a closed pool
// alive, and a different pool makes the creation run again.
struct LeasesDone {
  std::mutex mu;
  std::weak_ptr<db::Pool> pool;
};
LeasesDone& leases_done() {
  static LeasesDone d;
  return d;
}

// Recognised by the engine's message text, with case significant.
bool is_deadlock(const Error& e) { return e.message().find("Deadlock") != std::string::npos; }

Status acquire_once(db::Pool& pool, int64_t file_id, std::string_view holder) {
  const bool sqlite = db::is_sqlite();
  return db::with_tx(pool, [&](db::Tx& tx) -> Status {
    // The read locks the row until the transaction ends, so the holder cannot change between the
    // comparison and the renewal below.
    auto cur = tx.query("SELECT holder FROM doc_leases WHERE file_id = ? FOR UPDATE", {file_id});
    if (!cur) return fail(cur.error());
    if (cur->empty()) {
      // A row may have appeared since the read: the insert then takes it over.
      auto r = sqlite ? tx.exec(std::string("INSERT INTO doc_leases (file_id, holder, acquired_at, renewed_at) "
                                            "VALUES (?, ?, ") +
                                    kNowMs + ", " + kNowMs +
                                    ") ON CONFLICT(file_id) DO UPDATE SET holder = excluded.holder, renewed_at = " +
                                    kNowMs,
                                {file_id, holder})
                      : tx.exec("INSERT INTO doc_leases (file_id, holder) VALUES (?, ?) "
                                "ON DUPLICATE KEY UPDATE holder = VALUES(holder), renewed_at = CURRENT_TIMESTAMP",
                                {file_id, holder});
      // If the upsert fails, a plain replace is tried, which also resets acquired_at. When both
      // fail, the first error is the one returned, so is_deadlock in the caller judges that one.
      if (r) return ok();
      auto second = sqlite ? tx.exec(std::string("INSERT OR REPLACE INTO doc_leases (file_id, holder, acquired_at, "
                                                 "renewed_at) VALUES (?, ?, ") +
                                         kNowMs + ", " + kNowMs + ")",
                                     {file_id, holder})
                           : tx.exec("REPLACE INTO doc_leases (file_id, holder) VALUES (?, ?)", {file_id, holder});
      if (second) return ok();
      return fail(r.error());
    }
    std::string current = cur->rows[0].text(0);
    // Case is ignored here, so "Ann@x" renews a lease held as "ann@x". The renewal touches only
    // renewed_at, which leaves the stored spelling as first written.
    if (text::to_lower(current) != text::to_lower(holder)) return fail(ErrLeaseHeld{current}.error());
    auto r = tx.exec(std::string("UPDATE doc_leases SET renewed_at = ") + (sqlite ? kNowMs : "CURRENT_TIMESTAMP") +
                         " WHERE file_id = ?",
                     {file_id});
    if (!r) return fail(r.error());
    return ok();
  });
}

}  // namespace

std::optional<std::string> leaseHeldBy(const Error& e) {
  // Both the kind and the prefix must match, so other conflicts are not taken for a held lease.
  // "lease held by ann@x" yields "ann@x".
  if (e.kind() != ErrorKind::Conflict) return std::nullopt;
  const std::string& m = e.message();
  if (!m.starts_with(kHeldPrefix)) return std::nullopt;
  return m.substr(std::string_view(kHeldPrefix).size());
}

Status EnsureFileLeaseTable() {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto& d = leases_done();
  // Held through the CREATE as well, so concurrent first callers wait for the table instead of
  // going on without it.
  std::lock_guard lk(d.mu);
  if (d.pool.lock() == *pool) return ok();
  if (auto r = (*pool)->exec(db::is_sqlite() ? kLeasesSQLite : kLeasesMySQL); !r) return fail(r.error());
  // Recorded only after success; a failed creation is tried again on the next call.
  d.pool = *pool;
  return ok();
}

Status sweepExpiredLeases() {
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // The cutoff is strict and on the engine's clock. In SQLite at 12:01:00.500 a lease renewed at
  // 12:00:00.400 goes and one renewed at 12:00:00.500 stays; fixed-width UTC text sorts in time
  // order. The MySQL form works on Unix seconds. The 60 in both statements must follow
  // kLeaseLifetime.
  auto r = db::is_sqlite()
               ? (*pool)->exec("DELETE FROM doc_leases WHERE renewed_at < strftime('%Y-%m-%dT%H:%M:%fZ','now','-60 seconds')")
               : (*pool)->exec("DELETE FROM doc_leases WHERE UNIX_TIMESTAMP(renewed_at) < UNIX_TIMESTAMP() - 60");
  if (!r) return fail(r.error());
  return ok();
}

Result<std::optional<FileLeaseState>> GetFileLease(int64_t file_id) {
  if (auto s = EnsureFileLeaseTable(); !s) return fail(s.error());
  // Without this sweep the query below could return a lease that has already run out.
  if (auto s = sweepExpiredLeases(); !s) return fail(s.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // Times as Unix milliseconds from the engine, and the elapsed time since
  // the renewal by the engine's own clock.
  const char* sql =
      db::is_sqlite()
          ? "SELECT holder, CAST(ROUND((julianday(acquired_at) - 2440587.5) * 86400000) AS INTEGER), "
            "CAST(ROUND((julianday(renewed_at) - 2440587.5) * 86400000) AS INTEGER), "
            "CAST(ROUND((julianday('now') - julianday(renewed_at)) * 86400000) AS INTEGER) "
            "FROM doc_leases WHERE file_id = ?"
          : "SELECT holder, UNIX_TIMESTAMP(acquired_at) * 1000, UNIX_TIMESTAMP(renewed_at) * 1000, "
            "ROUND((UNIX_TIMESTAMP(NOW(3)) - UNIX_TIMESTAMP(renewed_at)) * 1000) "
            "FROM doc_leases WHERE file_id = ?";
  auto rows = (*pool)->query(sql, {file_id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<FileLeaseState>{};
  const auto& r = rows->rows[0];
  auto from_ms = [](int64_t ms) { return Time{SysMicros(std::chrono::milliseconds(ms)), 0}; };
  FileLeaseState st;
  st.Holder = r.text(0);
  st.Acquired = from_ms(r.int64(1));
  st.Renewed = from_ms(r.int64(2));
  // Column 3 is the age of the last renewal in milliseconds: an age of 12500 leaves 60000 - 12500
  // = 47500.
  st.ExpiresIn = std::chrono::duration_cast<std::chrono::milliseconds>(kLeaseLifetime) -
                 std::chrono::milliseconds(r.int64(3));
  return std::optional<FileLeaseState>{std::move(st)};
}

Status AcquireFileLease(int64_t file_id, std::string_view holder) {
  if (auto s = EnsureFileLeaseTable(); !s) return s;
  // An expired row of another account has to go first, otherwise acquire_once would still refuse
  // on it.
  if (auto s = sweepExpiredLeases(); !s) return s;
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // Two first acquisitions of a row-less document can dead-lock on
  // MariaDB's gap locks; the loser tries once more and then sees the row.
  auto s = acquire_once(**pool, file_id, holder);
  // Only a deadlock is retried, and only once; a held lease or a second deadlock goes back to the
  // caller.
  if (!s && is_deadlock(s.error())) s = acquire_once(**pool, file_id, holder);
  return s;
}

Status ReleaseFileLease(int64_t file_id, std::string_view holder) {
  if (auto s = EnsureFileLeaseTable(); !s) return s;
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  // Forces an exact comparison; the MySQL table's collation would otherwise ignore case. The
  // number of deleted rows is not looked at, so releasing a lease that is absent or held by
  // another account succeeds without effect.
  const char* sql = db::is_sqlite() ? "DELETE FROM doc_leases WHERE file_id = ? AND holder = ? COLLATE BINARY"
                                    : "DELETE FROM doc_leases WHERE file_id = ? AND BINARY holder = ?";
  if (auto r = (*pool)->exec(sql, {file_id, holder}); !r) return fail(r.error());
  return ok();
}

}  // namespace mq::files
