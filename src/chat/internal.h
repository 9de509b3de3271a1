// Helpers shared by the chat store's sources.
#pragma once

#include <memory>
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

// ASCII case-insensitive equality of two addresses.
bool same_address(std::string_view a, std::string_view b);

}  // namespace mq::chat::detail
