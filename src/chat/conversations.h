// Chat conversations and their members: channels (public or private) and
// direct conversations, who belongs to each, with which role, and how far
// each member has read.
//
// Free functions over the process-wide pool (db::current(), taken at every
// call); no state, no locks, no transactions: each call is one or a few
// independent statements, safe from any thread. A missing row is an empty
// result without an error unless said otherwise; database errors come back
// unchanged. Addresses are compared as the engine compares them (MariaDB's
// collation ignores case, SQLite does not), except the creator guards, which
// ignore ASCII case on both.
//
// Roles: "owner", "admin", "member", "reply", "view". The creator of a channel
// gets "owner"; "owner" is never assigned later. The store guards only the
// creator (the conversation's created_by): the creator's role cannot be
// changed and the creator cannot be removed. Who may do what is decided by
// the HTTP layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/models.h"
#include "core/result.h"

namespace mq::chat {

// Inserts a channel, then the creator's participant row (role "owner").
// Returns the new conversation id. A slug that exists already:
// "a channel with that name already exists" (ErrorKind::Conflict). When the
// owner row fails its error is returned and the conversation row stays
// (two statements, no transaction).
Result<int64_t> CreateChatChannel(std::string_view name, std::string_view slug, std::string_view topic,
                                  bool isPrivate, std::string_view creator);

// The conversation, or nullopt.
Result<std::optional<ChatConversation>> GetChatConversation(int64_t id);

// The conversations `email` sees: every conversation with a participant row
// for it, and every public channel. Channels first, then direct
// conversations, each by id. Member rows carry the role, the read mark and
// the unread count (messages above the read mark not sent by the user,
// leaving out thread replies at or below the user's mark of their thread);
// a count that fails leaves 0. Non-members: IsMember false, MyRole "",
// Unread 0. One list query plus one count per member conversation.
Result<std::vector<ChatConversationWithMeta>> ListChatConversationsFor(std::string_view email);

// Membership of `email`: (true, role), or (false, "") without a row.
struct ChatMembership {
  bool IsMember = false;
  std::string Role;
};
Result<ChatMembership> IsChatParticipant(int64_t conversationID, std::string_view email);

// Changes a member's role. Errors, checked in this order:
// "channel not found" (no conversation, or its lookup failed);
// "invalid role" (not exactly "view", "member", "admin" or "reply");
// "the channel owner's access level is fixed" (the creator);
// "not a member of this channel" (no participant row). Setting the role a
// member already holds succeeds.
Status SetChatMemberRole(int64_t conversationID, std::string_view email, std::string_view role);

// Adds `email` with kind "human" and role "member". Errors "channel not found"
// (no conversation, or its lookup failed) and "not a channel" (a direct
// conversation). Joining again changes nothing. Private channels are not
// refused here.
Status JoinChatChannel(int64_t conversationID, std::string_view email);

// Deletes the participant row; no checks (the creator may leave).
Status LeaveChatChannel(int64_t conversationID, std::string_view email);

// Deletes a member's row. Errors "channel not found" and "the channel owner
// cannot be removed". Removing a non-member is no error.
Status RemoveChatMember(int64_t conversationID, std::string_view email);

// The members: role "owner" first, then "admin", then the rest; ties by
// address ascending. DisplayName is the users row's display name when not
// empty, else the address (so bots show their address).
Result<std::vector<ChatMember>> ListChatMembers(int64_t conversationID);

// Every users row that is not a participant yet, by address ascending.
// Bots are never candidates (they have no users row).
Result<std::vector<ChatInviteCandidate>> ListChatInviteCandidates(int64_t conversationID);

// Adds a participant: an empty kind means "human", an empty role "member".
// An existing participant stays untouched (no error). The conversation's kind
// is not checked.
Status InviteToChatConversation(int64_t conversationID, std::string_view email, std::string_view kind,
                                std::string_view role);

// The member's role; "" without a row or when the lookup fails.
std::string GetChatMemberRole(int64_t conversationID, std::string_view email);

// Every participant row of the conversation by row id.
Result<std::vector<ChatParticipant>> ListChatParticipants(int64_t conversationID);

// Every channel, public and private, by name (no name sorts as ""), then id.
Result<std::vector<ChatConversation>> ListAllChatChannels();

// The display name of the chat_users row of `email`; "" without a row.
Result<std::string> GetChatUserDisplayName(std::string_view email);

}  // namespace mq::chat
