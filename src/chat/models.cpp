/*
 * Turns chat records into JSON objects, one to_json overload per record. Each overload first
 * replaces whatever its target held with an empty object and then names its keys by hand, so a
 * field added to a struct stays out of the JSON until a line is added here. Conversation keys are
 * shared through put_conversation, and a message embeds its attachments through the attachment
 * overload. Times go out through rfc3339, and optional ones are written only when they are set.
 */
#include "chat/models.h"

namespace mq::chat {

namespace {

// Adds its keys without resetting j, so the caller must already have made j an object. Both
// conversation overloads go through it, which keeps their common keys equal and in front.
void put_conversation(json::Value& j, const ChatConversation& c) {
  j["id"] = c.ID;
  j["kind"] = c.Kind;
  j["name"] = c.Name;
  j["slug"] = c.Slug;
  j["topic"] = c.Topic;
  j["is_private"] = c.IsPrivate;
  j["created_by"] = c.CreatedBy;
  j["created_at"] = rfc3339(c.CreatedAt);
}

}  // namespace

void to_json(json::Value& j, const ChatConversation& c) {
  j = json::Value::object();
  put_conversation(j, c);
}

void to_json(json::Value& j, const ChatParticipant& p) {
  j = json::Value::object();
  j["id"] = p.ID;
  j["conversation_id"] = p.ConversationID;
  j["email"] = p.Email;
  j["participant_kind"] = p.ParticipantKind;
  j["role"] = p.Role;
  j["last_read_msg_id"] = p.LastReadMsgID;
  j["muted"] = p.Muted;
  j["joined_at"] = rfc3339(p.JoinedAt);
}

void to_json(json::Value& j, const ChatConversationWithMeta& c) {
  j = json::Value::object();
  // The derived record binds to its ChatConversation base here; the viewer's own keys then follow
  // the shared ones.
  put_conversation(j, c);
  j["is_member"] = c.IsMember;
  j["unread"] = c.Unread;
  j["last_msg_id"] = c.LastMsgID;
  j["my_role"] = c.MyRole;
  j["can_manage_members"] = c.CanManageMembers;
}

void to_json(json::Value& j, const ChatAttachment& a) {
  j = json::Value::object();
  j["id"] = a.ID;
  j["message_id"] = a.MessageID;
  j["filename"] = a.Filename;
  j["content_type"] = a.ContentType;
  j["size"] = a.Size;
  // Width and height are dropped independently, so a reader must not take the presence of one as
  // proof of the other.
  json::put_omitempty(j, "width", a.Width);
  json::put_omitempty(j, "height", a.Height);
  j["created_at"] = rfc3339(a.CreatedAt);
}

void to_json(json::Value& j, const ChatMessage& m) {
  j = json::Value::object();
  j["id"] = m.ID;
  j["conversation_id"] = m.ConversationID;
  j["sender_email"] = m.SenderEmail;
  j["sender_kind"] = m.SenderKind;
  j["body_md"] = m.BodyMD;
  j["body_html"] = m.BodyHTML;
  // Both ids are written even when 0, so a root message carries "thread_root_id": 0 rather than
  // lacking the key.
  j["thread_root_id"] = m.ThreadRootID;
  j["reply_to_id"] = m.ReplyToID;
  json::put_omitempty(j, "fed_origin_url", m.FedOriginURL);
  json::put_omitempty(j, "fed_origin_sender", m.FedOriginSender);
  if (m.EditedAt) j["edited_at"] = rfc3339(*m.EditedAt);
  if (m.DeletedAt) j["deleted_at"] = rfc3339(*m.DeletedAt);
  j["created_at"] = rfc3339(m.CreatedAt);
  json::put_omitempty(j, "reply_count", m.ReplyCount);
  json::put_omitempty(j, "last_activity_id", m.LastActivityID);
  // Without attachments the key is absent, not an empty array.
  if (!m.Attachments.empty()) {
    json::Value list = json::Value::array();
    for (const ChatAttachment& a : m.Attachments) {
      // A fresh value for each round, since the previous one was moved into the list.
      json::Value aj;
      to_json(aj, a);
      list.push_back(std::move(aj));
    }
    j["attachments"] = std::move(list);
  }
}

void to_json(json::Map& j, const ChatMember& m) {
  j = json::Map::object();
  j["email"] = m.Email;
  j["kind"] = m.Kind;
  j["role"] = m.Role;
  j["display_name"] = m.DisplayName;
}

void to_json(json::Map& j, const ChatInviteCandidate& c) {
  j = json::Map::object();
  j["email"] = c.Email;
  j["display_name"] = c.DisplayName;
}

void to_json(json::Value& j, const ChatDMRule& r) {
  j = json::Value::object();
  j["id"] = r.ID;
  j["user_a"] = r.UserA;
  j["user_b"] = r.UserB;
  j["kind"] = r.Kind;
  json::put_omitempty(j, "fed_link_id", r.FedLinkID);
  j["status"] = r.Status;
  j["requested_by"] = r.RequestedBy;
  json::put_omitempty(j, "decided_by", r.DecidedBy);
  j["created_at"] = rfc3339(r.CreatedAt);
  if (r.DecidedAt) j["decided_at"] = rfc3339(*r.DecidedAt);
}

void to_json(json::Value& j, const ChatBot& b) {
  j = json::Value::object();
  j["id"] = b.ID;
  j["chat_user_email"] = b.ChatUserEmail;
  j["name"] = b.Name;
  j["webhook_url"] = b.WebhookURL;
  j["created_by"] = b.CreatedBy;
  j["created_at"] = rfc3339(b.CreatedAt);
}

void to_json(json::Value& j, const ChatBotSubscription& s) {
  j = json::Value::object();
  j["id"] = s.ID;
  j["bot_email"] = s.BotEmail;
  j["conversation_id"] = s.ConversationID;
  j["mention_only"] = s.MentionOnly;
}

}  // namespace mq::chat
