// Sending messages and the live chat events: Send, the fan-out of a stored
// message, the read marks and typing.
#include <fmt/format.h>

#include "accounts/settings.h"
#include "apns/apns.h"
#include "auth/auth.h"
#include "chat/attachments.h"
#include "chat/bot_delivery.h"
#include "chat/conversations.h"
#include "chat/dm.h"
#include "chat/handler.h"
#include "chat/messages.h"
#include "chat/render.h"
#include "core/json.h"
#include "core/log.h"
#include "core/tasks.h"
#include "core/text.h"
#include "delegation/guard.h"
#include "fcm/fcm.h"
#include "sse/hub.h"
#include "sse/relay.h"

namespace mq::chat {

// The bot delivery of the sends and the runner its tasks run on; the
// runner's end (after the delivery's) waits for them.
struct ChatBackground {
  explicit ChatBackground(const config::Config& cfg) : delivery(cfg, tasks) {}
  TaskRunner tasks;
  BotDelivery delivery;
};

namespace handler_send_detail {

constexpr size_t kPreviewBytes = 140;

bool may_post_root(std::string_view role) { return role == "owner" || role == "admin" || role == "member"; }

// The part of the address before the first "@"; the whole address when
// there is none or nothing before it.
std::string address_name(std::string_view email) {
  const size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(email);
  return std::string(email.substr(0, at));
}

// Participants other than the sender (exact address) who are not bots.
bool wants_push(const ChatParticipant& p, std::string_view sender) {
  return p.Email != sender && p.ParticipantKind != "bot";
}

std::string display_or_address(const std::string& email) {
  auto name = GetChatUserDisplayName(email);
  if (name && !name->empty()) return *name;
  return email;
}

}  // namespace handler_send_detail

std::string_view trimChatText(std::string_view s) {
  size_t start = 0;
  while (size_t n = text::space_at(s, start)) start += n;
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    if (size_t n = text::space_at(s, i)) {
      i += n;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = text::decode_utf8(s, i, &cp);
    i += len ? len : 1;
    end = i;
  }
  return s.substr(start, end - start);
}

std::string chatPreview(std::string_view md) {
  std::string_view t = trimChatText(md);
  if (t.size() <= handler_send_detail::kPreviewBytes) return std::string(t);
  // Back off to the start of the character that byte 140 falls in: a cut
  // inside a character would reach the phones as U+FFFD.
  size_t cut = handler_send_detail::kPreviewBytes;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
  return std::string(t.substr(0, cut)) + "\u2026";
}

std::string chatDMLabel(const ChatConversation&, const std::vector<ChatParticipant>& participants,
                        std::string_view viewer) {
  const ChatParticipant* pick = nullptr;
  for (const ChatParticipant& p : participants) {
    if (p.Email != viewer && p.ParticipantKind == "human") {
      pick = &p;
      break;
    }
  }
  if (!pick) {
    for (const ChatParticipant& p : participants) {
      if (p.Email != viewer) {
        pick = &p;
        break;
      }
    }
  }
  if (!pick) return "Direct message";
  return handler_send_detail::display_or_address(pick->Email);
}

sse::Hub& ChatHandler::events() { return hub ? *hub : sse::process_hub(); }

BotDelivery& ChatHandler::bots() {
  std::call_once(backgroundOnce, [this] { background = std::make_shared<ChatBackground>(cfg); });
  return background->delivery;
}

void ChatHandler::broadcastMessage(const ChatConversation& conv, const ChatMessage& msg) {
  namespace d = handler_send_detail;
  auto parts = ListChatParticipants(conv.ID);
  if (!parts) {
    log::printf("[chat] broadcast participants conv={}: {}", conv.ID, parts.error().message());
    return;
  }
  int64_t replyCount = msg.ReplyCount;
  if (msg.ThreadRootID > 0) DBCountThreadReplies(msg.ThreadRootID, &replyCount);
  std::string senderName = d::address_name(msg.SenderEmail);
  if (auto name = GetChatUserDisplayName(msg.SenderEmail); name && !name->empty()) senderName = *name;
  const std::string preview = chatPreview(msg.BodyMD);

  json::Value message;
  to_json(message, msg);
  json::Value payload = json::Value::object();
  payload["conversation_id"] = conv.ID;
  payload["message"] = std::move(message);
  payload["thread_root_id"] = msg.ThreadRootID;
  payload["reply_count"] = replyCount;
  payload["kind"] = conv.Kind;
  payload["sender_name"] = senderName;
  payload["preview"] = preview;
  payload["conv_name"] = conv.Name;

  // Who may get a push, and whether their notifications are on: one read
  // for the whole list (a channel may have hundreds of members).
  std::vector<std::string> recipients;
  for (const ChatParticipant& p : *parts) {
    if (d::wants_push(p, msg.SenderEmail)) recipients.push_back(p.Email);
  }
  const std::vector<bool> notify = accounts::GetUsersNotificationsEnabled(recipients);

  sse::Hub& hub = events();
  size_t next = 0;
  for (const ChatParticipant& p : *parts) {
    const std::string convName = conv.Kind == "dm" ? chatDMLabel(conv, *parts, p.Email) : conv.Name;
    payload["conv_name"] = convName;
    hub.Broadcast(p.Email, "chat_message", payload);
    if (!d::wants_push(p, msg.SenderEmail)) continue;
    if (!notify[next++]) continue;
    apns::NotifyChat(p.Email, senderName, convName, preview, conv.ID, msg.ThreadRootID, conv.Kind);
    fcm::NotifyChat(p.Email, senderName, convName, preview, conv.ID, msg.ThreadRootID, conv.Kind);
  }
}

void ChatHandler::Send(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "send")) return;
  const std::string email = auth::GetEmail(req);
  const bool isAdmin = auth::GetIsAdmin(req);
  int64_t convID = 0, threadRoot = 0, replyTo = 0;
  std::string bodyMD;
  if (!readChatBody(req, {{"conversation_id", &convID},
                          {"body_md", &bodyMD},
                          {"thread_root_id", &threadRoot},
                          {"reply_to_id", &replyTo}})) {
    return chatErr(res, 400, "invalid request");
  }
  const std::string md(trimChatText(bodyMD));
  if (convID <= 0 || md.empty()) return chatErr(res, 400, "conversation_id and body required");

  auto found = GetChatConversation(convID);
  if (!found || !found->has_value()) return chatErr(res, 404, "conversation not found");
  const ChatConversation conv = std::move(**found);
  auto membership = IsChatParticipant(convID, email);
  if (!membership) return chatErr(res, 500, "lookup failed");
  if (!membership->IsMember) return chatErr(res, 403, "not a participant");
  if (conv.Kind == "channel" && !isAdmin) {
    const std::string& role = membership->Role;
    if (threadRoot > 0 && (role.empty() || role == "view")) {
      return chatErr(res, 403, "view-only members cannot reply in this channel");
    }
    if (threadRoot <= 0 && !handler_send_detail::may_post_root(role)) {
      return chatErr(res, 403, "reply-only members cannot post new messages in this channel");
    }
  }
  if (conv.Kind == "dm") {
    auto parts = ListChatParticipants(convID);
    if (!parts) return chatErr(res, 500, "lookup failed");
    if (parts->size() == 2) {
      auto allowed = ChatDMAllowed((*parts)[0].Email, (*parts)[1].Email);
      if (!allowed.Allowed || !allowed.Lookup) return chatErr(res, 403, "an administrator has blocked this DM");
    }
  }
  if (threadRoot > 0) {
    auto root = GetChatMessage(threadRoot);
    if (!root || !root->has_value() || (*root)->ConversationID != convID) {
      return chatErr(res, 400, "invalid thread_root_id");
    }
  }

  ChatMessage msg;
  msg.ConversationID = convID;
  msg.SenderEmail = email;
  msg.SenderKind = "human";
  msg.BodyMD = md;
  msg.BodyHTML = RenderAndSanitize(md);
  const std::vector<int64_t> refs = attachmentRefsInMD(md);
  if (!refs.empty()) {
    msg.BodyHTML = RenderAttachmentRefs(
        msg.BodyHTML, [&email](int64_t id) { return resolveChatAttachment(id, email); });
  }
  msg.ThreadRootID = threadRoot > 0 ? threadRoot : 0;
  msg.ReplyToID = replyTo > 0 ? replyTo : 0;
  auto id = InsertChatMessage(msg);
  if (!id) {
    log::printf("[chat] insert for {}: {}", email, id.error().message());
    return chatErr(res, 500, "failed to send");
  }
  msg.ID = *id;
  msg.CreatedAt = clock->now().in_utc();

  if (!refs.empty()) {
    if (auto claimed = claimAttachments(msg.ID, convID, refs, email); !claimed) {
      log::printf("[chat] claim attachments msg={}: {}", msg.ID, claimed.error().message());
    } else if (auto list = ListChatAttachmentsForMessage(msg.ID)) {
      msg.Attachments = std::move(*list);
    }
  }
  if (msg.ThreadRootID > 0) {
    (void)SetChatThreadRead(msg.ThreadRootID, email, msg.ID);
  } else {
    (void)MarkChatRead(convID, email, msg.ID);
  }
  broadcastMessage(conv, msg);
  bots().StartNotifyBots(msg, conv);

  json::Value out;
  to_json(out, msg);
  http::writeJSON(res, 200, out);
}

void ChatHandler::Read(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0, msgID = 0, threadRoot = 0, threadMsg = 0;
  if (!readChatBody(req, {{"conversation_id", &convID},
                          {"msg_id", &msgID},
                          {"thread_root_id", &threadRoot},
                          {"thread_msg_id", &threadMsg}})) {
    return chatErr(res, 400, "invalid request");
  }
  if (convID <= 0 || msgID <= 0) return chatErr(res, 400, "conversation_id and msg_id required");
  auto membership = IsChatParticipant(convID, email);
  if (!membership || !membership->IsMember) return chatErr(res, 403, "not a participant");
  if (auto st = MarkChatRead(convID, email, msgID); !st) return chatErr(res, 500, "failed");
  if (threadRoot > 0) {
    if (auto st = SetChatThreadRead(threadRoot, email, threadMsg > 0 ? threadMsg : msgID); !st) {
      return chatErr(res, 500, "thread read failed");
    }
  }
  int64_t convUnread = 0;
  if (auto list = ListChatConversationsFor(email)) {
    for (const ChatConversationWithMeta& c : *list) {
      if (c.ID == convID) {
        convUnread = c.Unread;
        break;
      }
    }
  }
  const int64_t unread = ChatUnreadTotal(email);

  json::Value ev = json::Value::object();
  ev["conversation_id"] = convID;
  ev["msg_id"] = msgID;
  ev["thread_root_id"] = threadRoot;
  ev["conv_unread"] = convUnread;
  ev["unread"] = unread;
  events().Broadcast(email, "chat_read", ev);

  json::Value out = json::Value::object();
  out["ok"] = "1";
  out["unread"] = unread;
  out["conv_unread"] = convUnread;
  http::writeJSON(res, 200, out);
}

void ChatHandler::Typing(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "send")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0;
  if (!readChatBody(req, {{"conversation_id", &convID}}) || convID <= 0) {
    return chatErr(res, 400, "invalid request");
  }
  auto membership = IsChatParticipant(convID, email);
  if (!membership || !membership->IsMember) return chatErr(res, 403, "not a participant");
  auto conv = GetChatConversation(convID);
  if (!conv || !conv->has_value()) return chatErr(res, 404, "not found");
  if (auto parts = ListChatParticipants(convID)) {
    json::Value ev = json::Value::object();
    ev["conversation_id"] = convID;
    ev["email"] = email;
    sse::Hub& hub = events();
    for (const ChatParticipant& p : *parts) {
      if (p.Email != email) hub.Broadcast(p.Email, "chat_typing", ev);
    }
  }
  writeChatOK(res);
}

}  // namespace mq::chat
