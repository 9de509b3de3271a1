/*
 * Stores chat bots and their conversation subscriptions in the database. Lists and bot lookups go
 * through read_bots and read_subscriptions, which take a WHERE clause and turn rows into structs.
 * Writes run their statements one after another and return at the first error, except that
 * CreateChatBot tries further addresses and ignores a failed chat identity insert. The address
 * made at creation ties the tables together, so renames, subscriptions and deletion are keyed by
 * it.
 */
#include "chat/bots.h"

#include <fmt/format.h>

#include "chat/internal.h"
#include "config/config.h"
#include "core/text.h"

namespace mq::chat {

using detail::pool;

namespace {

constexpr std::string_view kBotColumns = "id, chat_user_email, name, webhook_url, secret, created_by, created_at";

// `where` is pasted into the statement as text, so it holds only fixed clauses written in this
// file; values travel in `args`. One row that does not scan fails the whole read.
Result<std::vector<ChatBot>> read_bots(db::Pool& p, std::string_view where, const db::Args& args) {
  auto rows = p.query(fmt::format("SELECT {} FROM chat_bots {} ORDER BY id", kBotColumns, where), args);
  if (!rows) return fail(rows.error());
  std::vector<ChatBot> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatBot b;
    std::optional<Time> created;
    if (auto s = row.scan(b.ID, b.ChatUserEmail, b.Name, b.WebhookURL, b.Secret, b.CreatedBy, created); !s)
      return fail(s.error());
    b.CreatedAt = created.value_or(Time{});
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<ChatBotSubscription>> read_subscriptions(db::Pool& p, std::string_view where,
                                                            const db::Args& args) {
  auto rows = p.query(
      fmt::format("SELECT id, bot_email, conversation_id, mention_only FROM chat_bot_subscriptions {} ORDER BY id",
                  where),
      args);
  if (!rows) return fail(rows.error());
  std::vector<ChatBotSubscription> out;
  out.reserve(rows->size());
  for (const db::Row& row : rows->rows) {
    ChatBotSubscription s;
    if (auto st = row.scan(s.ID, s.BotEmail, s.ConversationID, s.MentionOnly); !st) return fail(st.error());
    out.push_back(std::move(s));
  }
  return out;
}

// The first word of a bot name: the text between the leading white space
// and the next white space (any Unicode space).
std::string_view first_word(std::string_view name) {
  // For "  Helper Bot" i stops at 2 and e at 8, giving "Helper". A name of white space alone gives
  // an empty view.
  size_t i = 0;
  while (i < name.size()) {
    size_t n = text::space_at(name, i);
    if (n == 0) break;
    i += n;
  }
  size_t e = i;
  while (e < name.size() && text::space_at(name, e) == 0) {
    uint32_t cp = 0;
    size_t n = text::decode_utf8(name, e, &cp);
    // A byte that does not decode still moves on by one, so malformed UTF-8 stays in the word and
    // the loop ends.
    e += n ? n : 1;
  }
  return name.substr(i, e - i);
}

}  // namespace

Result<CreatedChatBot> CreateChatBot(const config::Config& cfg, std::string_view name, std::string_view webhookURL,
                                     std::string_view secret, std::string_view creator) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto sealed = cfg.EncryptPassword(std::string(secret));
  if (!sealed) return wrap(sealed.error(), "bot secret");
  const std::string word = text::utf8_lower(first_word(name));
  const std::string domain = "@" + std::string(kChatBotDomain);
  std::string email = word + domain;
  // The insert itself tests whether the address is free; with a lookup first, two calls at once
  // could both find it free.
  auto ins = (*p)->exec(
      "INSERT INTO chat_bots (chat_user_email, name, webhook_url, secret, created_by) VALUES (?, ?, ?, ?, ?)",
      {email, name, webhookURL, *sealed, creator});
  // At most 48 more inserts follow the plain one. With helper and helper2 taken, n = 2 fails and n
  // = 3 succeeds; success or an error of another kind ends the loop with `ins` holding it.
  for (int n = 2; !ins && db::is_unique_violation(ins.error()) && n <= kChatBotMaxNumber; ++n) {
    email = word + std::to_string(n) + domain;
    ins = (*p)->exec(
        "INSERT INTO chat_bots (chat_user_email, name, webhook_url, secret, created_by) VALUES (?, ?, ?, ?, ?)",
        {email, name, webhookURL, *sealed, creator});
  }
  if (!ins) return fail(ins.error());
  const int64_t id = ins->last_insert_id;
  // The chat identity; a failure here leaves a working bot whose messages
  // show its address.
  (void)(*p)->exec("INSERT IGNORE INTO chat_users (kind, email, display_name, created_by) VALUES ('bot', ?, ?, ?)",
                   {email, name, creator});
  return CreatedChatBot{email, id};
}

Result<std::string> ChatBotWebhookSecret(const config::Config& cfg, const ChatBot& bot) {
  if (bot.Secret.find(':') == std::string::npos) return bot.Secret;
  auto plain = cfg.DecryptPassword(bot.Secret);
  if (!plain) return wrap(plain.error(), "bot secret");
  return *plain;
}

// Three outcomes: a database error, an empty optional for no such bot, or the bot. Comparing the
// address is left to the database, unlike the name in GetChatBotByName.
Result<std::optional<ChatBot>> GetChatBotByEmail(std::string_view email) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto list = read_bots(**p, "WHERE chat_user_email = ?", {email});
  if (!list) return fail(list.error());
  if (list->empty()) return std::optional<ChatBot>{};
  return std::optional<ChatBot>{std::move(list->front())};
}

Result<std::optional<ChatBot>> GetChatBotByName(std::string_view name) {
  auto p = pool();
  if (!p) return fail(p.error());
  // MariaDB's collation matches names that differ in case or trailing
  // spaces: the byte comparison below keeps the exact one.
  auto list = read_bots(**p, "WHERE name = ?", {name});
  if (!list) return fail(list.error());
  // Rows come by ascending id, so among exact matches the lowest id wins.
  for (ChatBot& b : *list)
    if (b.Name == name) return std::optional<ChatBot>{std::move(b)};
  return std::optional<ChatBot>{};
}

// Secret comes back in its stored form, here and in the two lookups; ChatBotWebhookSecret turns it
// into the one used for signing.
Result<std::vector<ChatBot>> ListChatBots() {
  auto p = pool();
  if (!p) return fail(p.error());
  return read_bots(**p, "", {});
}

// Affected rows are not counted, here or in SetChatBotWebhookURL: an unknown address still returns
// ok. If the second update fails the first stays, and calling again with the same name sets both.
Status RenameChatBot(std::string_view email, std::string_view name) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto bot = (*p)->exec("UPDATE chat_bots SET name = ? WHERE chat_user_email = ?", {name, email});
  if (!bot) return fail(bot.error());
  auto user = (*p)->exec("UPDATE chat_users SET display_name = ? WHERE email = ? AND kind = 'bot'", {name, email});
  if (!user) return fail(user.error());
  return ok();
}

Status SetChatBotWebhookURL(std::string_view email, std::string_view url) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto r = (*p)->exec("UPDATE chat_bots SET webhook_url = ? WHERE chat_user_email = ?", {url, email});
  if (!r) return fail(r.error());
  return ok();
}

Status DeleteChatBot(std::string_view email) {
  auto p = pool();
  if (!p) return fail(p.error());
  // Each statement has one placeholder, the address, and deleting no row is no error, so after a
  // failure part way the call can be repeated. The chat_bots row outlives the subscriptions and
  // participant rows, so until those are gone the bot can still be looked up.
  for (std::string_view sql : {
           "DELETE FROM chat_bot_subscriptions WHERE bot_email = ?",
           "DELETE FROM chat_participants WHERE email = ?",
           "DELETE FROM chat_bots WHERE chat_user_email = ?",
           "DELETE FROM chat_users WHERE email = ? AND kind = 'bot'",
       }) {
    auto r = (*p)->exec(sql, {email});
    if (!r) return fail(r.error());
  }
  return ok();
}

Status SetChatBotSubscription(std::string_view email, int64_t conversationID, bool mentionOnly) {
  auto p = pool();
  if (!p) return fail(p.error());
  // One statement inserts or updates, so no lookup is needed first; it counts on a unique key over
  // bot and conversation. The flag is bound twice, for the new row and for the update. No
  // participant row is added here.
  auto r = (*p)->exec(
      "INSERT INTO chat_bot_subscriptions (bot_email, conversation_id, mention_only) VALUES (?, ?, ?) "
      "ON DUPLICATE KEY UPDATE mention_only = ?",
      {email, conversationID, mentionOnly, mentionOnly});
  if (!r) return fail(r.error());
  return ok();
}

Status RemoveChatBotSubscription(std::string_view email, int64_t conversationID) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto sub = (*p)->exec("DELETE FROM chat_bot_subscriptions WHERE bot_email = ? AND conversation_id = ?",
                        {email, conversationID});
  if (!sub) return fail(sub.error());
  // The placeholders stand in the other order than in the first delete: conversation, then
  // address.
  auto member = (*p)->exec(
      "DELETE FROM chat_participants WHERE conversation_id = ? AND email = ? AND participant_kind = 'bot'",
      {conversationID, email});
  if (!member) return fail(member.error());
  return ok();
}

Result<bool> IsChatBotSubscribed(std::string_view email, int64_t conversationID) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query("SELECT 1 FROM chat_bot_subscriptions WHERE bot_email = ? AND conversation_id = ? LIMIT 1",
                          {email, conversationID});
  if (!rows) return fail(rows.error());
  return !rows->empty();
}

Result<bool> GetChatBotSubscriptionMentionOnly(std::string_view email, int64_t conversationID) {
  auto p = pool();
  if (!p) return fail(p.error());
  auto rows = (*p)->query(
      "SELECT mention_only FROM chat_bot_subscriptions WHERE bot_email = ? AND conversation_id = ?",
      {email, conversationID});
  if (!rows) return fail(rows.error());
  // No subscription and one that hears every message both read as false; IsChatBotSubscribed tells
  // them apart.
  if (rows->empty()) return false;
  bool flag = false;
  if (auto s = rows->rows[0].scan(flag); !s) return fail(s.error());
  return flag;
}

Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForBot(std::string_view email) {
  auto p = pool();
  if (!p) return fail(p.error());
  return read_subscriptions(**p, "WHERE bot_email = ?", {email});
}

Result<std::vector<ChatBotSubscription>> ListChatBotSubscriptionsForConversation(int64_t conversationID) {
  auto p = pool();
  if (!p) return fail(p.error());
  return read_subscriptions(**p, "WHERE conversation_id = ?", {conversationID});
}

}  // namespace mq::chat
