// Bot delivery: when a person sends a chat message, the bots that should
// hear it are told, over the bot's live event stream when it has one open,
// otherwise by an HTTPS webhook signed with the bot's secret.
//
// Live streams: one process-wide registry from a bot's address to its live
// queue (botStreamConn), guarded by a read/write lock. A queue holds up to
// 64 payloads; pushing never waits, and nothing is ever placed in a closed
// queue. The bot event stream endpoint registers a queue, gives it a wake-up
// hook and moves the payloads onto its stream from it; no thread waits on a
// queue.
//
// Webhooks: BotDelivery chooses the bots for a message (NotifyBots) and
// delivers by webhook on a bounded pool of kBotWebhookWorkers workers of a
// tracked task runner, three attempts with waits of 2, 4 and 6 seconds that
// are timers (no thread sleeps through them). The signing secret is never
// logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/models.h"
#include "core/json.h"
#include "core/result.h"
#include "core/tasks.h"
#include "core/time.h"

namespace mq::config {
struct Config;
}

namespace mq::chat {

// The event record sent to bots, by webhook and on the bot event stream.
struct BotWebhookSender {
  std::string Email;
  std::string Kind;
  friend bool operator==(const BotWebhookSender&, const BotWebhookSender&) = default;
};

struct BotWebhookPayload {
  std::string Event = "chat.message";
  int64_t MessageID = 0;
  int64_t ConversationID = 0;
  std::string ConversationName;  // "" for direct conversations
  int64_t ThreadRootID = 0;      // a root message's own id
  BotWebhookSender Sender;
  std::string BodyMD;
  std::vector<std::string> Mentions;  // null in JSON when empty
  int64_t ReplyCount = 0;
  Time CreatedAt;
  std::string ContextAPI;  // "/api/chat/messages?conversation_id=%d&thread_id=%d"
  friend bool operator==(const BotWebhookPayload&, const BotWebhookPayload&) = default;
};

void to_json(json::Value& j, const BotWebhookSender& s);
void to_json(json::Value& j, const BotWebhookPayload& p);

// The payload for `msg` (stored: its id and creation time set) in `conv`,
// with the message's mentions (ExtractMentions of its Markdown).
BotWebhookPayload MakeBotWebhookPayload(const ChatMessage& msg, const ChatConversation& conv,
                                        std::vector<std::string> mentions);

// --- Live queues --------------------------------------------------------

inline constexpr size_t kBotStreamCapacity = 64;

// One bot's live queue. Thread-safe; push and close exclude each other.
class botStreamConn {
 public:
  using Wake = std::function<void()>;

  // Places the payload when the queue is open and holds fewer than
  // kBotStreamCapacity; never waits. The wake-up hook runs after a
  // successful push (outside the queue's lock).
  bool push(BotWebhookPayload payload);
  // Takes every waiting payload, oldest first.
  std::vector<BotWebhookPayload> drain();
  // Marks the queue closed (its reader sees the end once it has drained
  // it) and runs the wake-up hook; later calls do nothing.
  void close();
  bool closed() const;
  size_t size() const;
  // The hook run after each push and on close; set it before the queue is
  // shared, or at any time (it is read under the queue's lock).
  void setWake(Wake wake);

 private:
  mutable std::mutex mu_;
  std::deque<BotWebhookPayload> items_;
  bool closed_ = false;
  Wake wake_;
};

// A new live queue registered under `botEmail`; a queue registered before
// for the same address is closed (which ends that older stream). `wake`
// becomes the queue's wake-up hook.
std::shared_ptr<botStreamConn> registerBotStream(std::string_view botEmail, botStreamConn::Wake wake = {});
// Removes the registration only while it still holds `conn`; the queue is
// not closed.
void UnregisterBotStream(std::string_view botEmail, const std::shared_ptr<botStreamConn>& conn);
inline void unregisterBotStream(std::string_view botEmail, const std::shared_ptr<botStreamConn>& conn) {
  UnregisterBotStream(botEmail, conn);
}
bool HasBotStream(std::string_view botEmail);
// True when the payload was placed in the bot's queue; false without a
// registered queue, or when it is closed or full. Never waits.
bool pushBotEvent(std::string_view botEmail, BotWebhookPayload payload);

// --- Webhook delivery -----------------------------------------------------

inline constexpr size_t kBotWebhookWorkers = 16;
inline constexpr size_t kBotWebhookQueueLimit = 1024;
inline constexpr int kBotWebhookAttempts = 3;
inline constexpr std::chrono::seconds kBotWebhookTimeout{5};

// Where the waits between webhook attempts come from.
class BotRetryTimer {
 public:
  virtual ~BotRetryTimer() = default;
  // Runs fn once `d` has passed, on a task of `tasks`; dropped when the
  // runner stops first. Returns false when the runner refused the task.
  virtual bool after(TaskRunner& tasks, std::chrono::milliseconds d, std::function<void()> fn) = 0;
};
// Waits on one timer thread of the runner (started when a wait is
// pending, ended when none is).
std::shared_ptr<BotRetryTimer> real_bot_retry_timer();

// Headers of a webhook call, in the order sent.
std::vector<std::pair<std::string, std::string>> BotWebhookHeaders(std::string_view signature);
// "sha256=" + lower-case hex HMAC-SHA-256 of body keyed with secret.
std::string BotWebhookSignature(std::string_view secret, std::string_view body);

// One webhook call with the webhook client: POST of body with the
// headers of `signature`, one deadline of kBotWebhookTimeout for the whole
// exchange, no proxy, redirects followed by hand with every target checked
// by ValidateWebhookURL (a refused one: "webhook redirect to non-public
// target blocked: <why>"), and no connection opened to an address the
// guard refuses, whatever the name resolved to before. Reply bodies are
// read and dropped.
Result<int> SendBotWebhook(const std::string& url, const std::string& body, std::string_view signature);

class BotDelivery {
 public:
  // `cfg` holds the key of the bots' stored secrets; it and `tasks` must
  // outlive every task this object starts (stop the runner first).
  BotDelivery(const config::Config& cfg, TaskRunner& tasks,
              std::shared_ptr<BotRetryTimer> timer = real_bot_retry_timer());
  ~BotDelivery();
  BotDelivery(const BotDelivery&) = delete;
  BotDelivery& operator=(const BotDelivery&) = delete;

  // Chooses the bots that hear `msg` (stored, sent by a person) in `conv`:
  // every subscription in store order; a bot sender ends the work. Each
  // chosen bot gets the payload on its live queue, else a webhook delivery
  // queued for the pool. Failures are logged; nothing is returned.
  void NotifyBots(const ChatMessage& msg, const ChatConversation& conv);
  // NotifyBots as a detached task of the runner.
  void StartNotifyBots(ChatMessage msg, ChatConversation conv);

  // Queues the signed webhook delivery of `payload` to `bot` on the pool;
  // a full queue drops it with a log line.
  void deliverBotWebhook(const ChatBot& bot, const BotWebhookPayload& payload);

  struct State;

 private:
  explicit BotDelivery(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace mq::chat
