/*
 * Keeps one stored rule per pair of users and finds or creates the direct conversation the two
 * share. Rule functions that take a pair put it in one fixed order before touching chat_dm_rules,
 * since their SQL compares user_a and user_b by position. Opening a conversation neither reads nor
 * writes those rules, so a caller that wants them applied has to combine the calls itself. Each
 * function fetches the pool first and stops at the first database error.
 */
#include "chat/dm.h"

#include <utility>

#include "chat/internal.h"
#include "core/time.h"

namespace mq::chat {

using detail::pool;

namespace {

// The pair in stored order: the byte-wise smaller address first.
std::pair<std::string_view, std::string_view> sorted_pair(std::string_view a, std::string_view b) {
  // Both ("bob", "amy") and ("amy", "bob") give ("amy", "bob"). The result holds views into the
  // caller's strings, which must outlive it.
  if (b < a) return {b, a};
  return {a, b};
}

Time dm_now() { return system_clock()->now().in_utc(); }

}  // namespace

Status RecordChatDMPair(std::string_view first, std::string_view second, std::string_view requester) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto [a, b] = sorted_pair(first, second);
  const Time at = dm_now();
  // IGNORE makes a duplicate key a silent no-op, so a rule already stored for the pair keeps its
  // status, requester and decision time.
  auto ins = (*p)->exec(
      "INSERT IGNORE INTO chat_dm_rules (user_a, user_b, kind, status, requested_by, decided_by, decided_at) "
      "VALUES (?, ?, 'internal', 'approved', ?, 'auto', ?)",
      {a, b, requester, at});
  if (!ins) return fail(ins.error());
  // The status condition keeps a revoked pair revoked. After a fresh insert it matches nothing,
  // because that row is already approved.
  auto up = (*p)->exec(
      "UPDATE chat_dm_rules SET status = 'approved', decided_by = 'auto', decided_at = ? "
      "WHERE user_a = ? AND user_b = ? AND kind = 'internal' AND status = 'requested'",
      {at, a, b});
  if (!up) return fail(up.error());
  return ok();
}

ChatDMPermission ChatDMAllowed(std::string_view first, std::string_view second) {
  auto p = pool();
  if (!p) return {true, fail(p.error())};
  auto [a, b] = sorted_pair(first, second);
  auto rows = (*p)->query(
      "SELECT 1 FROM chat_dm_rules WHERE user_a = ? AND user_b = ? AND kind = 'internal' AND status = 'revoked' "
      "LIMIT 1",
      {a, b});
  if (!rows) return {true, fail(rows.error())};
  // No rule, an approved one and a requested one all leave the result empty, which means allowed.
  return {rows->empty(), ok()};
}

Status DecideChatDMRule(int64_t ruleID, std::string_view status, std::string_view decidedBy) {
  auto p = pool();
  if (!p) return fail(p.error());
  // An id that matches no rule updates nothing and still returns ok, since the affected row count
  // is not looked at.
  auto r = (*p)->exec("UPDATE chat_dm_rules SET status = ?, decided_by = ?, decided_at = ? WHERE id = ?",
                      {status, decidedBy, dm_now(), ruleID});
  if (!r) return fail(r.error());
  return ok();
}

Result<std::vector<ChatDMRule>> ListChatDMRules(std::string_view status) {
  auto p = pool();
  if (!p) return fail(p.error());
  std::string sql =
      "SELECT id, user_a, user_b, kind, fed_link_id, status, requested_by, decided_by, created_at, decided_at "
      "FROM chat_dm_rules";
  // The placeholder and its argument are added together, so their counts agree with or without a
  // filter.
  db::Args args;
  if (!status.empty()) {
    sql += " WHERE status = ?";
    args.emplace_back(status);
  }
  // Rules made within one second share created_at: the id keeps the
  // newest first among them.
  sql += " ORDER BY created_at DESC, id DESC";
  auto rows = (*p)->query(sql, args);
  if (!rows) return fail(rows.error());
  std::vector<ChatDMRule> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatDMRule r;
    // Columns that may be NULL are read through optionals, then become 0, an empty string or a
    // default Time.
    std::optional<int64_t> fed;
    std::optional<std::string> decidedBy;
    std::optional<Time> created;
    if (auto s = row.scan(r.ID, r.UserA, r.UserB, r.Kind, fed, r.Status, r.RequestedBy, decidedBy, created,
                          r.DecidedAt);
        !s)
      return fail(s.error());
    r.FedLinkID = fed.value_or(0);
    r.DecidedBy = decidedBy.value_or("");
    r.CreatedAt = created.value_or(Time{});
    out.push_back(std::move(r));
  }
  return out;
}

Result<int64_t> EnsureChatDMConversation(std::string_view requester, std::string_view other) {
  auto p = pool();
  if (!p) return fail(p.error());
  // The joins find both people whoever asks; the count rules out a conversation one of them has
  // left (1 row) or with a third member (3 rows). The lowest id wins, so repeated calls agree.
  auto found = (*p)->query(
      "SELECT c.id FROM chat_conversations c "
      "JOIN chat_participants a ON a.conversation_id = c.id AND a.email = ? "
      "JOIN chat_participants b ON b.conversation_id = c.id AND b.email = ? "
      "WHERE c.kind = 'dm' "
      "AND (SELECT COUNT(*) FROM chat_participants n WHERE n.conversation_id = c.id) = 2 "
      "ORDER BY c.id LIMIT 1",
      {requester, other});
  if (!found) return fail(found.error());
  if (!found->empty()) {
    int64_t id = 0;
    if (auto s = found->rows[0].scan(id); !s) return fail(s.error());
    return id;
  }
  auto conv = (*p)->exec("INSERT INTO chat_conversations (kind, created_by) VALUES ('dm', ?)", {requester});
  if (!conv) return fail(conv.error());
  const int64_t id = conv->last_insert_id;
  auto members = (*p)->exec(
      "INSERT INTO chat_participants (conversation_id, email, participant_kind, role) "
      "VALUES (?, ?, 'human', 'member'), (?, ?, 'human', 'member')",
      {id, requester, id, other});
  if (!members) return fail(members.error());
  return id;
}

Result<std::vector<ChatDMCandidate>> ListChatDMCandidates(std::string_view self, std::string_view query, int limit) {
  auto p = pool();
  if (!p) return fail(p.error());
  // SQLite reads a negative LIMIT as unlimited, so such values must not reach the query.
  if (limit <= 0) return std::vector<ChatDMCandidate>{};
  const std::string pattern = "%" + std::string(query) + "%";
  // NULLIF turns an empty display name into NULL, which COALESCE then replaces with the address.
  auto rows = (*p)->query(
      "SELECT email, COALESCE(NULLIF(display_name, ''), email) FROM users "
      "WHERE email <> ? AND (email LIKE ? OR display_name LIKE ?) ORDER BY email LIMIT ?",
      {self, pattern, pattern, limit});
  if (!rows) return fail(rows.error());
  std::vector<ChatDMCandidate> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatDMCandidate c;
    if (auto s = row.scan(c.Email, c.DisplayName); !s) return fail(s.error());
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace mq::chat
