/*
 * Issues API keys and recognises them again by their hash. CreateAPIKey writes HashAPIKey of the
 * new text and ResolveAPIKey searches for HashAPIKey of the presented text, so the two must hash
 * in the same way or every issued key stops working. Creating, listing and revoking all keys of an
 * owner first make sure the table exists; resolving and revoking a single key expect it to be
 * there already. Revoked rows stay in the table, so each reader has to deal with is_revoked
 * itself.
 */
#include "apikeys/apikeys.h"

#include "core/crypto.h"
#include "db/db.h"

namespace mq::apikeys {

namespace {

// The default for created_at writes UTC text such as 2024-05-01T10:00:00Z. Text in this fixed form
// sorts in time order, which ListAPIKeys relies on.
constexpr const char* kSQLiteTable =
    "CREATE TABLE IF NOT EXISTS api_keys ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " email TEXT NOT NULL,"
    " name TEXT NOT NULL DEFAULT 'Default',"
    " key_hash TEXT NOT NULL,"
    " key_prefix TEXT NOT NULL,"
    " created_at DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),"
    " last_used_at DATETIME DEFAULT NULL,"
    " is_revoked INTEGER NOT NULL DEFAULT 0)";
// Separate statements because SQLite has no INDEX clause inside CREATE TABLE.
constexpr const char* kSQLiteIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_api_keys_hash ON api_keys(key_hash)",
    "CREATE INDEX IF NOT EXISTS idx_api_keys_email ON api_keys(email)",
};
// The indexes are declared inline because MySQL has no CREATE INDEX IF NOT EXISTS, and a second
// run would fail on them. key_prefix holds 12 characters, so raising kDisplayPrefixLength needs a
// wider column as well.
constexpr const char* kMySQLTable =
    "CREATE TABLE IF NOT EXISTS api_keys ("
    " id BIGINT AUTO_INCREMENT PRIMARY KEY,"
    " email VARCHAR(255) NOT NULL,"
    " name VARCHAR(255) NOT NULL DEFAULT 'Default',"
    " key_hash CHAR(64) NOT NULL,"
    " key_prefix VARCHAR(12) NOT NULL,"
    " created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
    " last_used_at DATETIME NULL DEFAULT NULL,"
    " is_revoked TINYINT(1) NOT NULL DEFAULT 0,"
    " INDEX idx_api_keys_hash (key_hash),"
    " INDEX idx_api_keys_email (email)"
    ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";

// scanKey reads these by position, so the order must match there. key_hash is left out on purpose
// of the list: the hash does not leave the database through these reads.
constexpr const char* kColumns = "id, email, name, key_prefix, created_at, last_used_at, is_revoked";

Status scanKey(const db::Row& row, APIKey& k) {
  // last_used_at is NULL until the first use; the optionals turn NULL into the zero time.
  std::optional<Time> created, used;
  if (auto s = row.scan(k.ID, k.Email, k.Name, k.KeyPrefix, created, used, k.IsRevoked); !s) return s;
  k.CreatedAt = created.value_or(Time{});
  k.LastUsedAt = used.value_or(Time{});
  return ok();
}

}  // namespace

// List in handlers.cpp relies on this conversion when it assigns a vector of keys to a JSON value.
void to_json(json::Value& j, const APIKey& k) {
  j = json::Value::object();
  j["id"] = k.ID;
  j["email"] = k.Email;
  j["name"] = k.Name;
  j["key_prefix"] = k.KeyPrefix;
  j["created_at"] = rfc3339(k.CreatedAt);
  j["last_used_at"] = rfc3339(k.LastUsedAt);
  j["is_revoked"] = k.IsRevoked;
}

// No salt goes in: equal keys must give equal hashes, or the search by key_hash could not find the
// row.
std::string HashAPIKey(std::string_view key) { return crypto::sha256_hex(key); }

Status EnsureAPIKeysTable() {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  if (db::is_sqlite()) {
    if (auto r = (*p)->exec(kSQLiteTable); !r) return fail(r.error());
    // The table has to exist before its indexes. A failure part way is repaired by the next call,
    // since each statement skips what is already there.
    for (const char* stmt : kSQLiteIndexes) {
      if (auto r = (*p)->exec(stmt); !r) return fail(r.error());
    }
    return ok();
  }
  if (auto r = (*p)->exec(kMySQLTable); !r) return fail(r.error());
  return ok();
}

Result<CreatedKey> CreateAPIKey(std::string_view email, std::string_view name, const Clock& clock) {
  if (auto s = EnsureAPIKeysTable(); !s) return fail(s.error());
  CreatedKey out;
  out.Key = std::string(kKeyPrefix) + crypto::random_hex(32);
  // The prefix "zqk_" and the first 8 hex digits, enough for an owner to tell keys apart in a
  // list.
  const std::string prefix = out.Key.substr(0, kDisplayPrefixLength);
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  // Only the hash and the display prefix are bound, so the plain key does not reach the database.
  // created_at and is_revoked take their column defaults.
  auto r = (*p)->exec("INSERT INTO api_keys (email, name, key_hash, key_prefix) VALUES (?, ?, ?, ?)",
                      {email, name, HashAPIKey(out.Key), prefix});
  if (!r) return fail(r.error());
  out.Record.ID = r->last_insert_id;
  out.Record.Email = std::string(email);
  out.Record.Name = std::string(name);
  out.Record.KeyPrefix = prefix;
  out.Record.CreatedAt = clock.now();
  return out;
}

Result<APIKey> ResolveAPIKey(std::string_view key, const Clock& clock) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  // The query does not filter on is_revoked, so a revoked key is found here and turned away below.
  auto row = (*p)->query_row(std::string("SELECT ") + kColumns + " FROM api_keys WHERE key_hash = ?",
                             {HashAPIKey(key)});
  if (!row) return fail(row.error());
  APIKey k;
  if (auto s = scanKey(*row, k); !s) return fail(s.error());
  // Imitates the error of a missing row, and does so before the update, so a revoked key's last
  // use stays as it was.
  if (k.IsRevoked) return fail(db::kNoRows, ErrorKind::NotFound);
  (void)(*p)->exec("UPDATE api_keys SET last_used_at = ? WHERE id = ?", {clock.now().whole_seconds(), k.ID});
  // `k` was filled before the update ran, which is why it still carries the earlier use.
  return k;
}

Result<std::vector<APIKey>> ListAPIKeys(std::string_view email) {
  if (auto s = EnsureAPIKeysTable(); !s) return fail(s.error());
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  // created_at has whole seconds, so the id decides between keys made in the same second: of 7 and
  // 8, key 8 comes first.
  auto rows = (*p)->query(std::string("SELECT ") + kColumns +
                              " FROM api_keys WHERE email = ? AND is_revoked = 0 ORDER BY created_at DESC, id DESC",
                          {email});
  if (!rows) return fail(rows.error());
  std::vector<APIKey> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    APIKey k;
    if (auto s = scanKey(row, k); !s) return fail(s.error());
    out.push_back(std::move(k));
  }
  return out;
}

Status RevokeAPIKey(std::string_view email, int64_t id) {
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  // The address in the WHERE clause is the ownership check; without it a user could revoke a key
  // by guessing its id.
  if (auto r = (*p)->exec("UPDATE api_keys SET is_revoked = 1 WHERE id = ? AND email = ?", {id, email}); !r)
    return fail(r.error());
  return ok();
}

Status RevokeAPIKeysOf(std::string_view owner) {
  // Makes the call succeed on a database where no key was ever created, instead of failing on a
  // missing table.
  if (auto s = EnsureAPIKeysTable(); !s) return fail(s.error());
  auto p = db::open_pool();
  if (!p) return fail(p.error());
  if (auto r = (*p)->exec("UPDATE api_keys SET is_revoked = 1 WHERE email = ?", {owner}); !r) return fail(r.error());
  return ok();
}

}  // namespace mq::apikeys
