/*
 * Handles a phone's push registration: storing its device token, removing it, and reading or
 * setting its chat notification scope. The mailbox comes from the request's session context and
 * never from the body, so the session middleware must have run first. Missing or unacceptable
 * input is answered with 400 before the device store is called, and a store failure with 500.
 */
#include "auth/auth.h"
#include "core/json.h"
#include "delegation/delegation.h"
#include "delegation/guard.h"
#include "push/devices.h"
#include "server/handlers.h"

namespace mq::server {

namespace {

struct PushRegisterReq {
  std::string DeviceToken, Platform, DeviceName, AppVersion;
};

// nullopt when the body is not JSON.
std::optional<PushRegisterReq> decode(const http::Request& req) {
  // JSON that is not an object, such as [] or 5, is refused as well. A missing field becomes an
  // empty string, so callers test for emptiness and not for presence.
  auto v = json::parse_first(req.body());
  if (!v || !v->is_object()) return std::nullopt;
  PushRegisterReq r;
  r.DeviceToken = json::get_string(*v, "device_token").value_or("");
  r.Platform = json::get_string(*v, "platform").value_or("");
  r.DeviceName = json::get_string(*v, "device_name").value_or("");
  r.AppVersion = json::get_string(*v, "app_version").value_or("");
  return r;
}

// The value is the string "1", not a number or a boolean, so clients receive {"ok":"1"}.
void ok_reply(http::Response& res) {
  json::Value v = json::Value::object();
  v["ok"] = "1";
  http::writeJSON(res, 200, v);
}

}  // namespace

void PushHandler::Register(http::Request& req, http::Response& res) {
  // A phone on another mailbox receives its mail: that takes "edit".
  if (!delegation::requireDelegationPerm(res, req, delegation::kPermEdit)) return;
  auto body = decode(req);
  if (!body || body->DeviceToken.empty()) return http::writeError(res, 400, "device_token required");
  if (body->DeviceToken.size() > push::kMaxDeviceToken) return http::writeError(res, 400, "device_token too long");
  // A client that names no platform is registered as "ios".
  std::string platform = body->Platform.empty() ? "ios" : body->Platform;
  // Under delegation this records who registered the phone on the other mailbox. It stays empty
  // when users register a phone on their own mailbox.
  const std::string by = auth::GetDelegation(req) ? auth::GetSessionEmail(req) : "";
  if (!push::UpsertPushDevice(auth::GetEmail(req), platform, body->DeviceToken, body->DeviceName, by))
    return http::writeError(res, 500, "register failed");
  ok_reply(res);
}

// The token may come in the body or as the query parameter "token", and the body wins. An
// undecodable body is therefore no error by itself.
void PushHandler::Unregister(http::Request& req, http::Response& res) {
  auto body = decode(req);
  std::string token = body ? body->DeviceToken : "";
  if (token.empty()) token = req.query().get("token");
  if (token.empty()) return http::writeError(res, 400, "device_token required");
  if (!push::DeletePushDeviceOf(auth::GetEmail(req), token)) return http::writeError(res, 500, "unregister failed");
  ok_reply(res);
}

// GET reads the scope with the token from the query; any other method is treated as an update with
// the token from the body.
void PushHandler::SetScope(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  if (req.method() == "GET") {
    std::string token = req.query().get("device_token");
    if (token.empty()) return http::writeError(res, 400, "device_token required");
    auto scope = push::PushDeviceChatScopeOf(email, token);
    if (!scope) return http::writeError(res, 500, "lookup failed");
    json::Value v = json::Value::object();
    v["chat_notify_scope"] = *scope;
    return http::writeJSON(res, 200, v);
  }
  auto v = json::parse_first(req.body());
  std::string token = v ? json::get_string(*v, "device_token").value_or("") : "";
  // The test of v must stay ahead of the next line, which dereferences it.
  if (!v || token.empty()) return http::writeError(res, 400, "device_token required");
  std::string scope = json::get_string(*v, "chat_notify_scope").value_or("");
  // A missing scope arrives here as an empty string and is refused too, so an update never falls
  // back to a default.
  if (scope != "all" && scope != "dm") return http::writeError(res, 400, "chat_notify_scope must be all or dm");
  if (!push::SetPushDeviceChatScope(email, token, scope)) return http::writeError(res, 500, "scope update failed");
  ok_reply(res);
}

}  // namespace mq::server
