// Bookkeeping of mailbox exports: one backup row per export job and one
// download row per mailed link (tables backups and downloads).
//
// A backup moves pending -> running -> completed, or to failed from any
// state; SetBackupRunning and CompleteBackup change only a row in the
// expected state and report no error otherwise. A download token is 24
// random bytes as 48 lower-case hex digits; the database keeps only its
// SHA-256 (hashDownloadToken). Expiry and single use are the download
// route's to check.
//
// Free functions over the process-wide pool; thread-safe. Database errors
// come back unchanged; a missing row is an empty result.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace mq::backups {

struct Backup {
  int64_t ID = 0;
  std::string Email;
  std::string Type;    // "archive" from the export job; "full", "incremental" also allowed
  std::string Status;  // "pending", "running", "completed" or "failed"
  int64_t MessageCount = 0;
  std::string FilePath;  // "" when NULL
  int64_t FileSize = 0;
  std::string SHA256;    // hex SHA-256 of the file; "" when NULL
  std::optional<Time> FromDate;
  std::optional<Time> ToDate;
  std::string Error;     // "" when NULL
  Time CreatedAt;
  std::optional<Time> CompletedAt;
};
// {"id","email","type","status","message_count","file_path","file_size",
// "sha256","from_date"?,"to_date"?,"error"?,"created_at","completed_at"?}:
// absent times and an empty error are left out.
void to_json(json::Value& j, const Backup& b);

struct Download {
  int64_t ID = 0;
  std::string Token;  // as stored: the token's hash (older rows: the token itself)
  int64_t BackupID = 0;
  std::string Email;
  Time ExpiresAt;
  bool Downloaded = false;
  Time CreatedAt;
};
// {"id","token","backup_id","email","expires_at","downloaded","created_at"}
void to_json(json::Value& j, const Download& d);

// Inserts a pending backup of `type` for `email`; returns its id.
Result<int64_t> CreateBackup(std::string_view email, std::string_view type);
// pending -> running; any other state is left alone.
Status SetBackupRunning(int64_t id);
// running -> completed with the four values, completed_at now and no error;
// any other state is left alone.
Status CompleteBackup(int64_t id, int64_t messageCount, std::string_view filePath, int64_t fileSize,
                      std::string_view sha256Hex);
// -> failed with the text, completed_at now, whatever the state was.
Status FailBackup(int64_t id, std::string_view errorText);

// The row with that id; nullopt (no error) when there is none.
Result<std::optional<Backup>> GetBackupByID(int64_t id);
// The user's rows, newest first (descending id), at most `limit`.
Result<std::vector<Backup>> GetBackupsForUser(std::string_view email, int limit);
// Every user's rows, newest first (descending id), at most `limit`.
Result<std::vector<Backup>> GetRecentBackups(int limit);

// SHA-256 of the token text, 64 lower-case hex digits.
std::string hashDownloadToken(std::string_view token);

// Makes a token for the backup and stores its hash with `email` and the
// expiry now + `ttl`. Returns the plain token (shown nowhere else) and the
// expiry; an insert error hands out no token.
struct NewToken {
  std::string Token;
  Time ExpiresAt;
};
Result<NewToken> CreateDownloadToken(int64_t backupID, std::string_view email, std::chrono::seconds ttl,
                                     const Clock& clock = *system_clock());

// The download row whose stored token is the hash of `token`, or, when
// `token` is exactly 48 lower-case hex digits, the token itself (rows stored
// before tokens were hashed); with its backup. A stored hash presented as a
// token finds nothing. nullopt (no error) when no row matches; the error
// "backup row missing for download token" when the backup row is gone.
Result<std::optional<std::pair<Backup, Download>>> GetDownloadByToken(std::string_view token);

// Marks the matching row (as GetDownloadByToken finds it) downloaded; a
// failure is not reported.
void MarkDownloaded(std::string_view token);

}  // namespace mq::backups
