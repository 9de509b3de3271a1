// Streamed bot replies: a bot sends the growing text of a draft again and
// again, the pages of the conversation show it as a live preview, and a
// commit stores the final text as an ordinary message. Drafts live in the
// draft registry only.
#include "auth/auth.h"
#include "chat/bot_drafts.h"
#include "chat/bots.h"
#include "chat/conversations.h"
#include "chat/handler.h"
#include "core/json.h"
#include "core/log.h"
#include "delegation/guard.h"
#include "sse/hub.h"

namespace mq::chat {

namespace handler_bot_stream_detail {

bool bot_is_participant(int64_t conv, std::string_view bot) {
  auto m = IsChatParticipant(conv, bot);
  return m && m->IsMember;
}

// The value is text, not a boolean: a stale chunk is answered with {"ok":"stale"}.
void write_ok_text(http::Response& res, std::string_view ok) {
  json::Value v = json::Value::object();
  v["ok"] = std::string(ok);
  http::writeJSON(res, 200, v);
}

}  // namespace handler_bot_stream_detail

// The request handlers and the reaper all reach the registry through here, so they see the same
// drafts.
BotDraftRegistry& ChatHandler::drafts() { return botDrafts ? *botDrafts : process_bot_drafts(); }

// Tells the pages to drop a preview; shared by commit, abort and the reaper. When the participants
// cannot be read, no event is sent and the caller is not told.
void broadcastStreamEnd(sse::Hub& hub, const botStreamBuf& draft) {
  auto parts = ListChatParticipants(draft.Conversation);
  if (!parts) return;
  json::Value ev = json::Value::object();
  ev["conversation_id"] = draft.Conversation;
  ev["thread_root_id"] = draft.ThreadRootID;
  ev["draft_id"] = draft.DraftID;
  ev["email"] = draft.BotEmail;
  // The bot's own address is included here, unlike in the chunk and typing events.
  for (const ChatParticipant& p : *parts) hub.Broadcast(p.Email, "chat_stream_end", ev);
}

void ChatHandler::startStreamReaper() {
  // The callback holds a pointer to the hub and not the handler, so the hub must live as long as
  // the reaper may run.
  drafts().startReaper([hub = &events()](const botStreamBuf& d) { broadcastStreamEnd(*hub, d); });
}

// Settles permission and bot identity once, then hands over by event name. The four event methods
// rely on that and do not look the bot up again.
void ChatHandler::BotStream(http::Request& req, http::Response& res) {
  startStreamReaper();
  if (!delegation::requireDelegationPerm(res, req, "send")) return;
  const std::string email = auth::GetEmail(req);
  botStreamReq r;
  if (!readChatBody(req, {{"event", &r.Event},
                          {"draft_id", &r.DraftID},
                          {"conversation_id", &r.ConversationID},
                          {"thread_root_id", &r.ThreadRootID},
                          {"seq", &r.Seq},
                          {"text", &r.Text},
                          {"status", &r.Status},
                          {"final_md", &r.FinalMD}})) {
    return chatErr(res, 400, "invalid request");
  }
  // Trimmed once for all events, so " d1 " and "d1" name the same draft and a blank id counts as
  // missing.
  r.DraftID = std::string(trimChatText(r.DraftID));
  if (email.empty()) return chatErr(res, 403, "not a bot identity");
  auto bot = GetChatBotByEmail(email);
  if (!bot || !bot->has_value()) return chatErr(res, 403, "not a bot identity");
  if (r.Event == "chunk") return botStreamChunk(email, r, res);
  if (r.Event == "typing") return botStreamTyping(email, r, res);
  if (r.Event == "commit") return botStreamCommit(email, r, res);
  if (r.Event == "abort") return botStreamAbort(email, r, res);
  chatErr(res, 400, "event must be chunk|typing|commit|abort");
}

// Stores the new text in the registry first and then shows it to the other participants. Nothing
// becomes a message here; that happens in botStreamCommit.
void ChatHandler::botStreamChunk(const std::string& bot, botStreamReq& r, http::Response& res) {
  if (r.DraftID.empty() || r.ConversationID <= 0) return chatErr(res, 400, "draft_id and conversation_id required");
  // Counted in bytes; a text of exactly the limit is accepted.
  if (r.Text.size() > kBotDraftMaxText) return chatErr(res, 413, "draft text too large");
  if (!handler_bot_stream_detail::bot_is_participant(r.ConversationID, bot)) {
    return chatErr(res, 403, "bot not invited to this conversation");
  }
  auto applied = drafts().chunk(bot, r.DraftID, r.ConversationID, r.ThreadRootID, r.Seq, std::move(r.Text), r.Status);
  // A stale chunk is not an error for the bot, but it is not broadcast either, so the pages do not
  // receive it.
  if (applied.result == BotDraftRegistry::ChunkResult::Stale) {
    return handler_bot_stream_detail::write_ok_text(res, "stale");
  }
  if (applied.result == BotDraftRegistry::ChunkResult::TooMany) return chatErr(res, 429, "too many concurrent streams");
  // From here on the draft in the registry's answer is used, since the request's text was moved
  // into the call above.
  const botStreamBuf& d = applied.draft;
  auto parts = ListChatParticipants(d.Conversation);
  if (!parts) {
    log::printf("[chat] stream chunk participants conv={}: {}", d.Conversation, parts.error().message());
    // The draft has already been updated, so the bot gets its ok. The pages only miss this one
    // preview.
    return writeChatOK(res);
  }
  json::Value ev = json::Value::object();
  ev["conversation_id"] = d.Conversation;
  ev["thread_root_id"] = d.ThreadRootID;
  ev["draft_id"] = d.DraftID;
  ev["email"] = bot;
  ev["text"] = d.Text;
  if (!d.Status.empty()) ev["status"] = d.Status;
  sse::Hub& hub = events();
  for (const ChatParticipant& p : *parts) {
    if (p.Email != bot) hub.Broadcast(p.Email, "chat_stream_chunk", ev);
  }
  writeChatOK(res);
}

void ChatHandler::botStreamTyping(const std::string& bot, botStreamReq& r, http::Response& res) {
  if (r.ConversationID < 1) return chatErr(res, 400, "conversation_id required");
  if (!handler_bot_stream_detail::bot_is_participant(r.ConversationID, bot)) {
    return chatErr(res, 403, "bot not invited to this conversation");
  }
  // Typing works without a draft. When one is named, it is touched as well, with the status sent
  // along.
  if (!r.DraftID.empty()) drafts().touch(bot, r.DraftID, r.Status);
  if (auto parts = ListChatParticipants(r.ConversationID)) {
    json::Value ev = json::Value::object();
    ev["conversation_id"] = r.ConversationID;
    ev["thread_root_id"] = r.ThreadRootID;
    ev["email"] = bot;
    ev["kind"] = "bot";
    if (!r.Status.empty()) ev["status"] = r.Status;
    sse::Hub& hub = events();
    for (const ChatParticipant& p : *parts) {
      if (p.Email != bot) hub.Broadcast(p.Email, "chat_typing", ev);
    }
  }
  writeChatOK(res);
}

// The final text comes from final_md, or from the draft when that is empty. A draft's conversation
// and thread replace those in the request: if draft d1 belongs to conversation 7, the message goes
// to 7 even when the request says 9.
void ChatHandler::botStreamCommit(const std::string& bot, botStreamReq& r, http::Response& res) {
  std::string finalMD(trimChatText(r.FinalMD));
  int64_t convID = r.ConversationID;
  int64_t threadRoot = r.ThreadRootID;
  // Without an id, or when no draft is found, the request's own conversation and thread are used,
  // so a bot can commit without having streamed.
  if (auto draft = r.DraftID.empty() ? std::nullopt : drafts().take(bot, r.DraftID)) {
    if (finalMD.empty()) finalMD = draft->Text;
    convID = draft->Conversation;
    threadRoot = draft->ThreadRootID;
    // The preview ends before the message arrives.
    broadcastStreamEnd(events(), *draft);
  }
  // Tested after the draft was taken, so an empty draft still ends its preview before this
  // refusal.
  if (finalMD.empty()) return chatErr(res, 400, "nothing to commit");
  // Membership is checked inside this call, which matters most for a commit without a draft, as no
  // chunk has checked it before. A text of nothing but whitespace is refused there too.
  auto stored = botInsertMessage(bot, convID, finalMD, threadRoot, 0, "bot claim attachments");
  if (stored.Status != 200) return chatErr(res, stored.Status, stored.Error);
  broadcastMessage(stored.Conversation, stored.Message);
  json::Value out;
  to_json(out, stored.Message);
  http::writeJSON(res, 200, out);
}

void ChatHandler::botStreamAbort(const std::string& bot, botStreamReq& r, http::Response& res) {
  if (r.DraftID.empty()) return chatErr(res, 400, "draft_id required");
  // An unknown draft is no error, so an abort can be repeated.
  if (auto draft = drafts().take(bot, r.DraftID)) broadcastStreamEnd(events(), *draft);
  writeChatOK(res);
}

}  // namespace mq::chat
