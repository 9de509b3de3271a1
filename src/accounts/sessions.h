// Session records: the id of every issued session token, so that a token can
// be withdrawn although its signature and expiry are still good.
//
// None of these functions returns an error: failures are logged with the
// "[sessions]" tag and swallowed. Each is one statement on the process-wide
// pool and safe to call from any thread.
#pragma once

#include <string_view>

#include "core/time.h"

namespace mq::accounts {

// Records token id `jti` for `email` with class "web" or "app". An empty id
// or address does nothing. A row that exists for the id stays exactly as it
// is (class and revoked mark unchanged). On failure the token stays usable
// but cannot be revoked by id.
void RecordSession(std::string_view jti, std::string_view email, std::string_view cls);

// True only when a row for `jti` exists and is marked revoked. An empty id,
// an id without a row and any database error read as not revoked.
bool SessionRevoked(std::string_view jti);

// Whether `email` has a session row that is not revoked and was created
// after `web_since` (class "web") or `app_since` (class "app"): a session
// whose token may still be in use. A database error reads as true (the
// caller keeps going until it can tell).
bool HasLiveSession(std::string_view email, const Time& web_since, const Time& app_since);

// Marks the row of `jti` revoked; an empty or unknown id changes nothing.
void RevokeSession(std::string_view jti);

// Marks every row of `email` revoked; an empty address does nothing.
void RevokeAllSessions(std::string_view email);

}  // namespace mq::accounts
