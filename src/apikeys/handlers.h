// The API-key endpoints and the API-key authenticator.
//
// APIKeyHandler sits behind the session middleware at
// "/api/api-keys/generate", "/api/api-keys/list" and "/api/api-keys/revoke"
// (no method check) and always works on the keys of the signed-in user (the
// session address), also when the request acts for a delegated mailbox.
//
// APIKeyAuth stands in front of the routes that take an API key instead of a
// session (the chat bot routes and the public calendar route). A valid key
// makes the request act as its owner: GetEmail and GetSessionEmail (auth/auth.h)
// give the owner, GetIsAdmin is false whoever the owner is, no delegation is
// set, and no session cookie is read or written.
//
// Everything here keeps no state; handlers serve many requests at once.
// Nothing is logged (keys never reach a log).
#pragma once

#include <string>

#include "http/http.h"

namespace mq::apikeys {

struct APIKeyHandler {
  // POST {"name"} (an unreadable body, or any other method, leaves the name
  // empty; an empty name becomes "Default"): 200 {"id","key","message",
  // "name","prefix","success"}; the only time the key is shown.
  // 500 "Failed to create API key".
  void Generate(http::Request& req, http::Response& res);
  // 200 {"api_keys":[APIKey...]} newest first; null for a user without
  // keys; an empty list when the database fails (the error is not shown).
  void List(http::Request& req, http::Response& res);
  // ?id=<signed 64-bit decimal>: 200 {"success":true}, also for an id of no
  // key of the user; 400 "Invalid ID"; 500 "Failed to revoke".
  void Revoke(http::Request& req, http::Response& res);
};

// The presented key: a non-empty "X-API-Key" header trimmed (then the
// Authorization header is not consulted, even when the trimmed value is
// empty); else an "Authorization" header beginning exactly "Bearer " with
// the rest trimmed; else "".
std::string extractAPIKey(const http::Request& req);

// The authenticator around `next`. No key: 401 {"error":"API key required.
// Use Authorization: Bearer <key> or X-API-Key: <key>"}; a key that does not
// resolve (unknown, revoked, or the database failed): 401 {"error":"Invalid
// or revoked API key"}. Both refusals are application/json without a final
// newline.
http::Handler APIKeyAuth(http::Handler next);

}  // namespace mq::apikeys
