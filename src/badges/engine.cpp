#include "badges/engine.h"

#include <climits>
#include <map>
#include <utility>

#include "core/log.h"
#include "core/text.h"
#include "suite/app_marker.h"
#include "suite/sse_bridge.h"

namespace mq::badges {

namespace engine_detail {

constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr auto kSettingsValid = std::chrono::minutes(5);

struct notifCacheEntry {
  bool val = true;
  Time fetched;
};

struct NotifCache {
  std::mutex mu;
  std::map<std::string, notifCacheEntry, std::less<>> entries;
};

NotifCache& notif_cache() {
  static NotifCache* cache = new NotifCache();
  return *cache;
}

// A payload member by its exact key (payloads are plain maps).
const json::Value* member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

std::string string_member(const json::Value& payload, std::string_view key) {
  const json::Value* v = member(payload, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool true_member(const json::Value& payload, std::string_view key) {
  const json::Value* v = member(payload, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// A counts member: missing or null is 0; anything but an integer makes the
// whole answer undecodable.
bool counts_member(const json::Value& body, std::string_view key, int64_t& out) {
  const json::Value* v = json::find_ci(body, key);
  out = 0;
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

int clamp_int(int64_t n) {
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

class SleeperTickerImpl : public Ticker {
 public:
  SleeperTickerImpl(std::chrono::milliseconds period, std::function<void()> on_tick, std::shared_ptr<Sleeper> sleeper)
      : thread_([period, on_tick = std::move(on_tick), sleeper = std::move(sleeper)](std::stop_token st) {
          while (sleeper->sleep_for(period, st)) on_tick();
        }) {}
  ~SleeperTickerImpl() override { Stop(); }
  void Stop() override {
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  std::jthread thread_;
};

}  // namespace engine_detail

namespace ed = engine_detail;

// ---- Tracker ----

bool Tracker::apply(int64_t n) {
  if (n < 0) n = 0;
  if (n > INT_MAX) n = INT_MAX;
  bool flash = false;
  {
    std::lock_guard lock(mu_);
    if (count_ == n) return false;
    count_ = static_cast<int>(n);
    flash = flash_on_;
  }
  if (OnChange) OnChange(static_cast<int>(n), flash);
  return true;
}

bool Tracker::Set(int n) { return apply(n); }

bool Tracker::Increment(int d) {
  int next = 0;
  bool flash = false;
  {
    // Read and write under one lock, so two increments never lose one.
    std::lock_guard lock(mu_);
    int64_t n = static_cast<int64_t>(count_) + d;
    if (n < 0) n = 0;
    if (n > INT_MAX) n = INT_MAX;
    if (count_ == n) return false;
    count_ = next = static_cast<int>(n);
    flash = flash_on_;
  }
  if (OnChange) OnChange(next, flash);
  return true;
}

bool Tracker::Flash() {
  {
    std::lock_guard lock(mu_);
    if (flash_on_) return false;
    flash_on_ = true;
  }
  if (OnChange) {
    int count = 0;
    bool flash = false;
    {
      std::lock_guard lock(mu_);
      count = count_;
      flash = flash_on_;
    }
    OnChange(count, flash);
  }
  return true;
}

void Tracker::Focus() {
  {
    std::lock_guard lock(mu_);
    if (!flash_on_) return;
    flash_on_ = false;
  }
  if (OnChange) {
    int count = 0;
    bool flash = false;
    {
      std::lock_guard lock(mu_);
      count = count_;
      flash = flash_on_;
    }
    OnChange(count, flash);
  }
}

int Tracker::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool Tracker::flashing() const {
  std::lock_guard lock(mu_);
  return flash_on_;
}

// ---- helpers ----

std::unique_ptr<Ticker> SleeperTicker(std::chrono::milliseconds period, std::function<void()> on_tick,
                                      std::shared_ptr<Sleeper> sleeper) {
  if (!sleeper) sleeper = real_sleeper();
  return std::make_unique<ed::SleeperTickerImpl>(period, std::move(on_tick), std::move(sleeper));
}

std::chrono::milliseconds RefreshPeriod(std::string_view slug) {
  return slug == "calendar" ? std::chrono::seconds(60) : std::chrono::seconds(300);
}

void ResetNotificationCache() {
  auto& cache = ed::notif_cache();
  std::lock_guard lock(cache.mu);
  cache.entries.clear();
}

// ---- Engine ----

Engine::~Engine() { Stop(); }

bool Engine::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

bool Engine::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void Engine::Start() {
  std::lock_guard lock(mu_);
  if (started_ || stopped_) return;
  if (!NotificationsEnabled) NotificationsEnabled = [this] { return fetchNotificationsEnabled(); };
  if (!Tracker) {
    Tracker = std::make_shared<badges::Tracker>([this](int count, bool flash_on) {
      if (Presenter) {
        if (auto st = Presenter->Set(count); !st) {
          log::printf("[badges:{}] set {}: {}", AppSlug, count, st.error().message());
        }
      }
      if (Flash) Flash(flash_on && AppSlug == "chat");
    });
  }
  started_ = true;
  // Published last, under the lock: an event task that sees the tracker
  // sees every field set before it.
  live_ = Tracker;
  loop_ = std::thread([this] { loop(); });
}

void Engine::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  std::thread loop;
  {
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!started_) return;
    stop_.request_stop();
    cv_.notify_all();
    loop = std::move(loop_);
  }
  if (loop.joinable()) {
    if (loop.get_id() == std::this_thread::get_id()) {
      loop.detach();
    } else {
      loop.join();
    }
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return inflight_ == 0; });
}

void Engine::TriggerRefresh() { triggerRefresh(); }

void Engine::triggerRefresh() {
  std::lock_guard lock(mu_);
  if (!started_ || stopped_ || refresh_pending_) return;
  refresh_pending_ = true;
  cv_.notify_all();
}

void Engine::loop() {
  Refresh();
  auto on_tick = [this] {
    std::lock_guard lock(mu_);
    tick_pending_ = true;
    cv_.notify_all();
  };
  const auto period = RefreshPeriod(AppSlug);
  std::unique_ptr<Ticker> ticks = ticker ? ticker(period, on_tick) : SleeperTicker(period, on_tick);
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopped_ || refresh_pending_ || tick_pending_; });
      if (stopped_) break;
      // A tick and a request that meet make one refresh.
      refresh_pending_ = false;
      tick_pending_ = false;
    }
    Refresh();
  }
  if (ticks) ticks->Stop();
}

void Engine::Refresh() {
  const std::string token = Token ? Token() : std::string();
  if (token.empty()) {
    log::printf("[badges:{}] refresh skipped: no session token", AppSlug);
    return;
  }
  auto res = suiteGet("/api/counts", token);
  if (!res) {
    // Cut by Stop: not a failure of the target.
    if (stop_.stop_requested()) return;
    log::printf("[badges:{}] counts fetch: {}", AppSlug, res.error().message());
    return;
  }
  if (res->status != 200) {
    log::printf("[badges:{}] counts status {}", AppSlug, res->status);
    return;
  }
  auto body = json::parse_first(res->body);
  if (!body || !body->is_object()) return;
  int64_t mail = 0, chat = 0, cal = 0;
  if (!ed::counts_member(*body, "mail_unread", mail) || !ed::counts_member(*body, "chat_unread", chat) ||
      !ed::counts_member(*body, "cal_today", cal)) {
    return;
  }
  int64_t picked = 0;
  if (AppSlug == "mail") {
    picked = mail;
  } else if (AppSlug == "chat") {
    picked = chat;
  } else if (AppSlug == "calendar") {
    picked = cal;
  } else {
    return;
  }
  // Before Start the tracker is not there yet: the answer has nowhere to go.
  std::shared_ptr<badges::Tracker> tracker;
  {
    std::lock_guard lock(mu_);
    if (!stopped_) tracker = live_;
  }
  if (!tracker) return;
  const int count = ed::clamp_int(picked);
  if (tracker->Set(count) || count != 0) log::printf("[badges:{}] count={}", AppSlug, count);
}

// A GET of the target as the suite windows send it: the session cookie, the
// suite's app marker, the core token (straight to the core, no proxy) when
// there is one, the request limit, cut by Stop.
Result<httpclient::Response> Engine::suiteGet(std::string_view path, const std::string& token) {
  httpclient::Request req;
  req.method = "GET";
  req.url = BaseURL + std::string(path);
  req.headers.emplace_back("Cookie", "authToken=" + token);
  req.headers.emplace_back(std::string(suite::kAppMarkerHeader), std::string(suite::kSuiteMarker));
  if (!CoreToken.empty()) {
    req.headers.emplace_back("X-Core-Token", CoreToken);
    req.direct = true;
  }
  req.timeout = ed::kRequestLimit;
  req.stop = stop_.get_token();
  return http(req);
}

bool Engine::fetchNotificationsEnabled() {
  if (!Token) return true;
  const std::string token = Token();
  if (token.empty()) return true;
  auto& cache = ed::notif_cache();
  const Time now = clock ? clock->now() : system_clock()->now();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.entries.find(AppSlug); it != cache.entries.end()) {
      const auto age = now.utc - it->second.fetched.utc;
      if (age >= std::chrono::microseconds(0) && age < ed::kSettingsValid) return it->second.val;
    }
  }
  bool val = true;
  if (auto res = suiteGet("/api/settings", token); res && res->status == 200) {
    if (auto body = json::parse_first(res->body); body && body->is_object()) {
      const json::Value* v = json::find_ci(*body, "notifications_enabled");
      if (v != nullptr && v->is_boolean()) val = v->get<bool>();
    }
  }
  std::lock_guard lock(cache.mu);
  cache.entries[AppSlug] = ed::notifCacheEntry{val, now};
  return val;
}

std::shared_ptr<badges::Tracker> Engine::enter() {
  std::lock_guard lock(mu_);
  if (!live_ || stopped_) return nullptr;
  ++inflight_;
  return live_;
}

void Engine::leave() {
  std::lock_guard lock(mu_);
  if (--inflight_ == 0) cv_.notify_all();
}

void Engine::HandleSSE(const std::string& type, const json::Value& payload) {
  auto tracker = enter();
  if (!tracker) return;
  struct Leave {
    Engine* e;
    ~Leave() { e->leave(); }
  } guard{this};

  if (type == "connected") {
    triggerRefresh();
  } else if (type == "labels_changed") {
    const std::string me = Email ? Email() : std::string();
    if (text::equal_fold(ed::string_member(payload, "email"), me)) triggerRefresh();
  } else if (type == "new_message") {
    if (AppSlug != "mail") return;
    if (!eventIsForUser(payload) || ed::true_member(payload, "isSpam")) return;
    tracker->Increment(1);
    toastNewMail(payload);
  } else if (type.starts_with("chat_")) {
    if (AppSlug != "chat") return;
    triggerRefresh();
    if (type != "chat_message") return;
    const json::Value* message = ed::member(payload, "message");
    if (message != nullptr && message->is_object()) {
      const std::string sender = ed::string_member(*message, "sender_email");
      const std::string me = Email ? Email() : std::string();
      if (!sender.empty() && text::equal_fold(sender, me)) {
        log::printf("[badges:chat] chat_message: OWN send (from {}) — no flash", sender);
        return;
      }
    }
    if (Focused && !Focused()) {
      log::line("[badges:chat] chat_message: unfocused → FLASH");
      tracker->Flash();
    } else {
      log::line("[badges:chat] chat_message: window focused — no flash");
    }
  } else if (type == "calendar_event_changed") {
    if (AppSlug == "calendar") triggerRefresh();
  }
}

bool Engine::eventIsForUser(const json::Value& payload) const {
  const json::Value* v = ed::member(payload, "email");
  if (v == nullptr || !v->is_string()) return true;
  const std::string theirs = v->get<std::string>();
  if (text::trim(theirs).empty()) return true;
  if (!Email) return true;
  const std::string mine_raw = Email();
  const std::string_view mine = text::trim(mine_raw);
  if (mine.empty()) return true;
  return text::equal_fold(theirs, mine);
}

void Engine::toastNewMail(const json::Value& payload) {
  if (!NotifyMail) return;
  if (ed::true_member(payload, "isRead")) return;
  if (NotificationsEnabled && !NotificationsEnabled()) return;
  const std::string from_name = ed::string_member(payload, "fromName");
  const std::string from = ed::string_member(payload, "from");
  std::string title;
  if (!from_name.empty()) {
    title = from.empty() ? from_name : from_name + " (" + from + ")";
  } else {
    title = from;
  }
  if (title.empty()) title = "New message";
  std::string body = ed::string_member(payload, "subject");
  if (body.empty()) body = "(no subject)";
  const int64_t id = suite::zqSSEInt(ed::member(payload, "id"));
  const std::string address = Email ? Email() : std::string();
  if (address.empty()) return;
  NotifyMail(title, body, "/mailbox/" + address + "/inbox/" + std::to_string(id));
}

void Engine::focusEvent(bool foreground) {
  auto tracker = enter();
  if (!tracker) return;
  struct Leave {
    Engine* e;
    ~Leave() { e->leave(); }
  } guard{this};
  if (foreground) {
    log::printf("[suite:{}] focus event + foreground → clear flash, refresh", AppSlug);
    tracker->Focus();
    triggerRefresh();
  } else {
    log::printf("[suite:{}] focus event but NOT foreground → keep flash", AppSlug);
  }
}

}  // namespace mq::badges
