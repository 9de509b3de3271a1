/*
 * Decides who besides the owner may read or edit a user file, and keeps each such grant as one row
 * per file and account. Each query function first goes through EnsureFileSharesTable and then
 * works on the process-wide pool. Ownership is no share row: file_owner reads it from user_files,
 * and same_account compares it without letter case. SetFileShares replaces a file's whole set at
 * once, while the access check and the listing read the rows back. The only state held in memory
 * is which pool already has the table.
 */
#include "files/shares.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/text.h"
#include "db/db.h"
#include "notes/folders.h"
#include "notes/user_files_table.h"

namespace mq::files {
namespace {

// The unique pair leaves FileShareAccess at most one row to find, so a file and an account have a
// single edit flag. The cascade relies on foreign key enforcement being on for the SQLite
// connection.
const char* const kSharesSQLite = R"(CREATE TABLE IF NOT EXISTS file_shares (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    shared_with TEXT NOT NULL,
    can_edit INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    UNIQUE (file_id, shared_with),
    FOREIGN KEY (file_id) REFERENCES user_files(id) ON DELETE CASCADE
))";

// shared_with has a bounded length here because MySQL cannot put a plain TEXT column in a unique
// key. That key starts with file_id, so look-ups by account alone need the second index.
const char* const kSharesMySQL = R"(CREATE TABLE IF NOT EXISTS file_shares (
    id BIGINT AUTO_INCREMENT PRIMARY KEY,
    file_id BIGINT NOT NULL,
    shared_with VARCHAR(255) NOT NULL,
    can_edit BOOLEAN DEFAULT FALSE,
    created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP,
    UNIQUE KEY idx_fshare_file_target (file_id, shared_with),
    INDEX idx_fshare_target (shared_with),
    FOREIGN KEY (file_id) REFERENCES user_files(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci)";

// Remembers the pool whose table was created. The weak pointer does not keep a closed pool alive,
// and a new pool at a reused address cannot be mistaken for the old one.
struct SharesDone {
  std::mutex mu;
  std::weak_ptr<db::Pool> pool;
};
SharesDone& shares_done() {
  static SharesDone d;
  return d;
}

// Most ids put into one IN list. The statements bind at most two more values beside them (the
// email, once or twice), so the database must accept 30002 parameters.
constexpr size_t kMaxIds = 30000;

// marks(3) gives "?, ?, ?". Only the marks enter the SQL text; the ids themselves are bound.
std::string marks(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// The file's owner; "file not found" (NotFound) when there is no such file.
Result<std::string> file_owner(db::Executor& ex, int64_t file_id) {
  // Taking any executor lets SetFileShares read the owner inside its transaction, while the others
  // read straight from the pool.
  auto r = ex.query_row("SELECT email FROM user_files WHERE id = ?", {file_id});
  if (!r) {
    if (db::is_no_rows(r.error())) return fail(kFileNotFound, ErrorKind::NotFound);
    return fail(r.error());
  }
  return r->text(0);
}

bool same_account(std::string_view a, std::string_view b) { return text::to_lower(a) == text::to_lower(b); }

}  // namespace

void to_json(json::Value& j, const FileShare& s) {
  j = json::Value::object();
  j["file_id"] = s.FileID;
  j["shared_with"] = s.SharedWith;
  j["can_edit"] = s.CanEdit;
  j["created_at"] = rfc3339(s.CreatedAt);
}

Status EnsureFileSharesTable() {
  if (auto s = notes::EnsureUserFilesTable(); !s) return s;
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto& d = shares_done();
  std::lock_guard lk(d.mu);
  // An expired weak pointer yields null, which never equals an open pool. The lock covers both the
  // test and the CREATE, so threads arriving together wait for the first.
  if (d.pool.lock() == *pool) return ok();
  if (auto r = (*pool)->exec(db::is_sqlite() ? kSharesSQLite : kSharesMySQL); !r) return fail(r.error());
  // Recorded only after success, so a failed CREATE is tried again on the next call.
  d.pool = *pool;
  return ok();
}

int FileShareAccess(std::string_view email, int64_t file_id) {
  if (!EnsureFileSharesTable()) return 0;
  auto pool = db::current();
  if (!pool) return 0;
  auto owner = file_owner(*pool, file_id);
  if (!owner) return 0;
  if (same_account(*owner, email)) return 2;
  // Having no share row also comes back as an error from query_row, so "not shared" and a database
  // failure both end in 0, and trouble denies access.
  auto r = pool->query_row("SELECT can_edit FROM file_shares WHERE file_id = ? AND shared_with = ?", {file_id, email});
  if (!r) return 0;
  return r->boolean(0) ? 2 : 1;
}

bool DocHasShares(int64_t file_id) {
  if (!EnsureFileSharesTable()) return false;
  auto pool = db::current();
  if (!pool) return false;
  auto r = pool->query_row("SELECT COUNT(*) FROM file_shares WHERE file_id = ?", {file_id});
  return r && r->int64(0) > 0;
}

Result<std::vector<FileShare>> GetFileShares(std::string_view email, int64_t file_id) {
  if (auto s = EnsureFileSharesTable(); !s) return fail(s.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  auto owner = file_owner(**pool, file_id);
  if (!owner) return fail(owner.error());
  if (!same_account(*owner, email)) return fail("not authorized");
  auto rows = (*pool)->query(
      "SELECT file_id, shared_with, can_edit, created_at FROM file_shares WHERE file_id = ? ORDER BY shared_with",
      {file_id});
  if (!rows) return fail(rows.error());
  std::vector<FileShare> out;
  // A created_at that cannot be read becomes the zero time instead of losing the share.
  for (const auto& r : *rows) out.push_back({r.int64(0), r.text(1), r.boolean(2), r.time(3).value_or(Time{})});
  return out;
}

Status SetFileShares(std::string_view email, int64_t file_id, const std::vector<FileShare>& shares) {
  // Before the transaction: MariaDB cannot create a table inside one, and a
  // new database has no file_shares until user_files exists.
  if (auto s = EnsureFileSharesTable(); !s) return s;
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());
  return db::with_tx(**pool, [&](db::Tx& tx) -> Status {
    auto owner = file_owner(tx, file_id);
    if (!owner) return fail(owner.error());
    if (!same_account(*owner, email)) return fail("not authorized");
    // The old rows go first, since the unique key would refuse a target that is in both sets. An
    // empty list therefore removes all shares.
    if (auto r = tx.exec("DELETE FROM file_shares WHERE file_id = ?", {file_id}); !r) return fail(r.error());
    std::unordered_set<std::string> added;
    for (const auto& s : shares) {
      std::string target = text::to_lower(text::trim(s.SharedWith));
      // With " Ann" (read-only) followed by "ann" (edit), both become "ann"; the second is skipped
      // and the share stays read-only.
      if (target.empty() || added.contains(target)) continue;
      if (target == "*") return fail("wildcard sharing is not available for files", ErrorKind::Invalid);
      if (same_account(target, *owner)) continue;
      auto user = tx.query_row("SELECT COUNT(*) FROM users WHERE email = ?", {target});
      if (!user) return fail(user.error());
      // One unknown account fails the whole call, including targets already inserted by this loop.
      if (user->int64(0) == 0) return fail("unknown user: " + target, ErrorKind::Invalid);
      if (auto r = tx.exec("INSERT INTO file_shares (file_id, shared_with, can_edit) VALUES (?, ?, ?)",
                           {file_id, target, s.CanEdit});
          !r)
        return fail(r.error());
      // Moved only here, because the INSERT above still reads target.
      added.insert(std::move(target));
    }
    return ok();
  });
}

Result<std::vector<UserFile>> ListUserFilesWithShares(std::string_view email, int64_t folder_id) {
  if (auto s = EnsureFileSharesTable(); !s) return fail(s.error());
  auto pool = db::open_pool();
  if (!pool) return fail(pool.error());

  const std::string own = db::is_sqlite() ? "uf.email = ? COLLATE NOCASE" : "uf.email = ?";
  // EXISTS rather than a join keeps a file to one result row.
  const std::string shared = "EXISTS (SELECT 1 FROM file_shares s WHERE s.file_id = uf.id AND s.shared_with = ?)";
  std::string where;
  db::Args args;
  if (folder_id <= 0) {
    where = "((" + own + " AND (uf.folder_id IS NULL OR uf.folder_id = 0)) OR " + shared + ")";
    args = {email, email};
  } else {
    auto below = notes::folderDescendants(**pool, email, folder_id);
    if (!below) return fail(below.error());
    std::vector<int64_t> ids(below->begin(), below->end());
    if (ids.size() > kMaxIds) ids.resize(kMaxIds);
    where = "((" + own + " AND uf.folder_id IN (" + marks(ids.size()) + ")) OR " + shared + ")";
    // Values must be bound in the order of the marks: owner, folder ids, share target.
    args.push_back(email);
    for (int64_t id : ids) args.push_back(id);
    args.push_back(email);
  }
  auto rows = (*pool)->query(
      "SELECT uf.id, uf.email, uf.name, uf.ext, uf.kind, uf.size, uf.content_type, uf.folder_id, uf.created_at, "
      "uf.updated_at, (SELECT COUNT(*) FROM file_shares c WHERE c.file_id = uf.id) "
      "FROM user_files uf WHERE " +
          where + " ORDER BY uf.updated_at DESC, uf.id DESC",
      args);
  if (!rows) return fail(rows.error());

  std::vector<UserFile> out;
  std::vector<int64_t> foreign;
  // Column numbers follow the SELECT list: 0 is uf.id and 10 is the share count.
  for (const auto& r : *rows) {
    UserFile f;
    f.ID = r.int64(0);
    f.Email = r.text(1);
    f.Name = r.text(2);
    f.Ext = r.text(3);
    f.Kind = r.text(4);
    f.Size = r.int64(5);
    f.ContentType = r.text(6);
    f.FolderID = r.int64(7);
    f.CreatedAt = r.time(8).value_or(Time{});
    f.UpdatedAt = r.time(9).value_or(Time{});
    f.Shared = r.int64(10) > 0;
    f.IsOwner = same_account(f.Email, email);
    f.CanEdit = f.IsOwner;
    if (!f.IsOwner) foreign.push_back(f.ID);
    out.push_back(std::move(f));
  }
  // Edit rights of the files shared with the account, in one query per slice;
  // a failed look-up leaves them false.
  std::map<int64_t, bool> edit;
  // With 70000 foreign files the slices hold 30000, 30000 and 10000 ids.
  for (size_t at = 0; at < foreign.size(); at += kMaxIds) {
    size_t n = std::min(kMaxIds, foreign.size() - at);
    db::Args a{email};
    for (size_t i = 0; i < n; ++i) a.push_back(foreign[at + i]);
    auto er = (*pool)->query(
        "SELECT file_id, can_edit FROM file_shares WHERE shared_with = ? AND file_id IN (" + marks(n) + ")", a);
    if (!er) continue;
    for (const auto& r : *er) edit[r.int64(0)] = r.boolean(1);
  }
  for (auto& f : out)
    if (!f.IsOwner) f.CanEdit = edit.contains(f.ID) && edit[f.ID];
  return out;
}

}  // namespace mq::files
