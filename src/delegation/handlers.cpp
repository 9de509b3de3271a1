/*
 * Each handler answers with one JSON reply and returns at the first check that fails, so the order
 * of the checks decides which error a client sees. The changing handlers refuse a request that
 * names another mailbox before they read the body, then read it through the shared helpers, whose
 * nullopt or false becomes a 400. A permission list is JSON text in the storage calls and a vector
 * of strings in between, where legacy names are rewritten. The storage work itself is done by the
 * free functions of the namespace, some of which share their names with the handlers.
 */
#include "delegation/handlers.h"

#include <optional>
#include <string>
#include <vector>

#include "accounts/users.h"
#include "auth/auth.h"
#include "core/json.h"
#include "delegation/delegation.h"

namespace mq::delegation {

namespace {

// The body {"delegate_email", "permissions"}; nullopt when it cannot be read
// (not JSON, not an object, or a member of the wrong type). An absent or
// null list is an empty one.
struct DelegationRequest {
  std::string DelegateEmail;
  std::vector<std::string> Permissions;
};

// Accepts a JSON null as well as an object, while an array, number or string gives nullopt just
// like text that does not parse.
std::optional<json::Value> readObject(const http::Request& req) {
  auto v = json::parse_first(req.body());
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  return std::move(*v);
}

// A member that must be text when present (null reads as absent).
bool readText(const json::Value& body, std::string_view key, std::string& out) {
  // An absent or null member leaves `out` as the caller made it, here an empty string. So {}
  // passes this step and is answered with "delegate_email required", while {"delegate_email":5}
  // returns false and is answered with "Invalid request".
  const json::Value* v = json::find_ci(body, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<DelegationRequest> readDelegationRequest(const http::Request& req) {
  auto body = readObject(req);
  if (!body) return std::nullopt;
  DelegationRequest out;
  if (!readText(*body, "delegate_email", out.DelegateEmail)) return std::nullopt;
  if (const json::Value* p = json::find_ci(*body, "permissions"); p != nullptr && !p->is_null()) {
    // ReadPermissionList takes JSON text, so the parsed member is dumped again. Lists from a body
    // thus go through the same reader as lists from storage, and one it rejects fails the whole
    // request.
    auto list = ReadPermissionList(p->dump());
    if (!list) return std::nullopt;
    out.Permissions = std::move(*list);
  }
  return out;
}

// Step 1 of the changing endpoints: a delegate acting for the delegator
// (the request names another mailbox) may not manage its delegations.
bool namesAnotherMailbox(const http::Request& req) {
  // The comparison is with the session's own address, not the effective mailbox that
  // auth::GetEmail gives. Naming one's own address exactly is therefore allowed, as is leaving the
  // parameter out.
  std::string named = req.query().get("email");
  return !named.empty() && named != auth::GetSessionEmail(req);
}

// Starts from an explicit array so that an empty list is written as [] and not as null.
json::Value listValue(const std::vector<std::string>& perms) {
  json::Value v = json::Value::array();
  for (const auto& p : perms) v.push_back(p);
  return v;
}

}  // namespace

void DelegationHandler::ListDelegations(http::Request& req, http::Response& res) {
  auto rows = GetDelegations(auth::GetEmail(req));
  if (!rows) return http::writeError(res, 500, "Failed to load delegations");
  for (auto& d : *rows) {
    auto perms = ReadPermissionList(d.Permissions);
    // An unreadable or empty list, or one for which the rewrite returns false, is left alone, so a
    // row costs a database write only when its list was changed.
    if (!perms || perms->empty() || !RewriteLegacyPermissions(*perms)) continue;
    std::string rewritten = json::dump(listValue(*perms));
    // The row in the reply takes the new text only after the write succeeded; after a failed write
    // the client still sees what is stored. The namespace must be spelled out, because the plain
    // name would find the handler of the same name.
    if (delegation::UpdateDelegation(d.DelegatorEmail, d.DelegateEmail, rewritten)) d.Permissions = std::move(rewritten);
  }
  if (rows->empty()) return http::writeJSON(res, 200, json::Value());
  http::writeJSON(res, 200, json::Value(*rows));
}

void DelegationHandler::CreateDelegation(http::Request& req, http::Response& res) {
  if (namesAnotherMailbox(req)) return http::writeError(res, 403, "Delegates cannot create delegations");
  auto body = readDelegationRequest(req);
  if (!body) return http::writeError(res, 400, "Invalid request");
  if (body->DelegateEmail.empty()) return http::writeError(res, 400, "delegate_email required");
  const std::string delegator = auth::GetEmail(req);
  if (body->DelegateEmail == delegator) return http::writeError(res, 400, "Cannot delegate to yourself");
  // The result has two levels: a false outer value means the lookup failed and gives 500, an empty
  // inner one means that there is no such user and gives 400.
  auto user = accounts::GetUser(body->DelegateEmail);
  if (!user) return http::writeError(res, 500, "Failed to look up delegate");
  if (!user->has_value()) return http::writeError(res, 400, "Delegate not found");
  if (emailDomain(delegator) != emailDomain(body->DelegateEmail))
    return http::writeError(res, 400, "Delegation only allowed within the same domain");

  // Rewriting before the list is turned into JSON makes the stored text and the "permissions" of
  // the reply carry the same names.
  RewriteLegacyPermissions(body->Permissions);
  json::Value perms = listValue(body->Permissions);
  auto id = delegation::CreateDelegation(delegator, body->DelegateEmail, json::dump(perms));
  if (!id) return http::writeError(res, 500, "Failed to create delegation");
  json::Map out;
  out["delegate_email"] = body->DelegateEmail;
  out["delegator_email"] = delegator;
  out["id"] = *id;
  out["permissions"] = perms;
  http::writeJSON(res, 201, out);
}

void DelegationHandler::UpdateDelegation(http::Request& req, http::Response& res) {
  if (namesAnotherMailbox(req)) return http::writeError(res, 403, "Delegates cannot update delegations");
  auto body = readDelegationRequest(req);
  if (!body) return http::writeError(res, 400, "Invalid request");
  if (body->DelegateEmail.empty()) return http::writeError(res, 400, "delegate_email required");
  const std::string delegator = auth::GetEmail(req);
  RewriteLegacyPermissions(body->Permissions);
  json::Value perms = listValue(body->Permissions);
  // False stands for a failed write only, hence the 500; a pair that does not exist is still
  // answered with 200.
  if (!delegation::UpdateDelegation(delegator, body->DelegateEmail, json::dump(perms)))
    return http::writeError(res, 500, "Failed to update delegation");
  json::Map out;
  out["delegate_email"] = body->DelegateEmail;
  out["delegator_email"] = delegator;
  out["permissions"] = perms;
  http::writeJSON(res, 200, out);
}

void DelegationHandler::DeleteDelegation(http::Request& req, http::Response& res) {
  if (namesAnotherMailbox(req)) return http::writeError(res, 403, "Delegates cannot delete delegations");
  auto body = readObject(req);
  std::string delegate;
  // `body` is tested first, since readText dereferences it.
  if (!body || !readText(*body, "delegate_email", delegate)) return http::writeError(res, 400, "Invalid request");
  if (delegate.empty()) return http::writeError(res, 400, "delegate_email required");
  if (!delegation::DeleteDelegation(auth::GetEmail(req), delegate))
    return http::writeError(res, 500, "Failed to delete delegation");
  json::Map out;
  out["success"] = true;
  http::writeJSON(res, 200, out);
}

void DelegationHandler::GetAccounts(http::Request& req, http::Response& res) {
  auto accounts = GetDelegatedAccounts(auth::GetEmail(req));
  if (!accounts) return http::writeError(res, 500, "Failed to load delegated accounts");
  if (accounts->empty()) return http::writeJSON(res, 200, json::Value());
  http::writeJSON(res, 200, json::Value(*accounts));
}

void DelegationHandler::SwitchAccount(http::Request& req, http::Response& res) {
  auto body = readObject(req);
  std::string target;
  if (!body || !readText(*body, "target_email", target)) return http::writeError(res, 400, "Invalid request");
  if (target.empty()) return http::writeError(res, 400, "target_email required");
  // The target is passed as the delegator and the effective mailbox as the delegate; swapping the
  // two would test the opposite grant. As with the user lookup, the outer level reports failure
  // (500) and the inner one absence (403).
  auto found = HasDelegation(target, auth::GetEmail(req));
  if (!found) return http::writeError(res, 500, "Failed to verify delegation");
  if (!found->has_value()) return http::writeError(res, 403, "No delegation found");
  // A stored list that cannot be read counts as no permissions: the switch still answers 200, with
  // an empty array. The rewrite below changes only this reply; unlike ListDelegations, nothing is
  // written back.
  auto perms = ReadPermissionList(**found).value_or(std::vector<std::string>{});
  RewriteLegacyPermissions(perms);
  json::Map out;
  out["permissions"] = listValue(perms);
  out["target_email"] = target;
  http::writeJSON(res, 200, out);
}

}  // namespace mq::delegation
