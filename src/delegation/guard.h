// The permission guard of every endpoint that changes or sends mail.
//
// A request of a delegate that names the delegator's mailbox carries a
// delegation context (set by the session middleware, auth/auth.h) with the
// permissions the delegator granted. An endpoint that changes mail ("edit":
// star, archive, delete, mark read, bulk and mailbox-wide operations, spam
// feedback, label and filter changes) or sends it ("send": compose, schedule,
// scheduled-mail changes, invitation replies) calls the guard FIRST, before it
// reads the body or touches any data, and stops when it refuses:
//
//   void MailboxHandler::ToggleStar(http::Request& req, http::Response& res) {
//     if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
//     ...
//   }
//
// Thread-safe; it reads only the request.
#pragma once

#include <string_view>

#include "delegation/delegation.h"
#include "http/http.h"

namespace mq::delegation {

// True when the request acts for the user's own mailbox (no delegation
// context) or when the context grants `perm` (exact match). Otherwise answers
// 403 with Content-Type application/json and the body
// {"error":"delegation does not grant permission: <perm>"} (no final
// newline) and returns false; the caller then returns without writing more.
bool requireDelegationPerm(http::Response& res, const http::Request& req, std::string_view perm);

}  // namespace mq::delegation
