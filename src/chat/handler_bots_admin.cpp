// The administrators' bot management (list, create with the agent's
// credentials, invite, uninvite, rename, delete) and the agent's own
// webhook registration.
#include <unordered_map>

#include "apikeys/apikeys.h"
#include "auth/auth.h"
#include "chat/bots.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "chat/webhook_guard.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/log.h"
#include "delegation/guard.h"

namespace mq::chat {

namespace handler_bots_admin_detail {

constexpr size_t kMaxBotName = 64;  // bytes
constexpr size_t kSecretBytes = 24;

// Writes the refusal itself; on false the caller only has to return.
bool admin_only(http::Response& res, const http::Request& req) {
  if (auth::GetIsAdmin(req)) return true;
  chatErr(res, 403, "admin only");
  return false;
}

// The administrator check first (a malformed body from anyone else is
// still "admin only"), then the delegation guard.
bool admin_may_change(http::Response& res, const http::Request& req) {
  return admin_only(res, req) && delegation::requireDelegationPerm(res, req, "edit");
}

// The length is in bytes, not characters: in UTF-8, 32 letters "é" fill the 64 bytes and a 33rd is
// refused. Callers trim first, so a blank name arrives here as empty.
bool valid_bot_name(std::string_view name) { return !name.empty() && name.size() <= kMaxBotName; }

// The bot with that address; nullopt when there is none or the lookup fails.
std::optional<ChatBot> find_bot(std::string_view email) {
  // Callers cannot tell a failed lookup from a missing bot and answer 404 for both.
  auto bot = GetChatBotByEmail(email);
  if (!bot || !bot->has_value()) return std::nullopt;
  return std::move(**bot);
}

}  // namespace handler_bots_admin_detail

void ChatHandler::ChatBotsList(http::Request& req, http::Response& res) {
  if (!handler_bots_admin_detail::admin_only(res, req)) return;
  auto bots = ListChatBots();
  if (!bots) return chatErr(res, 500, "failed");
  // Channel names by id; all empty when the channels cannot be read.
  std::unordered_map<int64_t, std::string> names;
  // Names are only a decoration of the list, so a failure here does not fail the request.
  if (auto channels = ListAllChatChannels()) {
    for (const ChatConversation& c : *channels) names.emplace(c.ID, c.Name);
  }
  json::Value list = json::Value::array();
  for (const ChatBot& b : *bots) {
    json::Value row = json::Value::object();
    row["id"] = b.ID;
    row["email"] = b.ChatUserEmail;
    row["name"] = b.Name;
    row["webhook_url"] = b.WebhookURL;
    row["created_by"] = b.CreatedBy;
    // Unreadable subscriptions leave "channels" out of the row, while a bot without subscriptions
    // gets an empty array.
    if (auto subs = ListChatBotSubscriptionsForBot(b.ChatUserEmail)) {
      json::Value channels = json::Value::array();
      for (const ChatBotSubscription& s : *subs) {
        json::Value sj = json::Value::object();
        sj["conversation_id"] = s.ConversationID;
        auto it = names.find(s.ConversationID);
        // A subscription to a conversation that is not among the channels read above is still
        // listed, with an empty name.
        sj["channel_name"] = it == names.end() ? std::string() : it->second;
        sj["mention_only"] = s.MentionOnly;
        channels.push_back(std::move(sj));
      }
      row["channels"] = std::move(channels);
    }
    list.push_back(std::move(row));
  }
  json::Value out = json::Value::object();
  out["bots"] = std::move(list);
  http::writeJSON(res, 200, out);
}

void ChatHandler::ChatBotChannels(http::Request& req, http::Response& res) {
  if (!handler_bots_admin_detail::admin_only(res, req)) return;
  auto channels = ListAllChatChannels();
  if (!channels) return chatErr(res, 500, "failed");
  json::Value out = json::Value::object();
  if (channels->empty()) {
    // No channels are sent as null, not as an empty array, so clients must accept both forms.
    out["channels"] = nullptr;
  } else {
    json::Value list = json::Value::array();
    for (const ChatConversation& c : *channels) {
      json::Value row = json::Value::object();
      row["id"] = c.ID;
      row["name"] = c.Name;
      row["is_private"] = c.IsPrivate;
      list.push_back(std::move(row));
    }
    out["channels"] = std::move(list);
  }
  http::writeJSON(res, 200, out);
}

// Works in dependent steps: check the input, create the bot, mint a key for the address that
// creation returned, then invite it if asked. The reply hands over the key and the webhook secret
// together.
void ChatHandler::ChatBotsCreate(http::Request& req, http::Response& res) {
  namespace d = handler_bots_admin_detail;
  if (!d::admin_may_change(res, req)) return;
  const std::string email = auth::GetEmail(req);
  std::string rawName, rawURL;
  bool mentionOnly = false;
  int64_t inviteConv = 0;
  if (!readChatBody(req, {{"name", &rawName},
                          {"webhook_url", &rawURL},
                          {"mention_only", &mentionOnly},
                          {"invite_conversation_id", &inviteConv}})) {
    return chatErr(res, 400, "invalid request");
  }
  const std::string name(trimChatText(rawName));
  const std::string url(trimChatText(rawURL));
  if (!d::valid_bot_name(name)) return chatErr(res, 400, "name required (max 64 chars)");
  // A webhook is optional at creation, so only a given URL is validated. BotRegister can set one
  // later.
  if (!url.empty()) {
    if (auto st = ValidateWebhookURL(url); !st) return chatErr(res, 400, st.error().message());
  }
  // Generated here because it is needed twice: stored with the bot and returned to the
  // administrator.
  const std::string secret = crypto::random_hex(d::kSecretBytes);
  auto bot = CreateChatBot(cfg, name, url, secret, email);
  if (!bot) {
    log::printf("[chat] bot create: {}", bot.error().message());
    return chatErr(res, 500, "failed");
  }
  auto key = apikeys::CreateAPIKey(bot->Email, "chat-bot " + name);
  if (!key) return chatErr(res, 500, "key mint failed");
  if (inviteConv > 0) {
    // A failed invitation is only logged. The bot and its key exist by now, and the reply has to
    // deliver the credentials; ChatBotInvite can repeat the invitation.
    if (auto st = InviteToChatConversation(inviteConv, bot->Email, "bot", "member"); !st) {
      log::printf("[chat] bot invite: {}", st.error().message());
    }
    (void)SetChatBotSubscription(bot->Email, inviteConv, mentionOnly);
  }
  json::Value out = json::Value::object();
  out["id"] = bot->ID;
  out["bot_email"] = bot->Email;
  out["name"] = name;
  out["api_key"] = key->Key;
  out["webhook_secret"] = secret;
  http::writeJSON(res, 200, out);
}

// Inviting takes two records. Membership lets the bot post, read history and upload; the
// subscription lets it hear a channel. With membership alone, conversation_facts would report that
// it hears nothing outside a dm.
void ChatHandler::ChatBotInvite(http::Request& req, http::Response& res) {
  namespace d = handler_bots_admin_detail;
  if (!d::admin_may_change(res, req)) return;
  std::string botEmail;
  int64_t convID = 0;
  bool mentionOnly = false;
  // The fields are looked at only when the body was read. Missing or non-positive values get the
  // same answer as malformed JSON.
  if (!readChatBody(req, {{"bot_email", &botEmail}, {"conversation_id", &convID}, {"mention_only", &mentionOnly}}) ||
      botEmail.empty() || convID <= 0) {
    return chatErr(res, 400, "invalid request");
  }
  if (!d::find_bot(botEmail)) return chatErr(res, 404, "bot not found");
  if (auto st = InviteToChatConversation(convID, botEmail, "bot", "member"); !st) {
    return chatErr(res, 500, "invite failed");
  }
  // Comes after the invitation, so a failed invitation leaves no new subscription behind.
  if (auto st = SetChatBotSubscription(botEmail, convID, mentionOnly); !st) {
    return chatErr(res, 500, "subscription failed");
  }
  writeChatOK(res);
}

void ChatHandler::ChatBotUninvite(http::Request& req, http::Response& res) {
  namespace d = handler_bots_admin_detail;
  if (!d::admin_may_change(res, req)) return;
  std::string botEmail;
  int64_t convID = 0;
  if (!readChatBody(req, {{"bot_email", &botEmail}, {"conversation_id", &convID}}) || botEmail.empty() ||
      convID <= 0) {
    return chatErr(res, 400, "invalid request");
  }
  if (!d::find_bot(botEmail)) return chatErr(res, 404, "bot not found");
  // Once the subscription is gone, botShouldReceive picks no more channel messages for this bot,
  // since it reads the subscription on each call.
  if (auto st = RemoveChatBotSubscription(botEmail, convID); !st) return chatErr(res, 500, "failed");
  writeChatOK(res);
}

void ChatHandler::ChatBotRename(http::Request& req, http::Response& res) {
  namespace d = handler_bots_admin_detail;
  if (!d::admin_may_change(res, req)) return;
  std::string botEmail, rawName;
  if (!readChatBody(req, {{"bot_email", &botEmail}, {"name", &rawName}}) || botEmail.empty()) {
    return chatErr(res, 400, "invalid request");
  }
  const std::string name(trimChatText(rawName));
  if (!d::valid_bot_name(name)) return chatErr(res, 400, "name required (max 64 chars)");
  auto bot = d::find_bot(botEmail);
  if (!bot) return chatErr(res, 404, "bot not found");
  auto same = GetChatBotByName(name);
  // A failed lookup must not pass for a free name, so it ends the request.
  if (!same) return chatErr(res, 500, "failed");
  // Compared by address, so giving a bot the name it already has is no conflict; only another
  // bot's name is refused with 409.
  if (same->has_value() && (*same)->ChatUserEmail != bot->ChatUserEmail) {
    return chatErr(res, 409, "a bot with that name already exists");
  }
  // The bot is identified by its address, so the new name does not affect the lookup.
  if (auto st = RenameChatBot(bot->ChatUserEmail, name); !st) return chatErr(res, 500, "failed");
  json::Value out = json::Value::object();
  out["ok"] = "1";
  out["name"] = name;
  http::writeJSON(res, 200, out);
}

// Keys are revoked before the bot is deleted. If the revocation fails, the bot stays and the
// request can be repeated.
void ChatHandler::ChatBotDelete(http::Request& req, http::Response& res) {
  namespace d = handler_bots_admin_detail;
  if (!d::admin_may_change(res, req)) return;
  std::string botEmail;
  if (!readChatBody(req, {{"bot_email", &botEmail}}) || botEmail.empty()) {
    return chatErr(res, 400, "invalid request");
  }
  auto bot = d::find_bot(botEmail);
  if (!bot) return chatErr(res, 404, "bot not found");
  // A later bot may get the same address: the keys of this one must not
  // act as that one.
  if (auto st = apikeys::RevokeAPIKeysOf(bot->ChatUserEmail); !st) return chatErr(res, 500, "failed");
  // A failure here leaves a bot whose keys are already revoked. find_bot can still find it, so a
  // second delete can finish the work.
  if (auto st = DeleteChatBot(bot->ChatUserEmail); !st) return chatErr(res, 500, "failed");
  writeChatOK(res);
}

// The agent registers its own webhook: the bot is taken from the caller's identity and not from
// the body, so one bot cannot set another's URL. No administrator is needed, only the "edit"
// permission.
void ChatHandler::BotRegister(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "edit")) return;
  const std::string email = auth::GetEmail(req);
  std::string rawURL;
  if (!readChatBody(req, {{"webhook_url", &rawURL}})) return chatErr(res, 400, "invalid request");
  // The bot first: the validator's answers would otherwise tell any key
  // holder which inner addresses resolve.
  if (!handler_bots_admin_detail::find_bot(email)) return chatErr(res, 404, "bot not found");
  const std::string url(trimChatText(rawURL));
  // Unlike in ChatBotsCreate, an empty URL is not exempt and goes through the validator as well.
  if (auto st = ValidateWebhookURL(url); !st) return chatErr(res, 400, st.error().message());
  if (auto st = SetChatBotWebhookURL(email, url); !st) return chatErr(res, 500, "failed");
  log::printf("[chat] bot {} registered webhook {}", email, url);
  json::Value out = json::Value::object();
  out["ok"] = "1";
  out["bot_email"] = email;
  // Returns the trimmed URL as it was passed on for storing, which may differ from what the agent
  // sent.
  out["webhook_url"] = url;
  http::writeJSON(res, 200, out);
}

}  // namespace mq::chat
