// Channels and their members: listing, creating, joining and leaving
// channels, the member list, invitations, roles and removals, and the
// roster-change event that tells every page concerned.
#include <unordered_set>

#include "accounts/users.h"
#include "auth/auth.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "sse/hub.h"

namespace mq::chat {

namespace handler_channels_detail {

// Limits of the stored name and topic (characters, as MariaDB counts them).
constexpr size_t kMaxChannelName = 255;
constexpr size_t kMaxChannelTopic = 512;

// UTF-8 characters; an invalid byte counts as one.
size_t char_count(std::string_view s) {
  // Counts decoded steps, not bytes, so the result can be compared with column limits given in
  // characters: "é!" is three bytes but leaves n at 2.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    uint32_t cp = 0;
    const size_t len = text::decode_utf8(s, i, &cp);
    // A length of 0 means the byte at i did not decode. Stepping over one byte then keeps the loop
    // moving; adding 0 would repeat the same position forever.
    i += len ? len : 1;
  }
  return n;
}

// "owner" is not in the list, so Invite cannot hand that role out. The comparison is exact:
// "Admin" or an empty string is refused, which is why Invite fills in its default first.
bool invitable_role(std::string_view role) {
  return role == "admin" || role == "member" || role == "reply" || role == "view";
}

// An address as the member endpoints take it: trimmed, lower-cased.
std::string member_address(std::string_view raw) { return text::utf8_lower(trimChatText(raw)); }

// The channel, or nullopt when it is missing, unreadable or no channel.
std::optional<ChatConversation> find_channel(int64_t id) {
  // The result has two layers, a lookup that may fail and a row that may be absent. Both end as
  // nullopt here, so callers answer 404 even when the lookup itself failed. Kind is read last
  // because it needs a row.
  auto c = GetChatConversation(id);
  if (!c || !c->has_value() || (*c)->Kind != "channel") return std::nullopt;
  return std::move(**c);
}

}  // namespace handler_channels_detail

// One match is enough. The creator qualifies by address whatever role is stored, and an
// administrator qualifies with no role at all. The flags sent to pages and the checks in Invite,
// SetRole and Remove share this rule, so a change here moves both together.
bool chatManagesMembers(bool isAdmin, std::string_view createdBy, std::string_view email, std::string_view role) {
  return isAdmin || createdBy == email || role == "owner" || role == "admin";
}

// Builds the ASCII slug of a name: "Team Chat_2!" becomes "team-chat-2". Runs of separators are
// not collapsed, so "a - b" gives "a---b". An empty result means the name held no ASCII letter or
// digit, and callers must handle it.
std::string chatSlug(std::string_view name) {
  const std::string lower = text::utf8_lower(name);
  std::string out;
  out.reserve(lower.size());
  for (char ch : lower) {
    if (ch == ' ' || ch == '-' || ch == '_') {
      out.push_back('-');
    } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      // Bytes of multi-byte characters fall outside both ranges and are dropped without a
      // replacement, so "Café" ends as "caf".
      out.push_back(ch);
    }
  }
  // Cuts dashes at both ends: for "-ab-" first is 1 and last is 2, giving substr(1, 2), "ab". Once
  // first is found, the search for last cannot fail, so only first is tested against npos.
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

// Reads the participants at the moment of the call, so call it after the change is stored. Anyone
// the change took off the list must be named in extra to hear of it.
void ChatHandler::broadcastRosterChange(int64_t conversationID, const std::vector<std::string>& extra) {
  json::Value ev = json::Value::object();
  ev["action"] = "members_changed";
  ev["conversation_id"] = conversationID;
  sse::Hub& hub = events();
  std::unordered_set<std::string> told;
  auto tell = [&](const std::string& addr) {
    // insert reports false for an address already in the set, so someone both on the list and in
    // extra gets one event.
    if (addr.empty() || !told.insert(addr).second) return;
    hub.Broadcast(addr, "chat_conversation", ev);
  };
  // A failed listing is skipped without an error, since the change itself is already stored. The
  // addresses in extra are still told.
  if (auto parts = ListChatParticipants(conversationID)) {
    for (const ChatParticipant& p : *parts) tell(p.Email);
  }
  for (const std::string& addr : extra) tell(addr);
}

void ChatHandler::Channels(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  const bool isAdmin = auth::GetIsAdmin(req);
  auto list = ListChatConversationsFor(email);
  if (!list) return chatErr(res, 500, "failed");
  json::Value channels = json::Value::array();
  for (const ChatConversationWithMeta& c : *list) {
    // The list also feeds Bootstrap and can hold other kinds of conversation; those are left out
    // here.
    if (c.Kind != "channel") continue;
    json::Value row = json::Value::object();
    row["id"] = c.ID;
    row["name"] = c.Name;
    row["slug"] = c.Slug;
    row["topic"] = c.Topic;
    row["is_private"] = c.IsPrivate;
    row["is_member"] = c.IsMember;
    row["unread"] = c.Unread;
    row["my_role"] = c.MyRole;
    row["can_manage_members"] = chatManagesMembers(isAdmin, c.CreatedBy, email, c.MyRole);
    channels.push_back(std::move(row));
  }
  json::Value out = json::Value::object();
  // With no channels this stays an empty array, whereas Members writes null for an empty list.
  out["channels"] = std::move(channels);
  http::writeJSON(res, 200, out);
}

void ChatHandler::CreateChannel(http::Request& req, http::Response& res) {
  namespace d = handler_channels_detail;
  // On refusal the handler returns without writing anything, leaving the reply to the guard, which
  // is given res for that purpose.
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  std::string rawName, topic;
  bool isPrivate = false;
  // A field that is absent or null arrives as "" or false, so a missing name is caught by the
  // empty check below and a missing is_private creates a public channel.
  if (!readChatBody(req, {{"name", &rawName}, {"topic", &topic}, {"is_private", &isPrivate}})) {
    return chatErr(res, 400, "invalid request");
  }
  const std::string name(trimChatText(rawName));
  if (name.empty()) return chatErr(res, 400, "name required");
  // The columns hold 255 and 512 characters: MariaDB refuses more, SQLite
  // would keep it, so both engines are held to the same limits here.
  if (d::char_count(name) > d::kMaxChannelName) return chatErr(res, 400, "name too long");
  const std::string slug = chatSlug(name);
  // A name can pass the empty check and still have no slug, for example "!!!" or one written
  // wholly in non-Latin letters.
  if (slug.empty()) return chatErr(res, 400, "invalid channel name");
  // Unlike the name, the topic is measured and passed on untrimmed, so surrounding spaces count
  // towards the 512.
  if (d::char_count(topic) > d::kMaxChannelTopic) return chatErr(res, 400, "topic too long");
  auto id = CreateChatChannel(name, slug, topic, isPrivate, email);
  // Every failure of the creation is answered as a conflict, with the storage layer's own message
  // shown to the client.
  if (!id) return chatErr(res, 409, id.error().message());
  json::Value out = json::Value::object();
  out["id"] = *id;
  out["slug"] = slug;
  http::writeJSON(res, 200, out);
}

void ChatHandler::Join(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0;
  // readChatBody sets a missing or null id to 0, so the test for a positive id also covers a body
  // without one.
  if (!readChatBody(req, {{"conversation_id", &convID}}) || convID <= 0) {
    return chatErr(res, 400, "invalid request");
  }
  auto conv = handler_channels_detail::find_channel(convID);
  if (!conv) return chatErr(res, 404, "channel not found");
  // Decided before any look at membership, so someone already in a private channel gets this
  // refusal too.
  if (conv->IsPrivate) return chatErr(res, 403, "private channel \u2014 ask for an invite");
  if (auto st = JoinChatChannel(convID, email); !st) return chatErr(res, 500, "join failed");
  writeChatOK(res);
}

void ChatHandler::Leave(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0;
  if (!readChatBody(req, {{"conversation_id", &convID}}) || convID <= 0) {
    return chatErr(res, 400, "invalid request");
  }
  // Only the existence and kind matter here, so the result is dropped. Another kind of
  // conversation gets the same 404 as an unknown id.
  if (!handler_channels_detail::find_channel(convID)) return chatErr(res, 404, "channel not found");
  if (auto st = LeaveChatChannel(convID, email); !st) return chatErr(res, 500, "leave failed");
  broadcastRosterChange(convID, {});
  writeChatOK(res);
}

void ChatHandler::Members(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  // A missing or unparsable id comes back as 0 and is refused by the next check.
  const int64_t convID = queryID(req, "conversation_id");
  if (convID <= 0) return chatErr(res, 400, "conversation_id required");
  auto conv = handler_channels_detail::find_channel(convID);
  if (!conv) return chatErr(res, 404, "channel not found");
  auto membership = IsChatParticipant(convID, email);
  if (!membership) return chatErr(res, 500, "lookup failed");
  // There is no exception for administrators here: they too must be in the channel to read its
  // member list.
  if (!membership->IsMember) return chatErr(res, 403, "not a participant");
  auto members = ListChatMembers(convID);
  if (!members) {
    log::printf("[chat] members conv={}: {}", convID, members.error().message());
    return chatErr(res, 500, "failed to load members");
  }
  // Worked out once for the caller; the flags of each member below narrow it further.
  const bool canManage = chatManagesMembers(auth::GetIsAdmin(req), conv->CreatedBy, email, membership->Role);
  // Map-shaped, like its member objects: keys in byte order.
  json::Map out = json::Map::object();
  if (members->empty()) {
    out["members"] = nullptr;
  } else {
    json::Map list = json::Map::array();
    for (const ChatMember& m : *members) {
      json::Map mj;
      to_json(mj, m);
      // Ownership goes by the creator's address, not by a stored role. For a manager, a bot gets
      // can_remove true and can_change_role false, while the creator's row has both false whoever
      // asks.
      const bool isOwner = m.Email == conv->CreatedBy;
      mj["is_owner"] = isOwner;
      mj["can_remove"] = canManage && !isOwner;
      mj["can_change_role"] = canManage && !isOwner && m.Kind != "bot";
      list.push_back(std::move(mj));
    }
    out["members"] = std::move(list);
  }
  out["can_manage"] = canManage;
  out["my_role"] = membership->Role;
  http::writeJSON(res, 200, out);
}

void ChatHandler::InviteUsers(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  const int64_t convID = queryID(req, "conversation_id");
  if (convID <= 0) return chatErr(res, 400, "conversation_id required");
  if (!handler_channels_detail::find_channel(convID)) return chatErr(res, 404, "channel not found");
  auto membership = IsChatParticipant(convID, email);
  if (!membership) return chatErr(res, 500, "lookup failed");
  // Membership is enough to see the candidates; the stricter manager rule is applied in Invite.
  if (!membership->IsMember) return chatErr(res, 403, "not a participant");
  auto list = ListChatInviteCandidates(convID);
  if (!list) {
    log::printf("[chat] invite candidates conv={}: {}", convID, list.error().message());
    return chatErr(res, 500, "failed to load users");
  }
  writeChatUsers(res, *list);
}

void ChatHandler::Invite(http::Request& req, http::Response& res) {
  namespace d = handler_channels_detail;
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0;
  std::vector<std::string> emails;
  std::string role;
  if (!readChatBody(req, {{"conversation_id", &convID}, {"emails", &emails}, {"role", &role}}) || convID <= 0 ||
      emails.empty()) {
    return chatErr(res, 400, "conversation_id and emails required");
  }
  // The default has to be set after the body is read, because readChatBody clears the target when
  // the field is absent.
  if (role.empty()) role = "member";
  if (!d::invitable_role(role)) return chatErr(res, 400, "role must be admin, member, reply, or view");
  auto conv = d::find_channel(convID);
  if (!conv) return chatErr(res, 404, "channel not found");
  auto membership = IsChatParticipant(convID, email);
  if (!membership) return chatErr(res, 500, "lookup failed");
  if (!membership->IsMember) return chatErr(res, 403, "not a participant");
  if (!chatManagesMembers(auth::GetIsAdmin(req), conv->CreatedBy, email, membership->Role)) {
    return chatErr(res, 403, "only channel admins can add members");
  }

  // Holds the addresses that really went through. A blank, unknown or failing one is passed over
  // without ending the request: with one blank, one unknown and one valid entry, the reply is 200
  // and names just the valid one.
  std::vector<std::string> added;
  for (const std::string& raw : emails) {
    const std::string addr = d::member_address(raw);
    if (addr.empty()) continue;
    // Exactly that address among the accounts (MariaDB's collation also
    // finds other spellings of it).
    auto user = accounts::GetUser(addr);
    if (!user || !user->has_value() || (*user)->Email != addr) continue;
    if (auto st = InviteToChatConversation(convID, addr, "human", role); !st) {
      log::printf("[chat] invite conv={} {}: {}", convID, addr, st.error().message());
      continue;
    }
    added.push_back(addr);
  }
  // Also reached when the accounts exist but each invitation failed to store; those failures
  // appear only in the log.
  if (added.empty()) return chatErr(res, 400, "no valid users to add");
  // One event after the loop covers the whole batch, and the list it reads then includes the
  // people just added.
  broadcastRosterChange(convID, {});
  json::Value out = json::Value::object();
  out["ok"] = "1";
  out["added"] = added;
  http::writeJSON(res, 200, out);
}

void ChatHandler::SetRole(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0;
  std::string rawTarget, role;
  if (!readChatBody(req, {{"conversation_id", &convID}, {"target", &rawTarget}, {"role", &role}}) ||
      convID <= 0 || trimChatText(rawTarget).empty() || role.empty()) {
    return chatErr(res, 400, "conversation_id, target and role required");
  }
  auto conv = handler_channels_detail::find_channel(convID);
  if (!conv) return chatErr(res, 404, "channel not found");
  auto membership = IsChatParticipant(convID, email);
  if (!membership) return chatErr(res, 500, "lookup failed");
  if (!membership->IsMember) return chatErr(res, 403, "not a participant");
  if (!chatManagesMembers(auth::GetIsAdmin(req), conv->CreatedBy, email, membership->Role)) {
    return chatErr(res, 403, "only channel admins can change member permissions");
  }
  const std::string target = handler_channels_detail::member_address(rawTarget);
  // The role is not checked against a list in this handler: SetChatMemberRole decides, and any
  // failure it reports becomes a 403 with its message.
  if (auto st = SetChatMemberRole(convID, target, role); !st) return chatErr(res, 403, st.error().message());
  broadcastRosterChange(convID, {});
  writeChatOK(res);
}

void ChatHandler::Remove(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0;
  std::string rawTarget;
  if (!readChatBody(req, {{"conversation_id", &convID}, {"target", &rawTarget}}) || convID <= 0 ||
      trimChatText(rawTarget).empty()) {
    return chatErr(res, 400, "conversation_id and target required");
  }
  auto conv = handler_channels_detail::find_channel(convID);
  if (!conv) return chatErr(res, 404, "channel not found");
  // Membership is not required: the manager rule alone decides.
  const std::string myRole = GetChatMemberRole(convID, email);
  if (!chatManagesMembers(auth::GetIsAdmin(req), conv->CreatedBy, email, myRole)) {
    return chatErr(res, 403, "only channel admins can remove members");
  }
  const std::string target = handler_channels_detail::member_address(rawTarget);
  // Stops a creator from removing themselves here and points them to Leave. The target was
  // lower-cased first, so other capitals in the request do not get round the comparison.
  if (target == email && email == conv->CreatedBy) return chatErr(res, 400, "use leave channel instead");
  if (auto st = RemoveChatMember(convID, target); !st) return chatErr(res, 403, st.error().message());
  // The removed address is passed separately because the list read after the removal no longer has
  // to contain it.
  broadcastRosterChange(convID, {target});
  writeChatOK(res);
}

}  // namespace mq::chat
