/*
 * Connects API keys to HTTP in two ways. APIKeyAuth wraps another handler: extractAPIKey picks the
 * key out of the headers, ResolveAPIKey finds its owner, and the owner's identity is set on the
 * request before the wrapped handler runs. The three endpoints manage keys and take the owner from
 * auth::GetSessionEmail, not from the body or the query, so a caller cannot name another user's
 * keys.
 */
#include "apikeys/handlers.h"

#include "apikeys/apikeys.h"
#include "auth/auth.h"
#include "core/json.h"
#include "core/text.h"

namespace mq::apikeys {

namespace {

// The refusals are fixed texts, sent as they are (no HTML escaping of the
// angle brackets, no final newline).
constexpr std::string_view kKeyRequired =
    R"({"error":"API key required. Use Authorization: Bearer <key> or X-API-Key: <key>"})";
constexpr std::string_view kKeyInvalid = R"({"error":"Invalid or revoked API key"})";

void refuse(http::Response& res, std::string_view body) {
  res.set_status(401);
  res.set_header("Content-Type", "application/json");
  res.set_body(std::string(body));
}

}  // namespace

std::string extractAPIKey(const http::Request& req) {
  // Emptiness is tested before trimming, so a header of blanks yields "" and ends as "API key
  // required".
  if (std::string key = req.header("X-API-Key"); !key.empty()) return std::string(text::trim(key));
  std::string authz = req.header("Authorization");
  // 7 is the length of "Bearer ", so "Bearer zqk_ab" gives "zqk_ab". The match is case-sensitive:
  // "bearer zqk_ab" gives "".
  if (authz.size() >= 7 && authz.starts_with("Bearer ")) return std::string(text::trim(authz.substr(7)));
  return "";
}

http::Handler APIKeyAuth(http::Handler next) {
  return [next = std::move(next)](http::Request& req, http::Response& res) {
    std::string key = extractAPIKey(req);
    // Spares the database a look-up for requests that present nothing.
    if (key.empty()) return refuse(res, kKeyRequired);
    auto found = ResolveAPIKey(key);
    if (!found) return refuse(res, kKeyInvalid);
    // Has to happen before `next`, which reads the identity from the request.
    auth::SetIdentity(req, found->Email, found->Email, false);
    next(req, res);
  };
}

void APIKeyHandler::Generate(http::Request& req, http::Response& res) {
  std::string name;
  if (req.method() == "POST") {
    // A body that does not parse or has no "name" string is not an error; the name just stays
    // empty for the default below.
    if (auto body = json::parse_first(req.body()); body) name = json::get_string(*body, "name").value_or("");
  }
  if (name.empty()) name = "Default";
  auto created = CreateAPIKey(auth::GetSessionEmail(req), name);
  if (!created) return http::writeError(res, 500, "Failed to create API key");
  json::Map out;
  out["id"] = created->Record.ID;
  out["key"] = created->Key;
  out["message"] = "Save this key securely — it won't be shown again.";
  out["name"] = created->Record.Name;
  out["prefix"] = created->Record.KeyPrefix;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void APIKeyHandler::List(http::Request& req, http::Response& res) {
  json::Value out = json::Value::object();
  auto keys = ListAPIKeys(auth::GetSessionEmail(req));
  // A database failure still answers 200, with an empty array in place of null.
  if (!keys) {
    out["api_keys"] = json::Value::array();
  } else if (keys->empty()) {
    // Set by hand, because an empty vector would come out as [] and look like the failure case
    // above.
    out["api_keys"] = nullptr;
  } else {
    out["api_keys"] = *keys;
  }
  http::writeJSON(res, 200, out);
}

void APIKeyHandler::Revoke(http::Request& req, http::Response& res) {
  auto id = text::parse_int64(req.query().get("id"));
  if (!id) return http::writeError(res, 400, "Invalid ID");
  // Only a database error lands here; an id that matches none of the user's keys still counts as
  // success.
  if (!RevokeAPIKey(auth::GetSessionEmail(req), *id)) return http::writeError(res, 500, "Failed to revoke");
  json::Map out;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

}  // namespace mq::apikeys
