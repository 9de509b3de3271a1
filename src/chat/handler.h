// The chat endpoints: one handler object for the chat page, the page
// script's JSON endpoints, the administrators' bot management and the bot
// API, with the conventions every chat endpoint shares.
//
// Conventions:
// - Every endpoint acts for the request's effective account
//   (auth::GetEmail): the signed-in user, the delegating mailbox of a
//   delegated request, or an API key's owner (a bot's chat address). The
//   administrator flag is auth::GetIsAdmin (false on API-key routes).
// - An endpoint that changes anything calls delegation::requireDelegationPerm
//   first: "send" for Send, Typing, ChatUpload and DMRequest, "edit" for the
//   others. Reading needs nothing beyond the delegation itself.
// - No endpoint checks the method. JSON bodies are read by readChatBody
//   (strict types; the HTTP layer's 10 MiB body limit applies).
// - Failures: chatErr. Success: http::writeJSON with status 200; plain
//   acknowledgements {"ok":"1"} (a string).
// - Query ids: queryID (the first value as a signed 64-bit decimal, else 0).
// - Empty lists from the store are written null unless an endpoint says
//   otherwise.
//
// The object holds the configuration, where live events go, the clock of
// the sends, the bot delivery of the sends (made on first use, with a task
// runner of its own that the object's end waits for) and where the bot event
// streams and the streamed drafts live (the process-wide ones unless a test
// gives its own). It is shared by every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "chat/models.h"
#include "config/config.h"
#include "core/time.h"
#include "http/http.h"

namespace mq::sse {
class Hub;
}

namespace mq::chat {

class BotDelivery;
class BotDraftRegistry;
class BotEventStreams;
struct BotWebhookPayload;
struct botStreamBuf;
struct ChatBackground;

// The failure reply: the status, Content-Type application/json and
// {"error":"<text>"} with a newline.
void chatErr(http::Response& res, int status, std::string_view text);

// 200 {"ok":"1"}.
void writeChatOK(http::Response& res);

// 200 {"users": [...]} with each person written by its to_json (map-shaped,
// keys in byte order), or {"users": null} for none.
template <class Person>
void writeChatUsers(http::Response& res, const std::vector<Person>& people) {
  json::Map out = json::Map::object();
  if (people.empty()) {
    out["users"] = nullptr;
  } else {
    json::Map users = json::Map::array();
    for (const Person& p : people) {
      json::Map m;
      to_json(m, p);
      users.push_back(std::move(m));
    }
    out["users"] = std::move(users);
  }
  http::writeJSON(res, 200, out);
}

// A message list as the "messages" value of an answer: each message written
// by its to_json, or null for none.
json::Value chatMessagesJSON(const std::vector<ChatMessage>& msgs);

// The first value of query parameter `key` as a signed 64-bit decimal; 0
// when missing or not a number.
int64_t queryID(const http::Request& req, std::string_view key);

// One field of a JSON request body and where its value goes.
using ChatBodyTarget = std::variant<int64_t*, std::string*, bool*, std::vector<std::string>*>;
struct ChatBodyField {
  std::string_view Key;
  ChatBodyTarget Target;
};

// Reads the first JSON value of the request body, which must be an object,
// into the fields: keys are matched as json::find_ci does (exact first, then
// ignoring ASCII case); integers only from JSON integers within 64 bits
// (1.5 and "7" are refused), strings only from strings, booleans only from
// booleans, lists only from arrays of strings. A missing key or null sets
// the zero value; unknown keys are ignored. False (targets partly set) when
// the body is not such an object.
bool readChatBody(const http::Request& req, std::initializer_list<ChatBodyField> fields);

// The white space of text::is_space trimmed from both ends.
std::string_view trimChatText(std::string_view s);

// The preview of a message in events and pushes: the trimmed Markdown; past
// 140 bytes its longest start of whole UTF-8 characters within 140 bytes,
// then "…".
std::string chatPreview(std::string_view md);

// The name under which a direct conversation is shown to `viewer`: the
// first other human participant (row order), else the first other
// participant of any kind, by chat display name or, when that is empty or
// unreadable, by address; "Direct message" when every participant is the
// viewer.
std::string chatDMLabel(const ChatConversation& conv, const std::vector<ChatParticipant>& participants,
                        std::string_view viewer);

// The slug of a channel name: lower-cased (full Unicode), then "a"-"z" and
// "0"-"9" kept, a space, "-" or "_" written "-", every other character
// dropped, and "-" trimmed from both ends (inner runs stay). "" when
// nothing is left.
std::string chatSlug(std::string_view name);

// The channel manager rule: the signed-in user is an administrator, or
// `email` is the conversation's creator (exact bytes), or its role there is
// "owner" or "admin".
bool chatManagesMembers(bool isAdmin, std::string_view createdBy, std::string_view email, std::string_view role);

// The body of every bot stream request (the draft id trimmed on arrival).
struct botStreamReq {
  std::string Event;  // "chunk", "typing", "commit" or "abort"
  std::string DraftID;
  int64_t ConversationID = 0;
  int64_t ThreadRootID = 0;
  int64_t Seq = 0;  // 0: unnumbered
  std::string Text;
  std::string Status;
  std::string FinalMD;
};

// What botInsertMessage answers: Status 200 with the stored message and its
// conversation, or the failure's status and text.
struct BotInsertResult {
  int Status = 200;
  std::string Error;
  ChatMessage Message;
  ChatConversation Conversation;
};

// The replay's choice: the payload when the stored message goes to `bot`
// (never a bot's message; in a direct conversation while the bot is a
// participant; elsewhere by its subscription and, when mention-only, a
// mention of its name in the message or its thread), else nullopt. A
// failed lookup counts as no.
std::optional<BotWebhookPayload> botShouldReceive(const ChatMessage& msg, const ChatBot& bot);

// "chat_stream_end" {conversation_id, thread_root_id, draft_id, email} to
// every participant of the draft's conversation, the bot included; nothing
// when the participants cannot be read.
void broadcastStreamEnd(sse::Hub& hub, const botStreamBuf& draft);

struct ChatHandler {
  config::Config& cfg;
  // Where live events go; the process hub (sse::process_hub) when null.
  sse::Hub* hub = nullptr;
  // The creation time a send answers with.
  std::shared_ptr<Clock> clock = system_clock();

  // The fan-out of one stored message: a "chat_message" event to every
  // participant (sender and bots included) and, for each other human whose
  // notifications are on, a chat push through the Apple and the Android
  // sender. A participant list that cannot be read is logged and nothing
  // is published.
  void broadcastMessage(const ChatConversation& conv, const ChatMessage& msg);
  // "chat_conversation" {"action":"members_changed","conversation_id"} to
  // each distinct non-empty participant address (row order; none when the
  // participants cannot be read), then to each extra address not told yet.
  void broadcastRosterChange(int64_t conversationID, const std::vector<std::string>& extra);
  // Where the bot event streams and the streamed drafts live; the
  // process ones when null.
  BotEventStreams* botEvents = nullptr;
  BotDraftRegistry* botDrafts = nullptr;
  // Tests: runs on the bot event stream's request right after the replay's
  // read, before the replayed frames are written.
  std::function<void()> afterBotReplayRead{};

  // The bot delivery of the sends.
  BotDelivery& bots();
  sse::Hub& events();
  BotEventStreams& botEventStreams();
  BotDraftRegistry& drafts();

  // GET /chat: the chat page (303 to /login without an account).
  void Page(http::Request& req, http::Response& res);
  // GET /api/chat/bootstrap: {"email","conversations","upload_types"}.
  void Bootstrap(http::Request& req, http::Response& res);
  // GET /api/chat/messages: a page of one conversation; a non-member of a
  // public channel is joined first (silently).
  void Messages(http::Request& req, http::Response& res);

  void Search(http::Request& req, http::Response& res);
  void Send(http::Request& req, http::Response& res);
  void Read(http::Request& req, http::Response& res);
  void Typing(http::Request& req, http::Response& res);
  // Channels and members. Changing endpoints need the "edit" delegation
  // permission; every failure text is exact.
  // GET /api/chat/channels: {"channels":[...]} (always a list) of the
  // channels the account sees, with the manager rule per channel.
  void Channels(http::Request& req, http::Response& res);
  // POST {name, topic, is_private}: the trimmed name (at most 255
  // characters) and its slug, the topic (at most 512 characters); the
  // creator becomes "owner". {"id","slug"}; a taken slug answers 409.
  void CreateChannel(http::Request& req, http::Response& res);
  // POST {conversation_id}: public channels only; no event.
  void Join(http::Request& req, http::Response& res);
  // POST {conversation_id}: anyone, the creator too; the remaining
  // participants get the roster event.
  void Leave(http::Request& req, http::Response& res);
  // POST {conversation_id, emails, role}: managers add user accounts (an
  // existing member keeps its role); {"ok":"1","added":[...]}.
  void Invite(http::Request& req, http::Response& res);
  // POST {conversation_id, target}: managers, members or not; the removed
  // address is told too.
  void Remove(http::Request& req, http::Response& res);
  // POST {conversation_id, target, role}: managers who are members.
  void SetRole(http::Request& req, http::Response& res);
  // GET ?conversation_id: the members with is_owner, can_remove and
  // can_change_role, can_manage and my_role (members only).
  void Members(http::Request& req, http::Response& res);
  // GET ?conversation_id: the accounts not yet in the channel (members only).
  void InviteUsers(http::Request& req, http::Response& res);
  void DMRequest(http::Request& req, http::Response& res);
  void DMUsers(http::Request& req, http::Response& res);
  void DMRules(http::Request& req, http::Response& res);
  void DMDecide(http::Request& req, http::Response& res);

  // POST /api/chat/upload (multipart, field "file"): an unclaimed upload of
  // the acting account under its upload-types setting.
  void ChatUpload(http::Request& req, http::Response& res);
  // GET /api/chat/attachments/<id>: a bound upload for the members of its
  // message's conversation, sent from the open file.
  void ChatAttachmentServe(http::Request& req, http::Response& res);

  // Bot administration: administrators only (403 "admin only" before
  // anything else, a malformed body included), then the "edit" delegation
  // guard, then the body. Names are trimmed and 1 to 64 bytes long.
  // GET: {"bots":[...]} with each bot's subscriptions as `channels`.
  void ChatBotsList(http::Request& req, http::Response& res);
  // POST {name, webhook_url, mention_only, invite_conversation_id}: the bot,
  // its API key ("chat-bot <name>") and its 48-digit webhook secret, shown
  // once: {"id","bot_email","name","api_key","webhook_secret"}.
  void ChatBotsCreate(http::Request& req, http::Response& res);
  // POST {bot_email, conversation_id, mention_only}: participant row and
  // subscription (an existing one gets the new flag).
  void ChatBotInvite(http::Request& req, http::Response& res);
  // POST {bot_email, conversation_id}: subscription and participant row.
  void ChatBotUninvite(http::Request& req, http::Response& res);
  // POST {bot_email, name}: 409 when another bot has exactly that name.
  void ChatBotRename(http::Request& req, http::Response& res);
  // POST {bot_email}: revokes every API key of the bot's address (a later
  // bot may get the address), then deletes the bot.
  void ChatBotDelete(http::Request& req, http::Response& res);
  // GET: {"channels":[{"id","name","is_private"}]} of every channel.
  void ChatBotChannels(http::Request& req, http::Response& res);
  // Bot API (API key). POST {conversation_id, body_md, thread_root_id,
  // reply_to_id}: the acting bot's message, rendered and stored with sender
  // kind "bot" and fanned out by broadcastMessage; no channel roles, DM
  // rules, read marks or bot delivery.
  void BotSend(http::Request& req, http::Response& res);
  // POST /api/chat/bot/upload (API key; multipart "file" and
  // "conversation_id"): an upload of the bot, which must be a participant
  // of that conversation; the default upload types apply.
  void BotUpload(http::Request& req, http::Response& res);
  // POST {webhook_url} (API key): the key owner must be a bot (404 "bot not
  // found" before the address is looked at), then the address must pass
  // ValidateWebhookURL.
  void BotRegister(http::Request& req, http::Response& res);
  // POST botStreamReq: the four events of a streamed reply (chunk, typing,
  // commit, abort) on the draft registry; the first request starts the
  // draft reaper.
  void BotStream(http::Request& req, http::Response& res);
  // GET ?since: the bot's event stream: ": connected bot=<name>", the replay
  // of up to 200 stored messages above `since` that the bot should hear,
  // then live "chat_event" frames and ":ping <seconds>" comments.
  void BotEventsSSE(http::Request& req, http::Response& res);
  // GET ?conversation_id&thread_id&limit: the history of a conversation the
  // key owner (bot or person) takes part in, ascending; limit 1 to 200,
  // else 50.
  void BotMessages(http::Request& req, http::Response& res);

  // Validates and stores one bot message (created_at now, named uploads
  // bound with the bot as uploader; a failed claim is logged as
  // "[chat] <claimWhat> msg=<id>: <why>" and leaves none). Not fanned out.
  BotInsertResult botInsertMessage(std::string_view bot, int64_t conversationID, std::string_view text,
                                   int64_t threadRoot, int64_t replyTo, std::string_view claimWhat);
  void startStreamReaper();
  void botStreamChunk(const std::string& bot, botStreamReq& r, http::Response& res);
  void botStreamTyping(const std::string& bot, botStreamReq& r, http::Response& res);
  void botStreamCommit(const std::string& bot, botStreamReq& r, http::Response& res);
  void botStreamAbort(const std::string& bot, botStreamReq& r, http::Response& res);

  // The chat upload folder (AttachmentDir/chat), created when missing.
  std::filesystem::path chatUploadDir() const;

  // Made by bots() on first use.
  std::once_flag backgroundOnce{};
  std::shared_ptr<ChatBackground> background{};
};

}  // namespace mq::chat
