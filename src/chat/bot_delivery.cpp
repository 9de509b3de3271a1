/*
 * Turns a stored chat message into one payload per chosen bot and hands it over in process or by
 * signed HTTP POST. NotifyBots selects the bots and tries pushBotEvent first; a refused push falls
 * back to deliverBotWebhook, which queues a job in State. A worker runs prepare, then attempt, and
 * a failed attempt goes through the retry timer back into the same queue. Queued jobs share
 * ownership of State, so they can outlive the BotDelivery that made them. The registry, each live
 * queue, each timer queue and State have their own mutex, and hooks, timer callbacks and jobs run
 * with these released.
 */
#include "chat/bot_delivery.h"

#include <condition_variable>
#include <fmt/format.h>
#include <map>
#include <shared_mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "chat/bots.h"
#include "chat/conversations.h"
#include "chat/messages.h"
#include "chat/render.h"
#include "chat/webhook_guard.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "httpclient/httpclient.h"

namespace mq::chat {

namespace bot_delivery_detail {

// The process-wide registry of live queues.
struct StreamRegistry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<botStreamConn>> conns;
};

StreamRegistry& registry() {
  static StreamRegistry r;
  return r;
}

// One timer thread per runner at most, started when a wait is pending.
class RunnerTimer : public BotRetryTimer {
 public:
  // The wait is added and `running` is tested under one lock, the same one run() holds when it
  // finds nothing left and clears the flag. So either the current thread sees the new wait or a
  // new thread is started; none is stranded.
  bool after(TaskRunner& tasks, std::chrono::milliseconds d, std::function<void()> fn) override {
    auto due = std::chrono::steady_clock::now() + d;
    std::lock_guard lock(mu_);
    auto& q = queues_[&tasks];
    if (!q) q = std::make_shared<Queue>();
    std::lock_guard qlock(q->mu);
    q->waits.emplace(due, std::move(fn));
    q->cv.notify_all();
    if (q->running) return true;
    q->running = true;
    bool started = tasks.spawn("chat bot webhook timer", [q](std::stop_token stop) { run(*q, stop); });
    // No thread was running, so the map held nothing but the wait just added, and clearing it
    // drops that one alone.
    if (!started) {
      q->running = false;
      q->waits.clear();
    }
    return started;
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    // A multimap, because two waits may fall due at the same instant and both must be kept.
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> waits;
    bool running = false;
  };

  static void run(Queue& q, std::stop_token stop) {
    std::unique_lock lock(q.mu);
    while (!q.waits.empty()) {
      auto due = q.waits.begin()->first;
      // The predicate turns true only when an earlier wait arrives. Sleeping towards a wait 6 s
      // away, a new one 2 s away wakes the thread; nothing is due yet, so the outer loop picks the
      // nearer time and sleeps again. The map can't be empty here, since only this thread removes
      // entries while `running` is set.
      if (!q.cv.wait_until(lock, stop, due, [&] { return q.waits.begin()->first < due; })) {
        if (stop.stop_requested()) break;
      }
      auto now = std::chrono::steady_clock::now();
      while (!q.waits.empty() && q.waits.begin()->first <= now) {
        auto fn = std::move(q.waits.begin()->second);
        q.waits.erase(q.waits.begin());
        // The callback is taken out of the map before unlocking, so it runs once even if waits are
        // added meanwhile. Running it under the lock would deadlock a callback that calls after()
        // for the same runner.
        lock.unlock();
        fn();
        lock.lock();
      }
    }
    // After a stop, waits may remain and are discarded; on the normal way out the map is already
    // empty.
    q.waits.clear();
    q.running = false;
  }

  std::mutex mu_;
  // Keyed by runner; a runner's entry lives as long as this timer.
  std::map<TaskRunner*, std::shared_ptr<Queue>> queues_;
};

// A prepared delivery: the body is signed once and sent up to three times.
struct WebhookJob {
  std::string botName;
  std::string url;
  std::string body;
  std::string signature;
  int attempt = 1;
};

}  // namespace bot_delivery_detail

// --- Payload ---------------------------------------------------------------

void to_json(json::Value& j, const BotWebhookSender& s) {
  j = json::Value::object();
  j["email"] = s.Email;
  j["kind"] = s.Kind;
}

void to_json(json::Value& j, const BotWebhookPayload& p) {
  j = json::Value::object();
  j["event"] = p.Event;
  j["message_id"] = p.MessageID;
  j["conversation_id"] = p.ConversationID;
  j["conversation_name"] = p.ConversationName;
  j["thread_root_id"] = p.ThreadRootID;
  j["sender"] = p.Sender;
  j["body_md"] = p.BodyMD;
  if (p.Mentions.empty()) j["mentions"] = nullptr;
  else j["mentions"] = p.Mentions;
  j["reply_count"] = p.ReplyCount;
  j["created_at"] = rfc3339(p.CreatedAt);
  j["context_api"] = p.ContextAPI;
}

BotWebhookPayload MakeBotWebhookPayload(const ChatMessage& msg, const ChatConversation& conv,
                                        std::vector<std::string> mentions) {
  BotWebhookPayload p;
  p.MessageID = msg.ID;
  p.ConversationID = conv.ID;
  p.ConversationName = conv.Name;
  // A root message carries ThreadRootID 0 and stands for its own thread: message 42 gives 42, and
  // a reply to it with ThreadRootID 42 gives 42 as well. The ContextAPI link below uses this
  // resolved value.
  p.ThreadRootID = msg.ThreadRootID != 0 ? msg.ThreadRootID : msg.ID;
  p.Sender = {msg.SenderEmail, msg.SenderKind};
  p.BodyMD = msg.BodyMD;
  p.Mentions = std::move(mentions);
  p.ReplyCount = msg.ReplyCount;
  p.CreatedAt = msg.CreatedAt;
  p.ContextAPI = fmt::format("/api/chat/messages?conversation_id={}&thread_id={}", conv.ID, p.ThreadRootID);
  return p;
}

// --- Live queues -------------------------------------------------------------

bool botStreamConn::push(BotWebhookPayload payload) {
  Wake wake;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= kBotStreamCapacity) return false;
    items_.push_back(std::move(payload));
    // The hook is copied under the lock and called after it, so it may itself call drain() or
    // size(). A hook replaced at that moment can still run once more.
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

std::vector<BotWebhookPayload> botStreamConn::drain() {
  std::lock_guard lock(mu_);
  std::vector<BotWebhookPayload> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_.clear();
  return out;
}

// Waiting payloads stay in place, and drain() still returns them after closing.
void botStreamConn::close() {
  Wake wake;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool botStreamConn::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t botStreamConn::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void botStreamConn::setWake(Wake wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::shared_ptr<botStreamConn> registerBotStream(std::string_view botEmail, botStreamConn::Wake wake) {
  auto conn = std::make_shared<botStreamConn>();
  // Set before the queue enters the registry, so a push from another thread can't arrive while
  // there is no hook.
  conn->setWake(std::move(wake));
  std::shared_ptr<botStreamConn> old;
  {
    auto& r = bot_delivery_detail::registry();
    std::unique_lock lock(r.mu);
    auto& slot = r.conns[std::string(botEmail)];
    old = std::move(slot);
    slot = conn;
  }
  // Closed after the registry lock is released, because close() runs the old hook, which may call
  // back into the registry.
  if (old) old->close();
  return conn;
}

void UnregisterBotStream(std::string_view botEmail, const std::shared_ptr<botStreamConn>& conn) {
  auto& r = bot_delivery_detail::registry();
  std::unique_lock lock(r.mu);
  auto it = r.conns.find(std::string(botEmail));
  // When a bot reconnects, its new queue replaces the old one, and the old stream may unregister
  // only later. Comparing the pointers keeps that late call from removing the new queue.
  if (it != r.conns.end() && it->second == conn) r.conns.erase(it);
}

bool HasBotStream(std::string_view botEmail) {
  auto& r = bot_delivery_detail::registry();
  std::shared_lock lock(r.mu);
  return r.conns.contains(std::string(botEmail));
}

bool pushBotEvent(std::string_view botEmail, BotWebhookPayload payload) {
  std::shared_ptr<botStreamConn> conn;
  {
    auto& r = bot_delivery_detail::registry();
    std::shared_lock lock(r.mu);
    auto it = r.conns.find(std::string(botEmail));
    if (it == r.conns.end()) return false;
    // The shared pointer keeps the queue alive once the lock is gone, even if it is unregistered
    // before the push.
    conn = it->second;
  }
  return conn->push(std::move(payload));
}

// --- Webhook delivery ----------------------------------------------------------

std::shared_ptr<BotRetryTimer> real_bot_retry_timer() {
  // One timer for the whole process, so deliveries that share a runner also share its timer
  // thread.
  static auto timer = std::make_shared<bot_delivery_detail::RunnerTimer>();
  return timer;
}

std::string BotWebhookSignature(std::string_view secret, std::string_view body) {
  return "sha256=" + crypto::hex_encode(crypto::hmac_sha256(secret, body));
}

std::vector<std::pair<std::string, std::string>> BotWebhookHeaders(std::string_view signature) {
  return {{"Content-Type", "application/json"},
          {"X-Mailquill-Event", "chat.message"},
          {"X-Mailquill-Signature", std::string(signature)},
          {"X-Hub-Signature-256", std::string(signature)}};
}

// Any completed exchange returns its status, a 404 or 500 included; an error means that no reply
// was obtained. attempt() decides what counts as delivered.
Result<int> SendBotWebhook(const std::string& url, const std::string& body, std::string_view signature) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = BotWebhookHeaders(signature);
  req.body = body;
  req.timeout = kBotWebhookTimeout;
  req.max_body = 0;
  req.direct = true;
  req.allow_connect = [](std::string_view ip) { return WebhookConnectAllowed(ip); };
  req.redirect_check = [](const std::string& target) -> Status {
    if (auto valid = ValidateWebhookURL(target); !valid)
      return fail("webhook redirect to non-public target blocked: " + valid.error().message());
    return ok();
  };
  auto res = httpclient::Do(req);
  if (!res) return fail(res.error());
  return res->status;
}

struct BotDelivery::State : std::enable_shared_from_this<BotDelivery::State> {
  const config::Config& cfg;
  TaskRunner& tasks;
  std::shared_ptr<BotRetryTimer> timer;

  std::mutex mu;
  std::deque<std::function<void()>> jobs;
  size_t workers = 0;

  State(const config::Config& c, TaskRunner& t, std::shared_ptr<BotRetryTimer> tm)
      : cfg(c), tasks(t), timer(std::move(tm)) {}

  // Queues fn for the pool; "" when queued, else why it was dropped.
  std::string post(std::function<void()> fn) {
    // Held from the checks through the spawn, so the limit, the worker count and the new job stay
    // consistent, and pop_back() below removes exactly the job pushed here.
    std::lock_guard lock(mu);
    if (tasks.stopping()) return "shutting down";
    if (jobs.size() >= kBotWebhookQueueLimit) return "delivery queue full";
    jobs.push_back(std::move(fn));
    // With all 16 workers busy the job just waits: a worker leaves only after finding the queue
    // empty under this same lock.
    if (workers >= kBotWebhookWorkers) return "";
    ++workers;
    bool started = tasks.spawn("chat bot webhook", [self = shared_from_this()](std::stop_token stop) {
      self->work(stop);
    });
    if (!started) {
      --workers;
      jobs.pop_back();
      return "shutting down";
    }
    return "";
  }

  void work(std::stop_token stop) {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        // Workers don't idle; they exit on an empty queue and post() starts new ones. The count
        // drops under the lock that saw the queue empty, so no job can slip in between unnoticed.
        // On a stop the leftover jobs are cleared, as they hold pointers to the State that owns
        // them.
        if (jobs.empty() || stop.stop_requested()) {
          --workers;
          if (stop.stop_requested()) jobs.clear();
          return;
        }
        fn = std::move(jobs.front());
        jobs.pop_front();
      }
      fn();
    }
  }

  void prepare(const ChatBot& bot, const BotWebhookPayload& payload) {
    if (auto valid = ValidateWebhookURL(bot.WebhookURL); !valid) {
      log::printf("[chat] bot {} webhook blocked: {}", bot.Name, valid.error().message());
      return;
    }
    json::Value j = payload;
    std::string body;
    try {
      body = json::dump(j);
    } catch (const std::exception&) {
      return;
    }
    auto secret = ChatBotWebhookSecret(cfg, bot);
    if (!secret) {
      log::printf("[chat] bot {} webhook secret unreadable: {}", bot.Name, secret.error().message());
      return;
    }
    bot_delivery_detail::WebhookJob job{bot.Name, bot.WebhookURL, std::move(body), {}, 1};
    // Signs job.body, since `body` has been moved from. Retries resend these same bytes, so the
    // signature stays valid for each attempt.
    job.signature = BotWebhookSignature(*secret, job.body);
    attempt(std::move(job));
  }

  void attempt(bot_delivery_detail::WebhookJob job) {
    auto res = SendBotWebhook(job.url, job.body, job.signature);
    if (res && *res >= 200 && *res <= 299) return;
    // Grows with the attempt number: 2000 ms after the first failure, 4000 after the second, 6000
    // after the third. The last wait leads to no further call, only to the failure log line.
    auto wait = std::chrono::milliseconds(2000 * job.attempt);
    bool last = job.attempt >= kBotWebhookAttempts;
    auto self = shared_from_this();
    std::function<void()> next;
    if (last) {
      next = [name = job.botName, url = job.url] {
        log::printf("[chat] bot webhook failed after {} attempts: bot={} url={}", kBotWebhookAttempts, name, url);
      };
    } else {
      ++job.attempt;
      // The retry goes back through the pool instead of calling attempt() here, because a slow
      // call would hold up the other waits on the timer thread. It joins the end of the queue and
      // is dropped if that is full.
      next = [self, job = std::move(job)]() mutable {
        // Copied first, because `job` is moved away before the log line needs the name.
        std::string name = job.botName;
        auto why = self->post([self, job = std::move(job)]() mutable { self->attempt(std::move(job)); });
        if (!why.empty()) log::printf("[chat] bot {} webhook dropped: {}", name, why);
      };
    }
    timer->after(tasks, wait, std::move(next));
  }
};

BotDelivery::BotDelivery(const config::Config& cfg, TaskRunner& tasks, std::shared_ptr<BotRetryTimer> timer)
    : state_(std::make_shared<State>(cfg, tasks, std::move(timer))) {}

// Queued jobs and pending retries aren't cancelled; they go on with their own pointer to the
// state.
BotDelivery::~BotDelivery() = default;

void BotDelivery::deliverBotWebhook(const ChatBot& bot, const BotWebhookPayload& payload) {
  auto self = state_;
  // Captures copies of the bot and payload, as the caller's references may be gone when a worker
  // gets to them.
  auto why = self->post([self, bot, payload] { self->prepare(bot, payload); });
  if (!why.empty()) log::printf("[chat] bot {} webhook dropped: {}", bot.Name, why);
}

void BotDelivery::NotifyBots(const ChatMessage& msg, const ChatConversation& conv) {
  // Keeps bots from setting each other off in an endless exchange.
  if (msg.SenderKind == "bot") return;
  auto subs = ListChatBotSubscriptionsForConversation(conv.ID);
  if (!subs) {
    log::printf("[chat] bot subs conv={}: {}", conv.ID, subs.error().message());
    return;
  }
  if (subs->empty()) return;
  auto mentions = ExtractMentions(msg.BodyMD);
  int64_t root = msg.ThreadRootID != 0 ? msg.ThreadRootID : msg.ID;
  for (const auto& sub : *subs) {
    auto bot = GetChatBotByEmail(sub.BotEmail);
    if (!bot || !*bot) continue;
    const ChatBot& b = **bot;
    if (b.WebhookURL.empty() && !HasBotStream(b.ChatUserEmail)) continue;
    // In a direct conversation membership decides and MentionOnly isn't consulted; a failed lookup
    // counts as not a member.
    if (conv.Kind == "dm") {
      auto member = IsChatParticipant(conv.ID, b.ChatUserEmail);
      if (!member || !member->IsMember) continue;
    } else if (sub.MentionOnly) {
      std::string name = text::utf8_lower(b.Name);
      bool hit = false;
      for (const auto& m : mentions) hit = hit || text::utf8_lower(m) == name;
      if (!hit) {
        // Without a mention in this message, an earlier one in the thread suffices, so follow-ups
        // needn't repeat the name. A failed lookup counts as no mention.
        auto inThread = ChatThreadHasBotMention(root, b.Name);
        hit = inThread && *inThread;
      }
      if (!hit) continue;
    }
    auto payload = MakeBotWebhookPayload(msg, conv, mentions);
    // Passes a copy, so the payload is still intact for the webhook when the push is refused.
    if (pushBotEvent(b.ChatUserEmail, payload)) continue;
    deliverBotWebhook(b, payload);
  }
}

void BotDelivery::StartNotifyBots(ChatMessage msg, ChatConversation conv) {
  auto self = state_;
  // The object may be gone when the task runs: the task keeps a copy of the
  // state and builds a delivery around it.
  state_->tasks.spawn("chat notify bots", [self, msg = std::move(msg), conv = std::move(conv)](std::stop_token) {
    // Works on the same state, so its webhooks count against the same queue limit and worker pool.
    BotDelivery d(self);
    d.NotifyBots(msg, conv);
  });
}

}  // namespace mq::chat
