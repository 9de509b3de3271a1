#include "chat/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "chat/internal.h"

namespace mq::chat {

using detail::pool;

namespace {

Result<std::vector<ChatMessage>> read_messages(db::Executor& ex, std::string_view sql, const db::Args& args) {
  auto rows = ex.query(sql, args);
  if (!rows) return fail(rows.error());
  std::vector<ChatMessage> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatMessage m;
    if (auto s = detail::scan_message(row, 0, m); !s) return fail(s.error());
    out.push_back(std::move(m));
  }
  return out;
}

std::optional<int64_t> positive(int64_t id) {
  if (id > 0) return id;
  return std::nullopt;
}

// "?, ?, ?" for n placeholders.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// Reply counts of the given roots, in one statement; a failure leaves 0.
void fill_reply_counts(db::Pool& p, std::vector<ChatMessage>& page) {
  if (page.empty()) return;
  db::Args ids;
  ids.reserve(page.size());
  for (const ChatMessage& m : page) ids.emplace_back(m.ID);
  auto rows = p.query(fmt::format("SELECT thread_root_id, COUNT(*) FROM chat_messages WHERE thread_root_id IN ({}) "
                                  "GROUP BY thread_root_id",
                                  placeholders(ids.size())),
                      ids);
  if (!rows) return;
  std::unordered_map<int64_t, int64_t> counts;
  for (const db::Row& row : rows->rows) counts[row.int64(0)] = row.int64(1);
  for (ChatMessage& m : page) {
    if (auto it = counts.find(m.ID); it != counts.end()) m.ReplyCount = it->second;
  }
}

Result<std::vector<ChatMessage>> roots_by_activity(db::Pool& p, int64_t conversationID, int64_t beforeID,
                                                   int limit) {
  auto scanned = detail::ActivityOrderScan(p, conversationID, beforeID, limit, detail::kActivityScanRows);
  if (!scanned) return fail(scanned.error());
  Result<std::vector<detail::Activity>> order =
      *scanned ? Result<std::vector<detail::Activity>>(std::move(**scanned))
               : detail::ActivityOrderPlain(p, conversationID, beforeID, limit);
  if (!order) return fail(order.error());
  if (order->empty()) return std::vector<ChatMessage>{};
  db::Args ids;
  ids.reserve(order->size());
  for (const detail::Activity& a : *order) ids.emplace_back(a.RootID);
  auto rows = read_messages(
      p, fmt::format("SELECT {} FROM chat_messages m WHERE m.id IN ({})", detail::kMessageColumns,
                     placeholders(ids.size())),
      ids);
  if (!rows) return fail(rows.error());
  std::unordered_map<int64_t, ChatMessage*> by_id;
  for (ChatMessage& m : *rows) by_id[m.ID] = &m;
  std::vector<ChatMessage> out;
  out.reserve(order->size());
  for (const detail::Activity& a : *order) {
    auto it = by_id.find(a.RootID);
    if (it == by_id.end()) continue;  // deleted between the two reads
    ChatMessage m = std::move(*it->second);
    m.LastActivityID = std::max(a.LastReplyID, m.ID);
    out.push_back(std::move(m));
  }
  fill_reply_counts(p, out);
  return out;
}

}  // namespace

Result<int64_t> InsertChatMessage(const ChatMessage& m) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT INTO chat_messages (conversation_id, sender_email, sender_kind, body_md, body_html, thread_root_id, "
      "reply_to_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
      {m.ConversationID, m.SenderEmail, m.SenderKind, m.BodyMD, m.BodyHTML, positive(m.ThreadRootID),
       positive(m.ReplyToID)});
  if (!r) return fail(r.error());
  return r->last_insert_id;
}

Result<std::vector<ChatMessage>> ListChatMessages(int64_t conversationID, int64_t threadID, int64_t beforeID,
                                                  int limit, bool byActivity) {
  if (threadID > 0) {
    if (limit < 1 || limit > 1000) limit = 500;
  } else if (limit < 1 || limit > 200) {
    limit = 50;
  }
  auto p = pool();
  if (!p) return fail(p.error());
  if (byActivity && threadID == 0) return roots_by_activity(**p, conversationID, beforeID, limit);

  db::Args args{conversationID};
  std::string where = "m.conversation_id = ?";
  if (threadID == 0) {
    where += " AND m.thread_root_id IS NULL";
  } else if (threadID > 0) {
    where += " AND (m.id = ? OR m.thread_root_id = ?)";
    args.emplace_back(threadID);
    args.emplace_back(threadID);
  }
  if (beforeID > 0) {
    where += " AND m.id < ?";
    args.emplace_back(beforeID);
  }
  args.emplace_back(limit);
  auto page = read_messages(
      **p,
      fmt::format("SELECT {} FROM chat_messages m WHERE {} ORDER BY m.id DESC LIMIT ?", detail::kMessageColumns,
                  where),
      args);
  if (!page) return fail(page.error());
  std::reverse(page->begin(), page->end());

  if (threadID > 0 && beforeID <= 0 && !page->empty() && page->front().ID != threadID) {
    auto root = GetChatMessage(threadID);
    if (!root) return fail(root.error());
    if (*root && (*root)->ConversationID == conversationID) page->insert(page->begin(), std::move(**root));
  }
  if (threadID == 0) fill_reply_counts(**p, *page);
  return page;
}

Result<std::optional<ChatMessage>> GetChatMessage(int64_t id) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto list =
      read_messages(**p, fmt::format("SELECT {} FROM chat_messages m WHERE m.id = ?", detail::kMessageColumns), {id});
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<ChatMessage>{};
  return std::optional<ChatMessage>{std::move(list->front())};
}

Status MarkChatRead(int64_t conversationID, std::string_view email, int64_t messageID) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "UPDATE chat_participants SET last_read_msg_id = GREATEST(last_read_msg_id, ?) "
      "WHERE conversation_id = ? AND email = ?",
      {messageID, conversationID, email});
  if (!r) return fail(r.error());
  return ok();
}

Status SetChatThreadRead(int64_t rootID, std::string_view email, int64_t messageID) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec(
      "INSERT INTO chat_thread_reads (root_id, email, last_read_msg_id) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE last_read_msg_id = GREATEST(last_read_msg_id, VALUES(last_read_msg_id))",
      {rootID, email, messageID});
  if (!r) return fail(r.error());
  return ok();
}

std::map<int64_t, int64_t> ChatThreadUnreadCounts(int64_t conversationID, std::string_view email) {
  std::map<int64_t, int64_t> out;
  auto p = pool();
  if (!p) return out;
  int64_t mark = 0;
  if (auto r = (*p)->query("SELECT last_read_msg_id FROM chat_participants WHERE conversation_id = ? AND email = ?",
                           {conversationID, email});
      r && !r->empty())
    mark = r->rows[0].int64(0);
  // A reply at or below the conversation mark is read whatever its thread
  // mark says, so only replies above it are walked.
  auto rows = (*p)->query(
      "SELECT m.thread_root_id, COUNT(*) FROM chat_messages m "
      "LEFT JOIN chat_thread_reads t ON t.root_id = m.thread_root_id AND t.email = ? "
      "WHERE m.conversation_id = ? AND m.thread_root_id IS NOT NULL AND m.id > ? AND m.sender_email <> ? "
      "AND (t.last_read_msg_id IS NULL OR m.id > t.last_read_msg_id) "
      "GROUP BY m.thread_root_id",
      {email, conversationID, mark, email});
  if (!rows) return out;
  for (const db::Row& row : rows->rows) out[row.int64(0)] = row.int64(1);
  return out;
}

int64_t ChatUnreadTotal(std::string_view email) {
  auto p = pool();
  if (!p) return 0;
  auto r = (*p)->query(
      "SELECT COUNT(*) FROM chat_participants p "
      "JOIN chat_messages m ON m.conversation_id = p.conversation_id AND m.id > p.last_read_msg_id "
      "LEFT JOIN chat_thread_reads t ON t.root_id = m.thread_root_id AND t.email = ? "
      "WHERE p.email = ? AND m.sender_email <> ? "
      "AND (m.thread_root_id IS NULL OR t.last_read_msg_id IS NULL OR m.id > t.last_read_msg_id)",
      {email, email, email});
  if (!r || r->empty()) return 0;
  return r->rows[0].int64(0);
}

void DBCountThreadReplies(int64_t rootID, int64_t* count) {
  auto p = pool();
  if (!p) return;
  auto r = (*p)->query("SELECT COUNT(*) FROM chat_messages WHERE thread_root_id = ?", {rootID});
  if (!r || r->empty()) return;
  *count = r->rows[0].int64(0);
}

Result<std::vector<ChatMessage>> SearchChatMessages(std::string_view email, std::string_view query, int limit) {
  if (limit < 1 || limit > 100) limit = 50;
  auto p = pool();
  if (!p) return fail(p.error());
  return read_messages(**p,
                       fmt::format("SELECT {} FROM chat_messages m "
                                   "WHERE m.conversation_id IN (SELECT conversation_id FROM chat_participants "
                                   "WHERE email = ?) AND m.body_md LIKE ? AND m.deleted_at IS NULL "
                                   "ORDER BY m.id DESC LIMIT ?",
                                   detail::kMessageColumns),
                       {email, fmt::format("%{}%", query), limit});
}

Result<std::vector<ChatMessage>> ListChatMessagesAfterID(int64_t afterID, int limit) {
  if (limit < 1 || limit > 500) limit = 100;
  auto p = pool();
  if (!p) return fail(p.error());
  return read_messages(**p,
                       fmt::format("SELECT {} FROM chat_messages m WHERE m.id > ? AND m.sender_kind <> 'bot' "
                                   "AND m.deleted_at IS NULL ORDER BY m.id LIMIT ?",
                                   detail::kMessageColumns),
                       {afterID, limit});
}

Result<bool> ChatThreadHasBotMention(int64_t rootID, std::string_view botName) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT 1 FROM chat_messages WHERE (id = ? OR thread_root_id = ?) AND body_md LIKE ? LIMIT 1",
      {rootID, rootID, fmt::format("%@{}%", botName)});
  if (!rows) return fail(rows.error());
  return !rows->empty();
}

namespace detail {

Result<std::vector<Activity>> ActivityOrderPlain(db::Pool& p, int64_t conversationID, int64_t beforeID, int limit) {
  // From the indexes alone: the roots by (conversation_id, thread_root_id,
  // id), each one's latest reply by a seek into (thread_root_id, id).
  db::Args args{conversationID};
  std::string before;
  if (beforeID > 0) {
    before = " AND m.id < ?";
    args.emplace_back(beforeID);
  }
  args.emplace_back(limit);
  auto rows = p.query(fmt::format("SELECT m.id, (SELECT MAX(r.id) FROM chat_messages r WHERE r.thread_root_id = m.id) "
                                  "AS last_reply FROM chat_messages m "
                                  "WHERE m.conversation_id = ? AND m.thread_root_id IS NULL{} "
                                  "ORDER BY COALESCE(last_reply, m.id) DESC, m.id DESC LIMIT ?",
                                  before),
                      args);
  if (!rows) return fail(rows.error());
  std::vector<Activity> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) out.push_back({row.int64(0), row.int64(1)});
  return out;
}

Result<std::optional<std::vector<Activity>>> ActivityOrderScan(db::Pool& p, int64_t conversationID, int64_t beforeID,
                                                                int limit, int64_t maxRows) {
  constexpr int kChunk = 500;
  std::vector<Activity> out;
  std::unordered_set<int64_t> seen;            // roots already placed (or skipped by the cursor)
  std::unordered_map<int64_t, bool> is_root;   // thread root id -> a root of this conversation
  int64_t cursor = 0, scanned = 0;
  while (true) {
    db::Args args{conversationID};
    std::string below;
    if (cursor > 0) {
      below = " AND id < ?";
      args.emplace_back(cursor);
    }
    args.emplace_back(kChunk);
    auto rows = p.query(fmt::format("SELECT id, thread_root_id FROM chat_messages WHERE conversation_id = ?{} "
                                    "ORDER BY id DESC LIMIT ?",
                                    below),
                        args);
    if (!rows) return fail(rows.error());
    if (rows->empty()) break;
    // Which thread roots of this chunk are roots of the conversation.
    db::Args unknown{conversationID};
    for (const db::Row& row : rows->rows) {
      if (row[1].is_null()) continue;
      int64_t t = row.int64(1);
      if (is_root.emplace(t, false).second) unknown.emplace_back(t);
    }
    if (unknown.size() > 1) {
      auto roots = p.query(fmt::format("SELECT id FROM chat_messages WHERE conversation_id = ? AND "
                                       "thread_root_id IS NULL AND id IN ({})",
                                       placeholders(unknown.size() - 1)),
                           unknown);
      if (!roots) return fail(roots.error());
      for (const db::Row& row : roots->rows) is_root[row.int64(0)] = true;
    }
    for (const db::Row& row : rows->rows) {
      const int64_t id = row.int64(0);
      const bool reply = !row[1].is_null();
      const int64_t root = reply ? row.int64(1) : id;
      if (reply && !is_root[root]) continue;
      if (!seen.insert(root).second) continue;
      if (beforeID > 0 && root >= beforeID) continue;
      out.push_back({root, reply ? id : 0});
      if (int64_t(out.size()) >= limit) return std::optional<std::vector<Activity>>{std::move(out)};
    }
    scanned += int64_t(rows->size());
    cursor = rows->rows.back().int64(0);
    if (int64_t(rows->size()) < kChunk) break;
    if (scanned >= maxRows) return std::optional<std::vector<Activity>>{};
  }
  return std::optional<std::vector<Activity>>{std::move(out)};
}

}  // namespace detail

}  // namespace mq::chat
