// Personal API keys: made, found, listed and revoked in the api_keys table.
//
// A key is "zqk_" followed by 64 lower-case hex digits (32 random bytes), 68
// characters in all. Only its SHA-256 (64 lower-case hex digits of all 68
// characters) and its first 12 characters (the display prefix) are stored;
// the plain key exists once, in what CreateAPIKey returns. Rows are never
// deleted: revoking sets is_revoked.
//
// Free functions over the process-wide pool; they keep no state and take no
// locks, so any thread may call them. Database errors come back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace mq::apikeys {

inline constexpr std::string_view kKeyPrefix = "zqk_";
inline constexpr size_t kKeyLength = 68;
inline constexpr size_t kDisplayPrefixLength = 12;

// One key as the owner sees it; never holds the key or its hash.
struct APIKey {
  int64_t ID = 0;
  std::string Email;      // owner
  std::string Name;
  std::string KeyPrefix;  // the first 12 characters of the key
  Time CreatedAt;
  Time LastUsedAt;        // the previous successful use; zero when never used
  bool IsRevoked = false;
};
// {"id","email","name","key_prefix","created_at","last_used_at","is_revoked"};
// times in RFC 3339 ("0001-01-01T00:00:00Z" for a key never used).
void to_json(json::Value& j, const APIKey& k);

// SHA-256 of the text exactly as given, 64 lower-case hex digits.
std::string HashAPIKey(std::string_view key);

// Creates the table and its two indexes when missing, in the live engine's
// dialect. Idempotent.
Status EnsureAPIKeysTable();

struct CreatedKey {
  APIKey Record;    // the new row; CreatedAt is `clock`'s now, not read back
  std::string Key;  // the plain key: shown once, never stored
};
// Makes a key for `email` named `name` (names may repeat).
Result<CreatedKey> CreateAPIKey(std::string_view email, std::string_view name,
                                const Clock& clock = *system_clock());

// The key whose hash is the hash of `key` exactly as given (no trimming or
// case folding). An unknown and a revoked key give the same error, of kind
// NotFound ("sql: no rows in result set"). On success the row's last use is
// set to `clock`'s now (to the second; a failure of that update is ignored)
// and the returned LastUsedAt is the use before this one.
Result<APIKey> ResolveAPIKey(std::string_view key, const Clock& clock = *system_clock());

// The owner's keys that are not revoked, newest first.
Result<std::vector<APIKey>> ListAPIKeys(std::string_view email);

// Revokes the owner's key `id`. An id that does not exist, belongs to another
// user or is already revoked changes nothing and is no error.
Status RevokeAPIKey(std::string_view email, int64_t id);

// Revokes every key of `owner` in one statement (an owner without keys is no
// error): for an identity that goes away and whose address may be given
// out again.
Status RevokeAPIKeysOf(std::string_view owner);

}  // namespace mq::apikeys
