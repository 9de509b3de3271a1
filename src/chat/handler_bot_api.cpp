// The bot API: a bot posts a message, reads a conversation's history and
// keeps its event stream open (replay of what it missed, then live events).
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "auth/auth.h"
#include "chat/attachments.h"
#include "chat/bot_delivery.h"
#include "chat/bot_events.h"
#include "chat/bots.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "chat/messages.h"
#include "chat/render.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "delegation/guard.h"

namespace mq::chat {

namespace handler_bot_api_detail {

constexpr int64_t kHistoryMax = 200;
constexpr int kHistoryDefault = 50;

// The bot with that address; nullopt when there is none or the lookup fails.
std::optional<ChatBot> acting_bot(std::string_view email) {
  if (email.empty()) return std::nullopt;
  auto bot = GetChatBotByEmail(email);
  if (!bot || !bot->has_value()) return std::nullopt;
  return std::move(**bot);
}

// A failed lookup counts as not being a participant.
bool is_participant(int64_t conv, std::string_view email) {
  auto m = IsChatParticipant(conv, email);
  return m && m->IsMember;
}

}  // namespace handler_bot_api_detail

// An instance set on the handler wins over the process-wide one. Code that opens streams and code
// that delivers to them must use the same instance, or events reach nobody.
BotEventStreams& ChatHandler::botEventStreams() { return botEvents ? *botEvents : process_bot_event_streams(); }

// The shared path of BotSend and botStreamCommit: check, render, insert, then claim attachments.
// It checks membership but not that the sender is a bot, so callers do that first. Success leaves
// Status at its default, which callers compare with 200. Broadcasting is also left to them.
BotInsertResult ChatHandler::botInsertMessage(std::string_view bot, int64_t convID, std::string_view text,
                                              int64_t threadRoot, int64_t replyTo, std::string_view claimWhat) {
  BotInsertResult out;
  // Fills the shared result and hands it back, so each check can refuse in one statement. A
  // refused result may already hold the conversation, so callers look at Status before using the
  // rest.
  auto refuse = [&out](int status, std::string_view why) -> BotInsertResult& {
    out.Status = status;
    out.Error = std::string(why);
    return out;
  };
  const std::string md(trimChatText(text));
  if (convID <= 0 || md.empty()) return refuse(400, "conversation_id and body required");
  auto found = GetChatConversation(convID);
  if (!found || !found->has_value()) return refuse(404, "conversation not found");
  out.Conversation = std::move(**found);
  if (!handler_bot_api_detail::is_participant(convID, bot)) return refuse(403, "bot not invited to this conversation");
  // A thread root must be a message of this same conversation: with convID 7, a root stored in
  // conversation 9 is refused. Zero or a negative root means no thread, and an unreadable root is
  // refused like a wrong one.
  if (threadRoot > 0) {
    auto root = GetChatMessage(threadRoot);
    if (!root || !root->has_value() || (*root)->ConversationID != convID) {
      return refuse(400, "invalid thread_root_id");
    }
  }

  const std::string email(bot);
  ChatMessage& msg = out.Message;
  msg.ConversationID = convID;
  msg.SenderEmail = email;
  msg.SenderKind = "bot";
  msg.BodyMD = md;
  msg.BodyHTML = RenderAndSanitize(md);
  const std::vector<int64_t> refs = attachmentRefsInMD(md);
  // References are found in the markdown but expanded in the HTML that is already sanitized, so
  // the markup added here does not go through the sanitizer. Each id is resolved on behalf of the
  // sending bot.
  if (!refs.empty()) {
    msg.BodyHTML =
        RenderAttachmentRefs(msg.BodyHTML, [&email](int64_t id) { return resolveChatAttachment(id, email); });
  }
  msg.ThreadRootID = threadRoot > 0 ? threadRoot : 0;
  msg.ReplyToID = replyTo > 0 ? replyTo : 0;
  auto id = InsertChatMessage(msg);
  if (!id) {
    log::printf("[chat] bot insert conv={}: {}", convID, id.error().message());
    return refuse(500, "failed");
  }
  // The insert supplies the id, which the claim below needs. Both fields complete the copy that
  // callers broadcast and return.
  msg.ID = *id;
  msg.CreatedAt = clock->now().in_utc();
  if (!refs.empty()) {
    // The message is already stored, so a failed claim is only logged and the message goes out
    // without its attachment list. A failed listing has the same effect, without a log line.
    if (auto claimed = claimAttachments(msg.ID, convID, refs, email); !claimed) {
      log::printf("[chat] {} msg={}: {}", claimWhat, msg.ID, claimed.error().message());
    } else if (auto list = ListChatAttachmentsForMessage(msg.ID)) {
      msg.Attachments = std::move(*list);
    }
  }
  return out;
}

void ChatHandler::BotSend(http::Request& req, http::Response& res) {
  if (!delegation::requireDelegationPerm(res, req, "send")) return;
  const std::string email = auth::GetEmail(req);
  int64_t convID = 0, threadRoot = 0, replyTo = 0;
  std::string bodyMD;
  if (!readChatBody(req, {{"conversation_id", &convID},
                          {"body_md", &bodyMD},
                          {"thread_root_id", &threadRoot},
                          {"reply_to_id", &replyTo}})) {
    return chatErr(res, 400, "invalid request");
  }
  // Checked here as well as in botInsertMessage, so an empty request is refused before any bot
  // lookup.
  if (convID <= 0 || trimChatText(bodyMD).empty()) return chatErr(res, 400, "conversation_id and body required");
  if (!handler_bot_api_detail::acting_bot(email)) return chatErr(res, 403, "not a bot identity");
  auto stored = botInsertMessage(email, convID, bodyMD, threadRoot, replyTo, "bot send claim attachments");
  if (stored.Status != 200) return chatErr(res, stored.Status, stored.Error);
  // Bots never hear bots: no delivery to bots, no read mark.
  broadcastMessage(stored.Conversation, stored.Message);
  json::Value out;
  to_json(out, stored.Message);
  http::writeJSON(res, 200, out);
}

void ChatHandler::BotMessages(http::Request& req, http::Response& res) {
  namespace d = handler_bot_api_detail;
  const std::string email = auth::GetEmail(req);
  const int64_t convID = queryID(req, "conversation_id");
  if (convID <= 0) return chatErr(res, 400, "conversation_id required");
  if (!d::is_participant(convID, email)) return chatErr(res, 403, "bot not invited to this conversation");
  const int64_t threadID = queryID(req, "thread_id");
  const int64_t rawLimit = queryID(req, "limit");
  // An out-of-range limit falls back to the default instead of being clamped: 200 gives 200, but
  // 201 and 0 both give 50.
  const int limit = rawLimit >= 1 && rawLimit <= d::kHistoryMax ? int(rawLimit) : d::kHistoryDefault;
  auto msgs = ListChatMessages(convID, threadID, 0, limit, /*byActivity=*/false);
  if (!msgs) {
    log::printf("[chat] bot messages conv={}: {}", convID, msgs.error().message());
    return chatErr(res, 500, "failed");
  }
  json::Value out = json::Value::object();
  out["messages"] = chatMessagesJSON(*msgs);
  http::writeJSON(res, 200, out);
}

namespace handler_bot_api_detail {

// What the choice needs of one conversation for one bot.
struct ConversationFacts {
  std::optional<ChatConversation> conv;  // nullopt: unreadable or missing
  bool hears = false;                    // dm: a participant; else subscribed, flag read
  bool mentionOnly = false;
};

// Any lookup that fails returns early with hears still false, so the bot misses a message rather
// than getting one it may not be meant to see.
ConversationFacts conversation_facts(int64_t convID, const ChatBot& bot) {
  ConversationFacts f;
  auto found = GetChatConversation(convID);
  if (!found || !found->has_value()) return f;
  f.conv = std::move(**found);
  // In a dm, taking part is enough: no subscription is read and mentionOnly stays false.
  if (f.conv->Kind == "dm") {
    f.hears = is_participant(convID, bot.ChatUserEmail);
    return f;
  }
  auto subscribed = IsChatBotSubscribed(bot.ChatUserEmail, convID);
  if (!subscribed || !*subscribed) return f;
  auto mentionOnly = GetChatBotSubscriptionMentionOnly(bot.ChatUserEmail, convID);
  // Without the flag it is unknown whether the bot wants unmentioned messages, so it gets none.
  if (!mentionOnly) return f;
  f.hears = true;
  f.mentionOnly = *mentionOnly;
  return f;
}

// The choice for one message given its conversation's facts; `threadMentions`
// answers whether a thread mentions the bot (a failed check: no).
template <class ThreadMentions>
std::optional<BotWebhookPayload> choose(const ChatMessage& msg, const ChatBot& bot, const ConversationFacts& f,
                                        ThreadMentions&& threadMentions) {
  if (msg.SenderKind == "bot" || !f.conv || !f.hears) return std::nullopt;
  // Extracted even when no mention is required, because the payload carries the list.
  std::vector<std::string> mentions = ExtractMentions(msg.BodyMD);
  // A mention-only bot gets a message that names it, ignoring case, or one whose thread mentions
  // it. The thread is asked only when the message itself does not name the bot. Message 40 in
  // thread 12 asks about 12; message 40 outside a thread asks about itself as a possible root.
  if (f.conv->Kind != "dm" && f.mentionOnly) {
    const std::string name = text::utf8_lower(bot.Name);
    const bool named = std::any_of(mentions.begin(), mentions.end(),
                                   [&name](const std::string& m) { return text::utf8_lower(m) == name; });
    if (!named && !threadMentions(msg.ThreadRootID != 0 ? msg.ThreadRootID : msg.ID)) return std::nullopt;
  }
  return MakeBotWebhookPayload(msg, *f.conv, std::move(mentions));
}

bool thread_mentions(int64_t root, const ChatBot& bot) {
  auto hit = ChatThreadHasBotMention(root, bot.Name);
  return hit && *hit;
}

// The choice over one replay: the facts of each conversation and the
// mention answer of each thread are read once per replay.
class ReplayChoice {
 public:
  explicit ReplayChoice(const ChatBot& bot) : bot_(bot) {}
  std::optional<BotWebhookPayload> operator()(const ChatMessage& msg) {
    // Tested before the cache, so a bot's message costs no conversation lookup.
    if (msg.SenderKind == "bot") return std::nullopt;
    auto it = facts_.find(msg.ConversationID);
    // Failed lookups are kept too, so a conversation that could not be read stays silent for the
    // whole replay. Fifty messages from two conversations need two sets of facts.
    if (it == facts_.end()) it = facts_.emplace(msg.ConversationID, conversation_facts(msg.ConversationID, bot_)).first;
    return choose(msg, bot_, it->second, [this](int64_t root) {
      auto t = threads_.find(root);
      if (t == threads_.end()) t = threads_.emplace(root, thread_mentions(root, bot_)).first;
      return t->second;
    });
  }

 private:
  // Held by reference: the bot must outlive this object, as it does in BotEventsSSE.
  const ChatBot& bot_;
  std::unordered_map<int64_t, ConversationFacts> facts_;
  std::unordered_map<int64_t, bool> threads_;
};

}  // namespace handler_bot_api_detail

// The same choice as ReplayChoice makes, but with facts read afresh on every call, so changed
// subscriptions count at once.
std::optional<BotWebhookPayload> botShouldReceive(const ChatMessage& msg, const ChatBot& bot) {
  namespace d = handler_bot_api_detail;
  if (msg.SenderKind == "bot") return std::nullopt;
  return d::choose(msg, bot, d::conversation_facts(msg.ConversationID, bot),
                   [&bot](int64_t root) { return d::thread_mentions(root, bot); });
}

void ChatHandler::BotEventsSSE(http::Request& req, http::Response& res) {
  const std::string email = auth::GetEmail(req);
  if (email.empty()) return chatErr(res, 401, "api key required");
  auto bot = handler_bot_api_detail::acting_bot(email);
  if (!bot) return chatErr(res, 404, "no bot account for this API key");
  res.set_status(200);
  res.set_header("Content-Type", "text/event-stream");
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  // Asks nginx not to buffer the response, which would hold events back.
  res.set_header("X-Accel-Buffering", "no");
  auto out = res.start_event_stream(kBotEventsQueue);
  if (!out) {
    // The event-stream headers were set for a stream that never started and must not label the
    // error reply.
    res.headers().clear();
    return chatErr(res, 500, "streaming unsupported");
  }
  // The id of the last message the bot has seen. A missing or unreadable value becomes 0, which
  // skips the replay.
  const int64_t since = text::parse_int64(req.query().get("since")).value_or(0);

  // From here on live deliveries wait in the stream's queue until the
  // replay has been written.
  auto stream = botEventStreams().open(out, email);
  out->send_comment("connected bot=" + bot->Name);
  if (since > 0) {
    // Scanned only after the stream is open: a message stored after this read would otherwise fall
    // between the replay and live delivery.
    auto missed = ListChatMessagesAfterID(since, kBotEventsReplay);
    if (afterBotReplayRead) afterBotReplayRead();
    if (!missed) {
      // A failed scan does not end the connection; the bot continues with live events alone.
      log::printf("[chat] bot events replay scan bot={}: {}", bot->Name, missed.error().message());
    } else {
      // botShouldReceive per message, with each conversation's and each
      // thread's answers read once.
      handler_bot_api_detail::ReplayChoice choice(*bot);
      for (const ChatMessage& m : *missed) {
        if (auto payload = choice(m)) stream->write(*payload);
      }
    }
  }
  // Reached with or without a replay, even after a failed scan. Without this call the queued
  // deliveries would keep waiting.
  stream->live();
}

}  // namespace mq::chat
