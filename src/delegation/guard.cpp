/*
 * Turns a refused permission check into a finished JSON 403, so a caller has only to return on
 * false; when the check passes, the response stays untouched.
 */
#include "delegation/guard.h"

#include <string>

#include "auth/auth.h"
#include "core/json.h"

namespace mq::delegation {

bool requireDelegationPerm(http::Response& res, const http::Request& req, std::string_view perm) {
  if (auth::HasDelegationPerm(req, perm)) return true;
  json::Map body;
  body["error"] = "delegation does not grant permission: " + std::string(perm);
  res.set_status(403);
  res.set_header("Content-Type", "application/json");
  res.set_body(json::dump(body));
  return false;
}

}  // namespace mq::delegation
