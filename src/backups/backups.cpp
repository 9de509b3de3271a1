#include "backups/backups.h"

#include "core/crypto.h"
#include "db/db.h"

namespace mq::backups {

namespace {

constexpr const char* kBackupColumns =
    "id, email, type, status, message_count, file_path, file_size, sha256, from_date, to_date, error, "
    "created_at, completed_at";

Status scanBackup(const db::Row& row, Backup& b) {
  std::optional<std::string> path, sha, error;
  std::optional<int64_t> count, size;
  std::optional<Time> created;
  if (auto s = row.scan(b.ID, b.Email, b.Type, b.Status, count, path, size, sha, b.FromDate, b.ToDate, error,
                        created, b.CompletedAt);
      !s)
    return s;
  b.MessageCount = count.value_or(0);
  b.FilePath = path.value_or("");
  b.FileSize = size.value_or(0);
  b.SHA256 = sha.value_or("");
  b.Error = error.value_or("");
  b.CreatedAt = created.value_or(Time{});
  return ok();
}

Result<std::vector<Backup>> readBackups(std::string_view sql, const db::Args& args) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(sql, args);
  if (!rows) return fail(rows.error());
  std::vector<Backup> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    Backup b;
    if (auto s = scanBackup(row, b); !s) return fail(s.error());
    out.push_back(std::move(b));
  }
  return out;
}

Status exec(std::string_view sql, const db::Args& args) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  if (auto r = (*p)->exec(sql, args); !r) return fail(r.error());
  return ok();
}

// A token as CreateDownloadToken makes them: only such a text may match a
// row stored before tokens were hashed. Anything else (a stored 64-digit
// hash above all) is matched by its hash alone.
bool isPlainToken(std::string_view token) {
  if (token.size() != 48) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The condition and arguments that find the row of a presented token.
std::pair<std::string, db::Args> tokenMatch(std::string_view token) {
  if (isPlainToken(token)) return {"token IN (?, ?)", {hashDownloadToken(token), token}};
  return {"token = ?", {hashDownloadToken(token)}};
}

}  // namespace

void to_json(json::Value& j, const Backup& b) {
  j = json::Value::object();
  j["id"] = b.ID;
  j["email"] = b.Email;
  j["type"] = b.Type;
  j["status"] = b.Status;
  j["message_count"] = b.MessageCount;
  j["file_path"] = b.FilePath;
  j["file_size"] = b.FileSize;
  j["sha256"] = b.SHA256;
  if (b.FromDate) j["from_date"] = rfc3339(*b.FromDate);
  if (b.ToDate) j["to_date"] = rfc3339(*b.ToDate);
  if (!b.Error.empty()) j["error"] = b.Error;
  j["created_at"] = rfc3339(b.CreatedAt);
  if (b.CompletedAt) j["completed_at"] = rfc3339(*b.CompletedAt);
}

void to_json(json::Value& j, const Download& d) {
  j = json::Value::object();
  j["id"] = d.ID;
  j["token"] = d.Token;
  j["backup_id"] = d.BackupID;
  j["email"] = d.Email;
  j["expires_at"] = rfc3339(d.ExpiresAt);
  j["downloaded"] = d.Downloaded;
  j["created_at"] = rfc3339(d.CreatedAt);
}

Result<int64_t> CreateBackup(std::string_view email, std::string_view type) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("INSERT INTO backups (email, type, status) VALUES (?, ?, 'pending')", {email, type});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Status SetBackupRunning(int64_t id) {
  return exec("UPDATE backups SET status = 'running' WHERE id = ? AND status = 'pending'", {id});
}

Status CompleteBackup(int64_t id, int64_t messageCount, std::string_view filePath, int64_t fileSize,
                      std::string_view sha256Hex) {
  return exec(
      "UPDATE backups SET status = 'completed', message_count = ?, file_path = ?, file_size = ?, sha256 = ?, "
      "completed_at = NOW(), error = NULL WHERE id = ? AND status = 'running'",
      {messageCount, filePath, fileSize, sha256Hex, id});
}

Status FailBackup(int64_t id, std::string_view errorText) {
  return exec("UPDATE backups SET status = 'failed', error = ?, completed_at = NOW() WHERE id = ?",
              {errorText, id});
}

Result<std::optional<Backup>> GetBackupByID(int64_t id) {
  auto rows = readBackups(std::string("SELECT ") + kBackupColumns + " FROM backups WHERE id = ?", {id});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::optional<Backup>{};
  return std::optional<Backup>(std::move(rows->front()));
}

Result<std::vector<Backup>> GetBackupsForUser(std::string_view email, int limit) {
  return readBackups(std::string("SELECT ") + kBackupColumns + " FROM backups WHERE email = ? ORDER BY id DESC LIMIT ?",
                     {email, limit});
}

Result<std::vector<Backup>> GetRecentBackups(int limit) {
  return readBackups(std::string("SELECT ") + kBackupColumns + " FROM backups ORDER BY id DESC LIMIT ?", {limit});
}

std::string hashDownloadToken(std::string_view token) { return crypto::sha256_hex(token); }

Result<NewToken> CreateDownloadToken(int64_t backupID, std::string_view email, std::chrono::seconds ttl,
                                     const Clock& clock) {
  NewToken out;
  out.Token = crypto::random_hex(24);
  out.ExpiresAt = clock.now().add(ttl);
  if (auto s = exec("INSERT INTO downloads (token, backup_id, email, expires_at) VALUES (?, ?, ?, ?)",
                    {hashDownloadToken(out.Token), backupID, email, out.ExpiresAt});
      !s)
    return fail(s.error());
  return out;
}

Result<std::optional<std::pair<Backup, Download>>> GetDownloadByToken(std::string_view token) {
  using Found = std::optional<std::pair<Backup, Download>>;
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  auto [cond, args] = tokenMatch(token);
  auto rows = (*p)->query(
      "SELECT id, token, backup_id, email, expires_at, downloaded, created_at FROM downloads WHERE " + cond, args);
  if (!rows) return fail(rows.error());
  if (rows->empty()) return Found{};
  Download d;
  std::optional<bool> downloaded;
  std::optional<Time> created;
  if (auto s = rows->rows.front().scan(d.ID, d.Token, d.BackupID, d.Email, d.ExpiresAt, downloaded, created); !s)
    return fail(s.error());
  d.Downloaded = downloaded.value_or(false);
  d.CreatedAt = created.value_or(Time{});
  auto backup = GetBackupByID(d.BackupID);
  if (!backup) return fail(backup.error());
  if (!backup->has_value()) return fail("backup row missing for download token", ErrorKind::NotFound);
  return Found(std::pair<Backup, Download>(std::move(**backup), std::move(d)));
}

void MarkDownloaded(std::string_view token) {
  auto [cond, args] = tokenMatch(token);
  (void)exec("UPDATE downloads SET downloaded = TRUE WHERE " + cond, args);
}

}  // namespace mq::backups
