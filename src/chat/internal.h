// Helpers shared by the chat store's sources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <string_view>

#include "chat/models.h"
#include "core/result.h"
#include "db/db.h"

namespace mq::chat::detail {

// The process-wide pool, or "sql: database is closed".
Result<std::shared_ptr<db::Pool>> pool();

// The conversation columns, in ChatConversation order, for table alias `c`.
inline constexpr std::string_view kConversationColumns =
    "c.id, c.kind, c.name, c.slug, c.topic, c.is_private, c.created_by, c.created_at";
// Reads the eight conversation columns starting at `first`.
Status scan_conversation(const db::Row& row, size_t first, ChatConversation& c);

// The thirteen message columns, in ChatMessage order, for table alias `m`.
inline constexpr std::string_view kMessageColumns =
    "m.id, m.conversation_id, m.sender_email, m.sender_kind, m.body_md, m.body_html, m.thread_root_id, "
    "m.reply_to_id, m.fed_origin_url, m.fed_origin_sender, m.edited_at, m.deleted_at, m.created_at";
// Reads the thirteen message columns starting at `first`: NULL text as "",
// NULL ids as 0.
Status scan_message(const db::Row& row, size_t first, ChatMessage& m);

// The unread rule of one conversation: messages above the member's read
// mark (third argument) not sent by the user, leaving out replies at or
// below the user's mark of their thread. Arguments: email, conversation id,
// read mark, email.
inline constexpr std::string_view kConversationUnreadCount =
    "SELECT COUNT(*) FROM chat_messages m "
    "LEFT JOIN chat_thread_reads t ON t.root_id = m.thread_root_id AND t.email = ? "
    "WHERE m.conversation_id = ? AND m.id > ? AND m.sender_email <> ? "
    "AND (m.thread_root_id IS NULL OR t.last_read_msg_id IS NULL OR m.id > t.last_read_msg_id)";

// One root of the activity order: its id and its latest reply (0 for none).
struct Activity {
  int64_t RootID = 0;
  int64_t LastReplyID = 0;
  friend bool operator==(const Activity&, const Activity&) = default;
};

// The activity order as the definition states it: every root of the
// conversation (below beforeID when above 0) with its latest reply, by that
// reply's id or the root's own id without replies, descending, ties by root
// id descending; at most `limit`. Visits every root.
Result<std::vector<Activity>> ActivityOrderPlain(db::Pool& p, int64_t conversationID, int64_t beforeID, int limit);

// The same order from the newest messages backwards, in chunks: the first
// time a root or one of its replies shows up is its latest activity, so the
// scan stops after `limit` roots. Equal to the plain order for every
// conversation this system writes (a reply always follows its root and lives
// in its conversation). nullopt when more than `maxRows` messages would have
// to be read (the caller then uses the plain order).
Result<std::optional<std::vector<Activity>>> ActivityOrderScan(db::Pool& p, int64_t conversationID, int64_t beforeID,
                                                                int limit, int64_t maxRows);
// Messages the page scan reads before it hands over to the plain order.
inline constexpr int64_t kActivityScanRows = 5000;

// ASCII case-insensitive equality of two addresses.
bool same_address(std::string_view a, std::string_view b);

}  // namespace mq::chat::detail
