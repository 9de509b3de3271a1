// Direct-message endpoints (opening one, people suggestions, the
// administrators' pair rules) and the message search.
#include <fmt/format.h>

#include "accounts/users.h"
#include "auth/auth.h"
#include "chat/dm.h"
#include "chat/handler.h"
#include "chat/messages.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "sse/hub.h"

namespace mq::chat {

namespace handler_dm_detail {

constexpr int kDMUsersLimit = 10;
constexpr int kSearchLimit = 50;

// When this returns false the 403 is already written, so the caller must return at once and write
// nothing more.
bool require_admin(http::Response& res, const http::Request& req) {
  if (auth::GetIsAdmin(req)) return true;
  chatErr(res, 403, "admin only");
  return false;
}

}  // namespace handler_dm_detail

// Checks run from cheap to costly, and nothing is stored until the target exists and the pair is
// allowed. The pair is then recorded and the conversation fetched or created, so the reply can
// carry its id straight away.
void ChatHandler::DMRequest(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "send")) return;
  const std::string email = auth::GetEmail(req);
  std::string raw;
  if (!readChatBody(req, {{"target", &raw}}) || trimChatText(raw).empty()) {
    return chatErr(res, 400, "target required");
  }
  const std::string target = text::utf8_lower(trimChatText(raw));
  // Compared after trimming and lower-casing, so one's own address in other capitals is still
  // recognised.
  if (target == email) return chatErr(res, 400, "cannot DM yourself");
  auto user = accounts::GetUser(target);
  // The stored address must equal the target exactly, since a lookup may match another spelling. A
  // failed lookup is answered as an unknown user as well.
  if (!user || !user->has_value() || (*user)->Email != target) return chatErr(res, 404, "user not found");
  if (!ChatDMAllowed(email, target).Allowed) return chatErr(res, 403, "an administrator has blocked this DM");
  // Comes after the block check, so a refused pair leaves no record. If the next step fails,
  // nothing here takes the record back.
  if (auto st = RecordChatDMPair(email, target, email); !st) {
    log::printf("[chat] dm pair record {}\u2194{}: {}", email, target, st.error().message());
    return chatErr(res, 500, "failed");
  }
  auto conv = EnsureChatDMConversation(email, target);
  if (!conv) return chatErr(res, 500, "failed");
  json::Value out = json::Value::object();
  out["status"] = "approved";
  out["conversation_id"] = *conv;
  http::writeJSON(res, 200, out);
}

void ChatHandler::DMUsers(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  const std::string q(trimChatText(req.query().get("q")));
  // An empty q is passed on as it is, unlike in Search, which answers a blank query without a
  // lookup.
  auto list = ListChatDMCandidates(email, q, handler_dm_detail::kDMUsersLimit);
  if (!list) {
    log::printf("[chat] dm candidates {}: {}", text::quote(q), list.error().message());
    return chatErr(res, 500, "failed to load users");
  }
  writeChatUsers(res, *list);
}

void ChatHandler::DMRules(http::Request& req, http::Response& res) {
  if (!handler_dm_detail::require_admin(res, req)) return;
  auto rules = ListChatDMRules(req.query().get("status"));
  if (!rules) {
    log::printf("[chat] dm rules: {}", rules.error().message());
    return chatErr(res, 500, "failed");
  }
  json::Value out = json::Value::object();
  if (rules->empty()) {
    // No rules are sent as null, not as an empty array, so readers of the reply must accept both
    // null and a list.
    out["rules"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const ChatDMRule& r : *rules) {
      json::Value rj;
      to_json(rj, r);
      list.push_back(std::move(rj));
    }
    out["rules"] = std::move(list);
  }
  http::writeJSON(res, 200, out);
}

void ChatHandler::DMDecide(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  if (!handler_dm_detail::require_admin(res, req)) return;
  const std::string email = auth::GetEmail(req);
  int64_t ruleID = 0;
  std::string action;
  if (!readChatBody(req, {{"rule_id", &ruleID}, {"action", &action}}) || ruleID <= 0) {
    return chatErr(res, 400, "invalid request");
  }
  // Only these two exact words reach the storage call and, further down, the event sent to both
  // people.
  if (action != "approved" && action != "revoked") return chatErr(res, 400, "action must be approved or revoked");
  if (auto st = DecideChatDMRule(ruleID, action, email); !st) return chatErr(res, 500, "failed");
  // The decision call returns no pair, so the rules are listed again to find the two addresses. If
  // that fails or the rule is not among them, the events are skipped and the reply is still ok,
  // because the decision is already stored.
  if (auto rules = ListChatDMRules("")) {
    for (const ChatDMRule& r : *rules) {
      if (r.ID != ruleID) continue;
      json::Value ev = json::Value::object();
      // Roster changes use the same event name but carry "action"; this one carries "status" and
      // the two addresses, so a page tells them apart by their keys.
      ev["status"] = action;
      ev["user_a"] = r.UserA;
      ev["user_b"] = r.UserB;
      events().Broadcast(r.UserA, "chat_conversation", ev);
      events().Broadcast(r.UserB, "chat_conversation", ev);
      break;
    }
  }
  writeChatOK(res);
}

void ChatHandler::Search(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  const std::string q(trimChatText(req.query().get("q")));
  json::Value out = json::Value::object();
  // A blank query gives an empty array without searching, while a search with no hits gives null
  // below.
  if (q.empty()) {
    out["results"] = json::Value::array();
    return http::writeJSON(res, 200, out);
  }
  auto found = SearchChatMessages(email, q, handler_dm_detail::kSearchLimit);
  if (!found) {
    log::printf("[chat] search {}: {}", q, found.error().message());
    return chatErr(res, 500, "search failed");
  }
  if (found->empty()) {
    out["results"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const ChatMessage& m : *found) {
      json::Value mj;
      to_json(mj, m);
      list.push_back(std::move(mj));
    }
    out["results"] = std::move(list);
  }
  http::writeJSON(res, 200, out);
}

}  // namespace mq::chat
