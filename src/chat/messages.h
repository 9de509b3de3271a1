// Chat messages and read state: pages of a timeline or of one thread, the
// timeline by thread activity, single messages, search, the catch-up feed of
// the bot event stream, read marks per conversation and per thread, and the
// unread counts derived from them.
//
// A thread is a root message (no thread root) with the replies that carry the
// root's id as their thread root.
//
// Free functions over the process-wide pool (db::current(), taken at every
// call); no state, no locks, no transactions, safe from any thread. List
// operations return their query or row-read error and no partial result; the
// counting operations report no errors. Read marks only ever rise: each is
// raised by one statement that keeps the greater value, so concurrent marks
// from several windows never lower one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/models.h"
#include "core/result.h"

namespace mq::chat {

// Inserts the message's conversation, sender address and kind, Markdown,
// HTML, thread root and reply-to (ids not above 0 are stored as NULL);
// created_at takes the database default. Returns the new id.
Result<int64_t> InsertChatMessage(const ChatMessage& m);

// A page of a conversation.
//  Limit: with threadID > 0, 1..1000 as given, else 500; otherwise 1..200 as
//  given, else 50.
//  byActivity with threadID 0: the roots ordered by their latest activity
//  (highest reply id, or the root's own id without replies) descending, ties
//  by root id descending, newest activity first (not reversed); beforeID > 0
//  keeps roots below that root id; each root carries ReplyCount and
//  LastActivityID.
//  Otherwise: threadID 0 selects roots, threadID > 0 that message and its
//  replies, a negative threadID every message; beforeID > 0 keeps smaller
//  ids; the newest `limit` in ascending id order. A thread's first page
//  (no beforeID) whose oldest message is not the root gets the root in front
//  (limit + 1 messages) when the root exists in this conversation. Roots of
//  a timeline (threadID 0) carry ReplyCount (a failing count leaves 0);
//  thread and all-message pages carry none.
Result<std::vector<ChatMessage>> ListChatMessages(int64_t conversationID, int64_t threadID, int64_t beforeID,
                                                  int limit, bool byActivity);

// The message, or nullopt.
Result<std::optional<ChatMessage>> GetChatMessage(int64_t id);

// Raises the member's conversation read mark to `messageID` when that is
// greater; without a participant row nothing changes.
Status MarkChatRead(int64_t conversationID, std::string_view email, int64_t messageID);

// Creates the (root, email) thread read mark or raises it to `messageID`
// when that is greater.
Status SetChatThreadRead(int64_t rootID, std::string_view email, int64_t messageID);

// Root id -> unread replies of that thread for `email` in the conversation:
// replies not sent by the user above both the conversation mark and the
// thread mark. Only roots with unread replies appear; errors leave what was
// counted (an empty map).
std::map<int64_t, int64_t> ChatThreadUnreadCounts(int64_t conversationID, std::string_view email);

// The unread messages of `email` over every conversation it belongs to, by
// the rule of ListChatConversationsFor; 0 on failure.
int64_t ChatUnreadTotal(std::string_view email);

// Live messages of the user's conversations whose Markdown contains `query`
// (LIKE wildcards typed in the query act as wildcards; the engine's case
// rules apply), newest first. Limit 1..100 as given, else 50.
Result<std::vector<ChatMessage>> SearchChatMessages(std::string_view email, std::string_view query, int limit);

// Writes into *count the number of messages whose thread root is `rootID`,
// deleted ones included; leaves *count as it was when the count fails.
void DBCountThreadReplies(int64_t rootID, int64_t* count);

// Messages above `afterID` from every conversation that are neither bot
// messages nor deleted, ascending. Limit 1..500 as given, else 100.
Result<std::vector<ChatMessage>> ListChatMessagesAfterID(int64_t afterID, int limit);

// Whether the root or one of its replies holds "@" + botName in its Markdown
// (a LIKE substring match: wildcards in the name act as wildcards).
Result<bool> ChatThreadHasBotMention(int64_t rootID, std::string_view botName);

}  // namespace mq::chat
