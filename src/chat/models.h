// The records of the chat store: conversations, participants, messages and
// attachments, with their JSON forms.
//
// Plain values with no tie to the database. JSON keys follow declaration
// order; fields documented "left out when empty" are dropped when "", 0,
// absent or an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace mq::chat {

// A channel (kind "channel", public or private) or a direct conversation
// (kind "dm"). NULL name, slug and topic read as "".
struct ChatConversation {
  int64_t ID = 0;
  std::string Kind;
  std::string Name;
  std::string Slug;
  std::string Topic;
  bool IsPrivate = false;
  std::string CreatedBy;  // the creator's address
  Time CreatedAt;
  friend bool operator==(const ChatConversation&, const ChatConversation&) = default;
};

// One member of a conversation: a user or a bot.
struct ChatParticipant {
  int64_t ID = 0;
  int64_t ConversationID = 0;
  std::string Email;
  std::string ParticipantKind;  // "human" or "bot"
  std::string Role;             // "owner", "admin", "member", "reply" or "view"
  int64_t LastReadMsgID = 0;    // highest message id read in the conversation
  bool Muted = false;
  Time JoinedAt;
  friend bool operator==(const ChatParticipant&, const ChatParticipant&) = default;
};

// A conversation as one user sees it in the conversation list.
struct ChatConversationWithMeta : ChatConversation {
  bool IsMember = false;
  int64_t Unread = 0;
  int64_t LastMsgID = 0;  // highest message id of the conversation, 0 when empty
  int64_t LastRead = 0;   // the member's read mark; never serialised
  std::string MyRole;     // "" for non-members
  bool CanManageMembers = false;  // left false by the store; the HTTP layer fills it
};

// A stored file bound to a message (or not yet bound: MessageID 0).
struct ChatAttachment {
  int64_t ID = 0;
  int64_t MessageID = 0;
  std::string Filename;
  std::string ContentType;
  int64_t Size = 0;
  std::string StoragePath;  // never serialised
  std::string ContentHash;  // never serialised
  std::string UploadedBy;   // the uploader's address; never serialised
  int64_t Width = 0;        // pixels, 0 when unknown
  int64_t Height = 0;
  Time CreatedAt;
  friend bool operator==(const ChatAttachment&, const ChatAttachment&) = default;
};

// A chat message. NULL text reads "", NULL ids 0. ReplyCount and
// LastActivityID are computed by the list operations; callers fill
// Attachments.
struct ChatMessage {
  int64_t ID = 0;
  int64_t ConversationID = 0;
  std::string SenderEmail;
  std::string SenderKind;  // "human" or "bot"
  std::string BodyMD;      // the Markdown source
  std::string BodyHTML;    // the rendered, sanitised HTML
  int64_t ThreadRootID = 0;  // 0 for a root
  int64_t ReplyToID = 0;
  std::string FedOriginURL;
  std::string FedOriginSender;
  std::optional<Time> EditedAt;
  std::optional<Time> DeletedAt;
  Time CreatedAt;
  int64_t ReplyCount = 0;
  int64_t LastActivityID = 0;
  std::vector<ChatAttachment> Attachments;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// One member as the member list shows it (a map-shaped reply: keys in byte
// order). DisplayName is the user's display name, else the address.
struct ChatMember {
  std::string Email;
  std::string Kind;  // the participant kind
  std::string Role;
  std::string DisplayName;
  friend bool operator==(const ChatMember&, const ChatMember&) = default;
};

// A user who could be invited (a map-shaped reply).
struct ChatInviteCandidate {
  std::string Email;
  std::string DisplayName;
  friend bool operator==(const ChatInviteCandidate&, const ChatInviteCandidate&) = default;
};

// The decision on one user pair: UserA is the byte-wise smaller address.
// Status "approved", "revoked" or "requested"; DecidedBy "auto" for
// automatic approvals, else the deciding administrator. FedLinkID (NULL
// reads 0) and DecidedBy (NULL reads "") are left out when empty, DecidedAt
// when absent.
struct ChatDMRule {
  int64_t ID = 0;
  std::string UserA;
  std::string UserB;
  std::string Kind;
  int64_t FedLinkID = 0;
  std::string Status;
  std::string RequestedBy;
  std::string DecidedBy;
  Time CreatedAt;
  std::optional<Time> DecidedAt;
  friend bool operator==(const ChatDMRule&, const ChatDMRule&) = default;
};

// Someone to start a direct conversation with (a map-shaped reply, the same
// form as an invite candidate).
using ChatDMCandidate = ChatInviteCandidate;

// A bot. Secret holds the stored form of the webhook signing secret (read
// the plain one with ChatBotWebhookSecret) and is never serialised.
struct ChatBot {
  int64_t ID = 0;
  std::string ChatUserEmail;
  std::string Name;
  std::string WebhookURL;
  std::string Secret;
  std::string CreatedBy;
  Time CreatedAt;
  friend bool operator==(const ChatBot&, const ChatBot&) = default;
};

// A bot in one conversation: MentionOnly delivers only messages that
// mention the bot (or its threads), else every message.
struct ChatBotSubscription {
  int64_t ID = 0;
  std::string BotEmail;
  int64_t ConversationID = 0;
  bool MentionOnly = false;
  friend bool operator==(const ChatBotSubscription&, const ChatBotSubscription&) = default;
};

void to_json(json::Value& j, const ChatConversation& c);
void to_json(json::Value& j, const ChatParticipant& p);
void to_json(json::Value& j, const ChatConversationWithMeta& c);
void to_json(json::Value& j, const ChatAttachment& a);
void to_json(json::Value& j, const ChatMessage& m);
void to_json(json::Map& j, const ChatMember& m);
void to_json(json::Map& j, const ChatInviteCandidate& c);
void to_json(json::Value& j, const ChatDMRule& r);
void to_json(json::Value& j, const ChatBot& b);
void to_json(json::Value& j, const ChatBotSubscription& s);

}  // namespace mq::chat
