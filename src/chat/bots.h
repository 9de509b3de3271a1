// Chat bots and their subscriptions. A bot is a chat identity run by an
// outside program: a row of chat_bots, a chat_users row of kind "bot" (its
// name as display name), participant rows of kind "bot" in the
// conversations it was put into, and one subscription per conversation that
// says whether it hears every message or only those mentioning it.
//
// Free functions over the process-wide pool (db::current(), taken at every
// call); no state, no locks, no transactions: multi-statement operations
// stop at the first failing statement and leave the earlier ones done.
// Database errors come back unchanged; a missing row is an empty result.
//
// The webhook signing secret is stored encrypted with the stored-password
// key (the form of mail passwords), so a copy of the database cannot sign
// webhook calls. ChatBotWebhookSecret gives back the plain one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/models.h"
#include "core/result.h"

namespace mq::config {
struct Config;
}

namespace mq::chat {

// The domain of every bot address. ".invalid" is reserved and never a
// mailbox, so bot and user addresses cannot meet.
inline constexpr std::string_view kChatBotDomain = "bots.mailquill.invalid";

// Numbered addresses tried after the plain one is taken: word2 … word49.
inline constexpr int kChatBotMaxNumber = 49;

struct CreatedChatBot {
  std::string Email;
  int64_t ID = 0;
};

// Creates a bot. Its address is the first word of `name` (words split at
// any white space), fully lower-cased, "@" kChatBotDomain; when taken,
// the word followed by 2, 3, … 49. Only a unique-key violation moves on to
// the next number; any other error ends the call, and after 49 the last
// violation is returned. Then adds the chat_users row (kind "bot", display
// name `name`) unless the address has one; that insert's error is ignored.
// `name` holds a non-space character (the caller trims and refuses empty
// names). `secret` is stored encrypted with cfg's key; a failing encryption
// is an error and nothing is written.
Result<CreatedChatBot> CreateChatBot(const config::Config& cfg, std::string_view name, std::string_view webhookURL,
                                     std::string_view secret, std::string_view creator);

// The plain webhook secret of `bot` for signing. A stored value without the
// encrypted form's ":" separators predates encryption and is returned as it
// is; an encrypted value that does not decrypt (the key changed, the row
// was damaged) is an error, never the stored text.
Result<std::string> ChatBotWebhookSecret(const config::Config& cfg, const ChatBot& bot);

Result<std::optional<ChatBot>> GetChatBotByEmail(std::string_view email);
// The bot whose name equals `name` byte for byte (on every engine, whatever
// its collation), or none.
Result<std::optional<ChatBot>> GetChatBotByName(std::string_view name);
// Every bot by id ascending.
Result<std::vector<ChatBot>> ListChatBots();

// Sets the bot's name, then the display name of its chat_users row (kind
// "bot" only; a human row with the address stays). The address never
// changes.
Status RenameChatBot(std::string_view email, std::string_view name);
Status SetChatBotWebhookURL(std::string_view email, std::string_view url);

// Deletes, in this order: the bot's subscriptions, all its participant
// rows, its chat_bots row, its chat_users row of kind "bot". Its messages
// stay, with its address as sender.
Status DeleteChatBot(std::string_view email);

// Inserts the subscription, or changes only mention_only of an existing one.
Status SetChatBotSubscription(std::string_view email, int64_t conversationID, bool mentionOnly);
// Deletes the subscription, then the bot's participant row in the
// conversation (participant kind "bot" only).
Status RemoveChatBotSubscription(std::string_view email, int64_t conversationID);
Result<bool> IsChatBotSubscribed(std::string_view email, int64_t conversationID);
// The mention_only flag; false without a subscription.
Result<bool> GetChatBotSubscriptionMentionOnly(std::string_view email, int64_t conversationID);
// By id ascending.
Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForBot(std::string_view email);
Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForConversation(int64_t conversationID);

}  // namespace mq::chat
