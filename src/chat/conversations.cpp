/*
 * Reads and writes chat conversations and their participant rows. Role changes, joins and removals
 * first load the conversation and refuse what it does not allow, then touch chat_participants. For
 * the role and removal guards the owner is the address in created_by, whatever role the
 * participant row holds. Joining and inviting skip a row that exists and leaving accepts one that
 * is gone, so these calls can be repeated.
 */
#include "chat/conversations.h"

#include <fmt/format.h>

#include "chat/internal.h"

namespace mq::chat {

using detail::pool;

namespace {

// `sql` has to select detail::kConversationColumns first, since the scan starts at column 0. A row
// that does not scan fails the whole read.
Result<std::vector<ChatConversation>> read_conversations(db::Pool& p, std::string_view sql, const db::Args& args) {
  auto rows = p.query(sql, args);
  if (!rows) return fail(rows.error());
  std::vector<ChatConversation> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatConversation c;
    if (auto s = detail::scan_conversation(row, 0, c); !s) return fail(s.error());
    out.push_back(std::move(c));
  }
  return out;
}

// The conversation for the membership guards: a failed lookup counts as
// missing.
std::optional<ChatConversation> find_conversation(int64_t id) {
  // Two layers are unwrapped: a failed Result and an empty optional both end as nullopt. The
  // guards then refuse with "channel not found" even when the database was the cause.
  auto c = GetChatConversation(id);
  if (!c) return std::nullopt;
  return *c;
}

// "owner" is not in the list, so SetChatMemberRole cannot hand it out; CreateChatChannel writes
// it. The comparison is exact, so "Admin" is refused.
bool is_assignable_role(std::string_view role) {
  return role == "view" || role == "member" || role == "admin" || role == "reply";
}

}  // namespace

Result<int64_t> CreateChatChannel(std::string_view name, std::string_view slug, std::string_view topic,
                                  bool isPrivate, std::string_view creator) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto ins = (*p)->exec(
      "INSERT INTO chat_conversations (kind, name, slug, topic, is_private, created_by) "
      "VALUES ('channel', ?, ?, ?, ?, ?)",
      {name, slug, topic, isPrivate, creator});
  if (!ins) {
    if (db::is_unique_violation(ins.error()))
      return fail("a channel with that name already exists", ErrorKind::Conflict);
    return fail(ins.error());
  }
  const int64_t id = ins->last_insert_id;
  // The owner row needs the new channel's id, so it comes second. Ownership then stands in two
  // places: created_by, which the guards compare, and this role, which ListChatMembers sorts by.
  auto owner = (*p)->exec(
      "INSERT INTO chat_participants (conversation_id, email, role) VALUES (?, ?, 'owner')", {id, creator});
  if (!owner) return fail(owner.error());
  return id;
}

Result<std::optional<ChatConversation>> GetChatConversation(int64_t id) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto list = read_conversations(
      **p, fmt::format("SELECT {} FROM chat_conversations c WHERE c.id = ?", detail::kConversationColumns), {id});
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<ChatConversation>{};
  return std::optional<ChatConversation>{std::move(list->front())};
}

Result<std::vector<ChatConversationWithMeta>> ListChatConversationsFor(std::string_view email) {
  auto p = pool();
  if (!p) return fail(p.error());
  // The list and the unread counts share one connection, because a prepared statement belongs to
  // the connection it was prepared on.
  auto conn = (*p)->acquire();
  if (!conn) return fail(conn.error());
  // The address sits in the join condition, not in WHERE, so a public channel without a
  // participant row for this user stays in the result with a NULL p.id. Private channels and other
  // kinds appear only for participants. Channels come first, each group by id.
  auto rows = conn->query(
      fmt::format("SELECT {}, p.id, COALESCE(p.last_read_msg_id, 0), COALESCE(p.role, ''), "
                  "COALESCE((SELECT MAX(x.id) FROM chat_messages x WHERE x.conversation_id = c.id), 0) "
                  "FROM chat_conversations c "
                  "LEFT JOIN chat_participants p ON p.conversation_id = c.id AND p.email = ? "
                  "WHERE p.id IS NOT NULL OR (c.kind = 'channel' AND c.is_private = 0) "
                  "ORDER BY CASE WHEN c.kind = 'channel' THEN 0 ELSE 1 END, c.id",
                  detail::kConversationColumns),
      {email});
  if (!rows) return fail(rows.error());
  std::vector<ChatConversationWithMeta> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatConversationWithMeta c;
    if (auto s = detail::scan_conversation(row, 0, c); !s) return fail(s.error());
    // After the eight conversation columns: participant row id (NULL for
    // non-members), read mark, role, highest message id.
    c.IsMember = !row[8].is_null();
    int64_t last_read = 0;
    std::string role;
    if (auto s = db::assign(row[9], last_read); !s) return fail(s.error());
    if (auto s = db::assign(row[10], role); !s) return fail(s.error());
    if (auto s = db::assign(row[11], c.LastMsgID); !s) return fail(s.error());
    if (c.IsMember) {
      c.LastRead = last_read;
      c.MyRole = std::move(role);
    }
    out.push_back(std::move(c));
  }
  // One count per member conversation on one prepared statement.
  auto count = conn->prepare(detail::kConversationUnreadCount);
  // Three conversations of which two are joined take one list query and two counts. A failed count
  // leaves that conversation's Unread alone, and the list is still returned.
  for (ChatConversationWithMeta& c : out) {
    if (!c.IsMember) continue;
    if (!count) break;  // unread stays 0
    auto r = count->query({email, c.ID, c.LastRead, email});
    if (r && !r->empty()) c.Unread = r->rows[0].int64(0);
  }
  return out;
}

Result<ChatMembership> IsChatParticipant(int64_t conversationID, std::string_view email) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query("SELECT role FROM chat_participants WHERE conversation_id = ? AND email = ?",
                          {conversationID, email});
  if (!rows) return fail(rows.error());
  // Not being a participant is a normal answer, not an error; SetChatMemberRole depends on the
  // difference.
  if (rows->empty()) return ChatMembership{};
  std::string role;
  if (auto s = rows->rows[0].scan(role); !s) return fail(s.error());
  return ChatMembership{true, std::move(role)};
}

Status SetChatMemberRole(int64_t conversationID, std::string_view email, std::string_view role) {
  auto conv = find_conversation(conversationID);
  if (!conv) return fail("channel not found", ErrorKind::NotFound);
  if (!is_assignable_role(role)) return fail("invalid role", ErrorKind::Invalid);
  if (detail::same_address(email, conv->CreatedBy))
    return fail("the channel owner's access level is fixed", ErrorKind::Invalid);
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("UPDATE chat_participants SET role = ? WHERE conversation_id = ? AND email = ?",
                      {role, conversationID, email});
  if (!r) return fail(r.error());
  // A changed row proves membership, so the second lookup runs only on a count of 0. Setting
  // "view" on a member who has "view" gives 0 and ends in ok; a stranger gives 0 too but ends in
  // NotFound.
  if (r->rows_affected > 0) return ok();
  // MariaDB counts changed rows only: a member given the role it holds
  // reports none, so the row itself decides.
  auto member = IsChatParticipant(conversationID, email);
  if (!member) return fail(member.error());
  if (!member->IsMember) return fail("not a member of this channel", ErrorKind::NotFound);
  return ok();
}

Status JoinChatChannel(int64_t conversationID, std::string_view email) {
  auto conv = find_conversation(conversationID);
  if (!conv) return fail("channel not found", ErrorKind::NotFound);
  if (conv->Kind != "channel") return fail("not a channel", ErrorKind::Invalid);
  auto p = pool();
  if (!p) return fail(p.error());
  // IGNORE lets a second join pass: the existing row keeps its role and read mark. No role is
  // named, so a new row gets the column's default.
  auto r = (*p)->exec("INSERT IGNORE INTO chat_participants (conversation_id, email) VALUES (?, ?)",
                      {conversationID, email});
  if (!r) return fail(r.error());
  return ok();
}

// Deleting no row counts as success. The owner is not held back here; that guard is in
// RemoveChatMember, which ends by calling this.
Status LeaveChatChannel(int64_t conversationID, std::string_view email) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("DELETE FROM chat_participants WHERE conversation_id = ? AND email = ?",
                      {conversationID, email});
  if (!r) return fail(r.error());
  return ok();
}

Status RemoveChatMember(int64_t conversationID, std::string_view email) {
  auto conv = find_conversation(conversationID);
  if (!conv) return fail("channel not found", ErrorKind::NotFound);
  if (detail::same_address(email, conv->CreatedBy))
    return fail("the channel owner cannot be removed", ErrorKind::Invalid);
  return LeaveChatChannel(conversationID, email);
}

Result<std::vector<ChatMember>> ListChatMembers(int64_t conversationID) {
  auto p = pool();
  if (!p) return fail(p.error());
  // NULLIF turns an empty display name into NULL, so COALESCE falls through to the address. Names
  // come from users, so a bot without a row there shows its address. The owner sorts first, then
  // admins, then the other roles together, by address within each group.
  auto rows = (*p)->query(
      "SELECT p.email, p.participant_kind, p.role, COALESCE(NULLIF(u.display_name, ''), p.email) "
      "FROM chat_participants p LEFT JOIN users u ON u.email = p.email "
      "WHERE p.conversation_id = ? "
      "ORDER BY CASE p.role WHEN 'owner' THEN 0 WHEN 'admin' THEN 1 ELSE 2 END, p.email",
      {conversationID});
  if (!rows) return fail(rows.error());
  std::vector<ChatMember> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatMember m;
    if (auto s = row.scan(m.Email, m.Kind, m.Role, m.DisplayName); !s) return fail(s.error());
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::vector<ChatInviteCandidate>> ListChatInviteCandidates(int64_t conversationID) {
  auto p = pool();
  if (!p) return fail(p.error());
  // Candidates come from users alone. The list is a snapshot: someone who joins before being
  // invited is handled by the INSERT IGNORE in InviteToChatConversation.
  auto rows = (*p)->query(
      "SELECT u.email, COALESCE(NULLIF(u.display_name, ''), u.email) FROM users u "
      "WHERE NOT EXISTS (SELECT 1 FROM chat_participants p WHERE p.conversation_id = ? AND p.email = u.email) "
      "ORDER BY u.email",
      {conversationID});
  if (!rows) return fail(rows.error());
  std::vector<ChatInviteCandidate> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatInviteCandidate c;
    if (auto s = row.scan(c.Email, c.DisplayName); !s) return fail(s.error());
    out.push_back(std::move(c));
  }
  return out;
}

// An existing participant keeps its kind and role; SetChatMemberRole is the way to change a role.
// A new row stores both as passed, so the caller picks valid ones; empty ones become "human" and
// "member".
Status InviteToChatConversation(int64_t conversationID, std::string_view email, std::string_view kind,
                                std::string_view role) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT IGNORE INTO chat_participants (conversation_id, email, participant_kind, role) VALUES (?, ?, ?, ?)",
      {conversationID, email, kind.empty() ? std::string_view("human") : kind,
       role.empty() ? std::string_view("member") : role});
  if (!r) return fail(r.error());
  return ok();
}

std::string GetChatMemberRole(int64_t conversationID, std::string_view email) {
  auto m = IsChatParticipant(conversationID, email);
  // An empty role stands for a failed query as well as for no membership; IsChatParticipant tells
  // the two apart.
  if (!m) return "";
  return m->Role;
}

Result<std::vector<ChatParticipant>> ListChatParticipants(int64_t conversationID) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT id, conversation_id, email, participant_kind, role, last_read_msg_id, muted, joined_at "
      "FROM chat_participants WHERE conversation_id = ? ORDER BY id",
      {conversationID});
  if (!rows) return fail(rows.error());
  std::vector<ChatParticipant> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatParticipant x;
    std::optional<Time> joined;
    if (auto s = row.scan(x.ID, x.ConversationID, x.Email, x.ParticipantKind, x.Role, x.LastReadMsgID, x.Muted,
                          joined);
        !s)
      return fail(s.error());
    x.JoinedAt = joined.value_or(Time{});
    out.push_back(std::move(x));
  }
  return out;
}

Result<std::vector<ChatConversation>> ListAllChatChannels() {
  auto p = pool();
  if (!p) return fail(p.error());
  // Private channels are included and membership plays no part, unlike in
  // ListChatConversationsFor. A NULL name sorts as an empty one, and the id settles equal names.
  return read_conversations(**p,
                            fmt::format("SELECT {} FROM chat_conversations c WHERE c.kind = 'channel' "
                                        "ORDER BY COALESCE(c.name, ''), c.id",
                                        detail::kConversationColumns),
                            {});
}

// Reads chat_users, where RenameChatBot also sets a bot's name, while ListChatMembers takes names
// from users. No row and an empty name both give an empty string.
Result<std::string> GetChatUserDisplayName(std::string_view email) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query("SELECT display_name FROM chat_users WHERE email = ?", {email});
  if (!rows) return fail(rows.error());
  if (rows->empty()) return std::string();
  std::string name;
  if (auto s = rows->rows[0].scan(name); !s) return fail(s.error());
  return name;
}

}  // namespace mq::chat
