// The delegation endpoints. The route table binds them behind the session
// middleware:
//
//   /api/delegates           GET ListDelegations, POST CreateDelegation,
//                            PUT UpdateDelegation, DELETE DeleteDelegation
//                            (other methods 405 without Allow)
//   /api/delegates/accounts  GetAccounts   (any method)
//   /api/delegates/switch    SwitchAccount (any method)
//
// Each works on the request's effective mailbox (auth::GetEmail). Bodies are
// JSON; error replies are the usual {"error":"..."} text replies with the
// status and text of each step below; nothing is logged. Permission lists
// passing through (create, update, list, switch) have the legacy names
// "compose" and "reply" rewritten to "send".
//
// The object keeps no state and serves many requests at once; `cfg` must
// outlive it.
#pragma once

#include "config/config.h"
#include "http/http.h"

namespace mq::delegation {

struct DelegationHandler {
  config::Config& cfg;
  // 200 with the delegators of the effective mailbox ([DelegatedAccount],
  // null when none); 500 "Failed to load delegated accounts".
  void GetAccounts(http::Request& req, http::Response& res);
  // {"target_email"}: 200 {"permissions":[...],"target_email":...} when the
  // target delegated to the effective mailbox; 400 "Invalid request",
  // 400 "target_email required", 403 "No delegation found",
  // 500 "Failed to verify delegation".
  void SwitchAccount(http::Request& req, http::Response& res);
  // 200 with every delegation of the mailbox, either side ([Delegation],
  // null when none); stored legacy lists are rewritten in the database on
  // the way (best effort). 500 "Failed to load delegations".
  void ListDelegations(http::Request& req, http::Response& res);
  // {"delegate_email","permissions"}: 201 {"delegate_email","delegator_email",
  // "id","permissions"}; an existing pair gets its permissions replaced.
  void CreateDelegation(http::Request& req, http::Response& res);
  // {"delegate_email","permissions"}: 200 {"delegate_email","delegator_email",
  // "permissions"}, also when the pair does not exist.
  void UpdateDelegation(http::Request& req, http::Response& res);
  // {"delegate_email"}: 200 {"success":true}, also when the pair does not exist.
  void DeleteDelegation(http::Request& req, http::Response& res);
};

}  // namespace mq::delegation
