// The document lease endpoints and the lease check of a document save.
//
// Each acts for the request's effective mailbox (auth::GetEmail). Error
// replies are http::writeError (JSON {"error"} as plain text); successes
// and the 409 answers are JSON (http::writeJSON). None checks the method.
// Acquire and release change data for the mailbox: a delegate needs the
// "edit" permission, checked before anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/json.h"
#include "files/store.h"
#include "http/http.h"

namespace mq::files {

inline constexpr int64_t kMaxJSONBody = 1 << 20;
inline constexpr const char* kBodyTooLarge = "request body too large";

// The first JSON value of the body. A body longer than `max` bytes (a
// negative max counts as 0) is answered here, 413 {"error":"request body too
// large"}, and gives the error kBodyTooLarge: the caller then sends nothing
// more. Any other failure (no JSON value) is returned for the caller to
// answer. (The shared reader of the HTTP layer.)
using http::readJSONBodyMax;
inline Result<json::Value> readJSONBody(const http::Request& req, http::Response& res) {
  return readJSONBodyMax(req, res, kMaxJSONBody);
}
// Whether a failure of readJSONBodyMax has been answered already.
inline bool bodyAnswered(const Error& e) { return e.message() == kBodyTooLarge; }

// The bodies of the lease endpoints; the server's FilesHandler routes
// /api/files/lease, /api/files/lease-acquire and /api/files/lease-release
// to them.
// ?id=: {"holder","expires_in","heartbeat_ms","shared"}.
void LeaseState(http::Request& req, http::Response& res);
// ?id=: {"success":true,"heartbeat_ms":15000}; 409 {"error","holder"}.
void LeaseAcquire(http::Request& req, http::Response& res);
// {"id"}: {"success":true}.
void LeaseRelease(http::Request& req, http::Response& res);

// The lease check of a save of `f` by the request's account. True when the
// save may go on (not a doc, an unshared doc, or the caller's lease taken or
// renewed). Otherwise the reply is written (409 {"error","holder","takeover":
// true,"expires_s":60}, or 500 "Lease check failed") and false returned.
bool enforceDocLease(const http::Request& req, http::Response& res, const UserFile& f);

}  // namespace mq::files
