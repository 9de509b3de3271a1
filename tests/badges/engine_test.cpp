// The badge engine against a loopback counts and settings server, with a
// fake window (presenter, flash, focus), a fake ticker and a fake clock.
// The window is faked because these cases need full control over focus and
// handles; the real window wiring is exercised by the suite shell's run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "badges/counts_server.h"
#include "badges/engine.h"
#include "core/log.h"

namespace mq::badges {
namespace {

using test::CountsServer;

using namespace std::chrono_literals;

// Polls `pred` until it holds or 10 s pass.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Set to true once Stop has returned: every fake call after it is a fault.
struct AfterStop {
  std::atomic<bool> stopped{false};
  std::atomic<int> violations{0};
  void check() {
    if (stopped.load()) violations++;
  }
};

class FakePresenter : public integration::Presenter {
 public:
  explicit FakePresenter(AfterStop* after = nullptr) : after_(after) {}
  Status Set(int count) override {
    if (after_) after_->check();
    std::lock_guard lock(mu_);
    counts_.push_back(count);
    if (fail_) return fail("overlay refused");
    return ok();
  }
  std::vector<int> counts() const {
    std::lock_guard lock(mu_);
    return counts_;
  }
  int last() const {
    std::lock_guard lock(mu_);
    return counts_.empty() ? -1 : counts_.back();
  }
  void set_fail(bool f) {
    std::lock_guard lock(mu_);
    fail_ = f;
  }

 private:
  AfterStop* after_;
  mutable std::mutex mu_;
  std::vector<int> counts_;
  bool fail_ = false;
};

class FakeWindow : public BadgeWindow {
 public:
  explicit FakeWindow(uint64_t handle, AfterStop* after = nullptr)
      : handle_(handle), after_(after), presenter_(std::make_shared<FakePresenter>(after)) {}

  uint64_t Handle() override { return handle_; }
  void ApplyIcon(std::string_view png) override { icon_bytes = png.size(); }
  std::shared_ptr<integration::Presenter> Badge(const suite::Identity&) override {
    badges++;
    return presenter_;
  }
  Status Flash(bool on) override {
    if (after_) after_->check();
    std::lock_guard lock(mu_);
    flashes_.push_back(on);
    return ok();
  }
  bool Focused() override {
    if (after_) after_->check();
    return focused.load();
  }
  Status SetAUMID(const std::string& aumid) override {
    std::lock_guard lock(mu_);
    aumid_ = aumid;
    return ok();
  }
  void OnFocus(std::function<void(bool)> handler) override {
    std::lock_guard lock(mu_);
    subscriptions++;
    focus_ = std::move(handler);
  }

  // The window became active (as the layer's event 1235 reports it).
  void FireFocus(bool foreground) {
    std::function<void(bool)> h;
    {
      std::lock_guard lock(mu_);
      h = focus_;
    }
    if (h) h(foreground);
  }
  std::vector<bool> flashes() const {
    std::lock_guard lock(mu_);
    return flashes_;
  }
  std::string aumid() const {
    std::lock_guard lock(mu_);
    return aumid_;
  }
  FakePresenter& presenter() { return *presenter_; }

  std::atomic<bool> focused{true};
  std::atomic<int> badges{0};
  std::atomic<int> subscriptions{0};
  std::atomic<size_t> icon_bytes{0};

 private:
  uint64_t handle_;
  AfterStop* after_;
  std::shared_ptr<FakePresenter> presenter_;
  mutable std::mutex mu_;
  std::vector<bool> flashes_;
  std::string aumid_;
  std::function<void(bool)> focus_;
};

class FakeNotifier : public suite::Notifier {
 public:
  struct Shown {
    std::string title, body, url;
  };
  explicit FakeNotifier(AfterStop* after = nullptr) : after_(after) {}
  Status NotifyNewMail(const std::string& title, const std::string& body, const std::string& url) override {
    if (after_) after_->check();
    std::lock_guard lock(mu_);
    shown_.push_back({title, body, url});
    return ok();
  }
  Status NotifyChat(const std::string&, const std::string&, const std::string&) override { return ok(); }
  std::vector<Shown> shown() const {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  AfterStop* after_;
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
};

// Ticks only when the test says so.
class FakeTickers {
 public:
  class One : public Ticker {
   public:
    explicit One(FakeTickers* owner) : owner_(owner) {}
    void Stop() override {
      std::lock_guard lock(owner_->mu_);
      owner_->tick_ = nullptr;
    }

   private:
    FakeTickers* owner_;
  };

  TickerFactory factory() {
    return [this](std::chrono::milliseconds period, std::function<void()> on_tick) -> std::unique_ptr<Ticker> {
      std::lock_guard lock(mu_);
      periods_.push_back(period);
      tick_ = std::move(on_tick);
      return std::make_unique<One>(this);
    };
  }
  // One tick of the running ticker; false when none runs.
  bool Tick() {
    std::lock_guard lock(mu_);
    if (!tick_) return false;
    tick_();
    return true;
  }
  std::vector<std::chrono::milliseconds> periods() const {
    std::lock_guard lock(mu_);
    return periods_;
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> tick_;
  std::vector<std::chrono::milliseconds> periods_;
};

// One app's engine wired to a fake window on the loopback server.
class BadgeEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetNotificationCache(); }
  void TearDown() override {
    if (engine) engine->Stop();
  }

  void Make(suite::App app, uint64_t handle = 0x4a00007) {
    window = std::make_shared<FakeWindow>(handle);
    notifier = std::make_shared<FakeNotifier>();
    ProxyView proxy{server.url(), [this] {
                      std::lock_guard lock(token_mu);
                      return token;
                    },
                    [] { return std::string("Alice@Example.org"); }};
    proxy_view = proxy;
    engine = newBadgeEngine(app, proxy, [] { return Result<std::optional<suite::Info>>(std::nullopt); });
    engine->ticker = tickers.factory();
    engine->clock = clock;
    app_ = app;
  }
  void Wire() {
    startBadgeEngine(engine, app_, window, proxy_view, {.notifier = [this] { return notifier; }});
  }
  void SetToken(std::string t) {
    std::lock_guard lock(token_mu);
    token = std::move(t);
  }

  CountsServer server;
  FakeTickers tickers;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::from_unix(1'800'000'000));
  std::mutex token_mu;
  std::string token = "tok-1";
  std::shared_ptr<FakeWindow> window;
  std::shared_ptr<FakeNotifier> notifier;
  std::shared_ptr<Engine> engine;
  ProxyView proxy_view;
  suite::App app_ = suite::App::Mail;
};

TEST(BadgeTracker, CountAndFlashRules) {
  std::vector<std::pair<int, bool>> seen;
  Tracker t([&](int c, bool f) { seen.emplace_back(c, f); });
  EXPECT_FALSE(t.Set(0));          // unchanged: no call
  EXPECT_TRUE(t.Set(5));
  EXPECT_FALSE(t.Set(5));
  EXPECT_TRUE(t.Increment(-9));    // clamped at 0
  EXPECT_EQ(t.count(), 0);
  EXPECT_FALSE(t.Increment(-1));   // still 0: nothing
  EXPECT_TRUE(t.Set(-4) == false); // negative is 0: unchanged
  EXPECT_TRUE(t.Flash());
  EXPECT_FALSE(t.Flash());         // already flashing
  EXPECT_TRUE(t.Increment(2));     // reports the flash state
  t.Focus();
  t.Focus();                       // not flashing: nothing
  const std::vector<std::pair<int, bool>> want = {{5, false}, {0, false}, {0, true}, {2, true}, {2, false}};
  EXPECT_EQ(seen, want);
  Tracker silent;  // no OnChange at all
  EXPECT_TRUE(silent.Increment(1));
  EXPECT_TRUE(silent.Flash());
}

TEST_F(BadgeEngineTest, NoTokenSkipsThenConnectedBringsTheCount) {
  log::Capture cap;
  SetToken("");
  Make(suite::App::Mail);
  Wire();
  ASSERT_TRUE(eventually([&] { return cap.contains("[badges:mail] refresh skipped: no session token"); }));
  EXPECT_EQ(server.counts_requests(), 0);
  EXPECT_TRUE(window->presenter().counts().empty());

  SetToken("tok-2");
  engine->HandleSSE("connected", json::Value::object());
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 3; }));
  EXPECT_EQ(server.last_cookie(), "authToken=tok-2");
  EXPECT_EQ(server.last_marker(), "suite");
  EXPECT_EQ(server.last_core(), "");  // a hosted target gets no core token
  EXPECT_TRUE(eventually([&] { return cap.contains("[badges:mail] count=3"); }));
}

TEST_F(BadgeEngineTest, WiringSetsIconIdentityAndPresenter) {
  Make(suite::App::Chat);
  Wire();
  EXPECT_GT(window->icon_bytes.load(), 512u);
  EXPECT_EQ(window->aumid(), "Orvane.MailQuillSuite.ChatQuill");
  EXPECT_EQ(window->badges.load(), 1);
  EXPECT_EQ(window->subscriptions.load(), 1);
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 7; }));
  ASSERT_TRUE(eventually([&] { return tickers.periods().size() == 1; }));
  EXPECT_EQ(tickers.periods()[0], 300s);
}

TEST_F(BadgeEngineTest, NotesAndContactsShowNothing) {
  for (suite::App app : {suite::App::Notes, suite::App::Contacts}) {
    log::Capture cap;
    Make(app);
    const int before = server.counts_requests();
    const size_t made = tickers.periods().size();
    Wire();
    ASSERT_TRUE(eventually([&] { return server.counts_requests() == before + 1; }));
    ASSERT_TRUE(eventually([&] { return tickers.periods().size() == made + 1; }));
    EXPECT_EQ(tickers.periods().back(), 300s);
    engine->Stop();  // the answer has been handled
    EXPECT_EQ(window->badges.load(), 0);
    EXPECT_NE(dynamic_cast<integration::NoopPresenter*>(engine->Presenter.get()), nullptr);
    EXPECT_EQ(engine->Tracker->count(), 0);
    EXPECT_FALSE(cap.contains("count=")) << cap.text();
  }
}

TEST_F(BadgeEngineTest, WithoutHandleNothingIsShownAndNoIdentitySet) {
  log::Capture cap;
  Make(suite::App::Mail, /*handle=*/0);
  Wire();
  EXPECT_EQ(window->icon_bytes.load(), 0u);
  EXPECT_EQ(window->aumid(), "");
  EXPECT_EQ(window->badges.load(), 0);
  auto* noop = dynamic_cast<integration::noopPresenter*>(engine->Presenter.get());
  ASSERT_NE(noop, nullptr);
  EXPECT_EQ(noop->String(), "noop(no window handle)");
  ASSERT_TRUE(eventually([&] { return cap.contains("[badges:mail] count=3"); }));
}

TEST_F(BadgeEngineTest, NewMessageInMail) {
  struct Case {
    const char* name;
    const char* payload;
    int count;                 // after the event (the refresh gave 5)
    const char* title;         // nullptr: no notification
    const char* body;
    const char* url;
  };
  const Case cases[] = {
      {"plain", R"({"email":"alice@example.org","fromName":"Ann","from":"ann@x","subject":"Hi","id":42})", 6,
       "Ann (ann@x)", "Hi", "/mailbox/Alice@Example.org/inbox/42"},
      {"name only", R"({"fromName":"Ann","from":"","id":7.9})", 6, "Ann", "(no subject)",
       "/mailbox/Alice@Example.org/inbox/7"},
      {"address only", R"({"from":"ann@x","subject":"S","id":"12"})", 6, "ann@x", "S",
       "/mailbox/Alice@Example.org/inbox/0"},
      {"neither", R"({"email":"  ","fromName":"","subject":""})", 6, "New message", "(no subject)",
       "/mailbox/Alice@Example.org/inbox/0"},
      {"spam", R"({"isSpam":true,"from":"ann@x"})", 5, nullptr, nullptr, nullptr},
      {"spam as text counts", R"({"isSpam":"true","from":"ann@x"})", 6, "ann@x", "(no subject)",
       "/mailbox/Alice@Example.org/inbox/0"},
      {"read", R"({"isRead":true,"from":"ann@x"})", 6, nullptr, nullptr, nullptr},
      {"delegated mailbox", R"({"email":"boss@example.org","from":"ann@x"})", 5, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetNotificationCache();
    server.counts(200, R"({"mail_unread":5})");
    Make(suite::App::Mail);
    Wire();
    ASSERT_TRUE(eventually([&] { return window->presenter().last() == 5; }));
    engine->HandleSSE("new_message", json::Value::parse(c.payload));
    EXPECT_EQ(engine->Tracker->count(), c.count);
    auto shown = notifier->shown();
    if (c.title == nullptr) {
      EXPECT_TRUE(shown.empty());
    } else {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, c.title);
      EXPECT_EQ(shown[0].body, c.body);
      EXPECT_EQ(shown[0].url, c.url);
    }
    engine->Stop();
  }
}

TEST_F(BadgeEngineTest, NotificationSettingIsCachedFiveMinutes) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool shown;
  };
  const Case cases[] = {
      {"key missing", 200, R"({"theme":"dark"})", true},
      {"turned off", 200, R"({"notifications_enabled":false})", false},
      {"server error", 500, "{}", true},
      {"not json", 200, "<html>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetNotificationCache();
    const int before = server.settings_requests();
    server.settings(c.status, c.body);
    Make(suite::App::Mail);
    Wire();
    const auto msg = json::Value::parse(R"({"from":"ann@x","subject":"S"})");
    engine->HandleSSE("new_message", msg);
    clock->advance(4min + 59s);
    engine->HandleSSE("new_message", msg);
    EXPECT_EQ(server.settings_requests(), before + 1);
    EXPECT_EQ(notifier->shown().size(), c.shown ? 2u : 0u);
    clock->advance(1s);  // five minutes: asked again
    engine->HandleSSE("new_message", msg);
    EXPECT_EQ(server.settings_requests(), before + 2);
    engine->Stop();
  }
}

TEST_F(BadgeEngineTest, SettingsNeedASessionToken) {
  Make(suite::App::Mail);
  SetToken("");
  EXPECT_TRUE(engine->fetchNotificationsEnabled());
  EXPECT_EQ(server.settings_requests(), 0);
  SetToken("tok-3");
  server.settings(200, R"({"notifications_enabled":false})");
  EXPECT_FALSE(engine->fetchNotificationsEnabled());  // nothing was cached without a token
  EXPECT_EQ(server.settings_requests(), 1);
}

TEST_F(BadgeEngineTest, ChatFlashesOnceForOthersWhileUnfocused) {
  log::Capture cap;
  Make(suite::App::Chat);
  Wire();
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 7; }));
  const auto own = json::Value::parse(R"({"message":{"sender_email":"ALICE@example.org","body":"hi"}})");
  const auto other = json::Value::parse(R"({"message":{"sender_email":"bob@example.org","body":"hi"}})");

  window->focused = false;
  engine->HandleSSE("chat_message", own);  // sent from another device
  EXPECT_FALSE(engine->Tracker->flashing());
  EXPECT_TRUE(cap.contains("[badges:chat] chat_message: OWN send (from ALICE@example.org) — no flash"));

  engine->HandleSSE("chat_message", other);
  EXPECT_TRUE(engine->Tracker->flashing());
  EXPECT_TRUE(cap.contains("[badges:chat] chat_message: unfocused → FLASH"));
  const size_t flashes = window->flashes().size();
  EXPECT_EQ(window->flashes().back(), true);
  engine->HandleSSE("chat_message", other);  // already flashing: nothing
  EXPECT_EQ(window->flashes().size(), flashes);

  window->FireFocus(false);
  EXPECT_TRUE(engine->Tracker->flashing());
  EXPECT_TRUE(cap.contains("[suite:chat] focus event but NOT foreground → keep flash"));
  window->FireFocus(true);
  EXPECT_FALSE(engine->Tracker->flashing());
  EXPECT_EQ(window->flashes().back(), false);
  EXPECT_TRUE(cap.contains("[suite:chat] focus event + foreground → clear flash, refresh"));

  window->focused = true;
  engine->HandleSSE("chat_message", other);
  EXPECT_FALSE(engine->Tracker->flashing());
  EXPECT_TRUE(cap.contains("[badges:chat] chat_message: window focused — no flash"));
}

TEST_F(BadgeEngineTest, ChatEventsRefreshAndFlashOnlyInChat) {
  Make(suite::App::Chat);
  Wire();
  ASSERT_TRUE(eventually([&] { return server.counts_requests() == 1; }));
  server.counts(200, R"({"chat_unread":9})");
  engine->HandleSSE("chat_read", json::Value::object());
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 9; }));

  // The mail app neither refreshes nor flashes for chat.
  Make(suite::App::Mail);
  Wire();
  ASSERT_TRUE(eventually([&] { return server.counts_requests() == 3; }));
  window->focused = false;
  engine->HandleSSE("chat_message", json::Value::parse(R"({"message":{"sender_email":"bob@x"}})"));
  EXPECT_FALSE(engine->Tracker->flashing());
}

TEST_F(BadgeEngineTest, CalendarEvery60sAndOnItsEvents) {
  Make(suite::App::Calendar);
  Wire();
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 2; }));
  ASSERT_TRUE(eventually([&] { return tickers.periods().size() == 1; }));
  EXPECT_EQ(tickers.periods()[0], 60s);

  server.counts(200, R"({"cal_today":4})");
  ASSERT_TRUE(tickers.Tick());
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 4; }));

  engine->HandleSSE("new_message", json::Value::parse(R"({"from":"a@x"})"));
  EXPECT_EQ(engine->Tracker->count(), 4);
  EXPECT_TRUE(notifier->shown().empty());

  server.counts(200, R"({"cal_today":1})");
  engine->HandleSSE("calendar_event_changed", json::Value::object());
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 1; }));
}

TEST_F(BadgeEngineTest, CountsFailuresLeaveTheCount) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* line;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {"server error", 500, "{}", "[badges:mail] counts status 500"},
      {"not json", 200, "oops", nullptr},
      {"wrong type", 200, R"({"mail_unread":"3"})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture cap;
    server.counts(200, R"({"mail_unread":3})");
    Make(suite::App::Mail);
    Wire();
    ASSERT_TRUE(eventually([&] { return window->presenter().last() == 3; }));
    const int before = server.counts_requests();
    server.counts(c.status, c.body);
    engine->TriggerRefresh();
    ASSERT_TRUE(eventually([&] { return server.counts_requests() == before + 1; }));
    if (c.line != nullptr) {
      EXPECT_TRUE(eventually([&] { return cap.contains(c.line); }));
    }
    // A further refresh round proves the failed one has finished.
    server.counts(200, R"({"mail_unread":3})");
    engine->TriggerRefresh();
    ASSERT_TRUE(eventually([&] { return server.counts_requests() == before + 2; }));
    engine->Stop();
    EXPECT_EQ(window->presenter().counts(), std::vector<int>{3});
  }
}

TEST_F(BadgeEngineTest, TransportErrorIsLogged) {
  log::Capture cap;
  Make(suite::App::Mail);
  engine->BaseURL = "http://127.0.0.1:1";  // nothing listens there
  Wire();
  EXPECT_TRUE(eventually([&] { return cap.contains("[badges:mail] counts fetch: "); }));
  EXPECT_TRUE(window->presenter().counts().empty());
}

TEST_F(BadgeEngineTest, ZeroAfterACountReachesThePresenter) {
  Make(suite::App::Mail);
  Wire();
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 3 && tickers.periods().size() == 1; }));
  server.counts(200, R"({"mail_unread":0})");
  ASSERT_TRUE(tickers.Tick());
  ASSERT_TRUE(eventually([&] { return window->presenter().last() == 0; }));
  EXPECT_EQ(window->presenter().counts(), (std::vector<int>{3, 0}));
}

TEST_F(BadgeEngineTest, PresenterFailureIsLoggedWithTheCount) {
  log::Capture cap;
  Make(suite::App::Mail);
  window->presenter().set_fail(true);
  Wire();
  EXPECT_TRUE(eventually([&] { return cap.contains("[badges:mail] set 3: overlay refused"); }));
}

TEST_F(BadgeEngineTest, EventsBeforeTheWindowIsReadyChangeNothing) {
  Make(suite::App::Mail);
  engine->HandleSSE("new_message", json::Value::parse(R"({"from":"ann@x"})"));
  engine->HandleSSE("connected", json::Value::object());
  engine->TriggerRefresh();
  EXPECT_FALSE(engine->started());
  EXPECT_EQ(server.counts_requests(), 0);
  EXPECT_TRUE(notifier->shown().empty());
  server.counts(200, R"({"mail_unread":0})");
  Wire();
  ASSERT_TRUE(eventually([&] { return server.counts_requests() == 1; }));
  EXPECT_EQ(engine->Tracker->count(), 0);
}

TEST_F(BadgeEngineTest, ManyRuntimeReadyCallsWireOnce) {
  Make(suite::App::Mail);
  for (int i = 0; i < 50; i++) Wire();
  ASSERT_TRUE(eventually([&] { return tickers.periods().size() == 1 && server.counts_requests() >= 1; }));
  ASSERT_TRUE(tickers.Tick());
  ASSERT_TRUE(eventually([&] { return server.counts_requests() >= 2; }));
  engine->TriggerRefresh();
  ASSERT_TRUE(eventually([&] { return server.counts_requests() >= 3; }));
  EXPECT_EQ(server.counts_requests(), 3);  // one loop: one request per round
  EXPECT_EQ(tickers.periods().size(), 1u);
  EXPECT_EQ(window->badges.load(), 1);
  EXPECT_EQ(window->subscriptions.load(), 1);
}

TEST_F(BadgeEngineTest, LabelsChangedForThisUserRefreshes) {
  Make(suite::App::Mail);
  Wire();
  ASSERT_TRUE(eventually([&] { return server.counts_requests() == 1; }));
  engine->HandleSSE("labels_changed", json::Value::parse(R"({"email":"bob@example.org"})"));
  engine->HandleSSE("labels_changed", json::Value::parse(R"({"email":"alice@EXAMPLE.org"})"));
  ASSERT_TRUE(eventually([&] { return server.counts_requests() == 2; }));
  engine->TriggerRefresh();  // a barrier: had bob's event refreshed, this would be the fourth
  ASSERT_TRUE(eventually([&] { return server.counts_requests() >= 3; }));
  EXPECT_EQ(server.counts_requests(), 3);
}

TEST_F(BadgeEngineTest, StopOnceAndNothingBeforeStart) {
  Make(suite::App::Mail);
  engine->Stop();  // before Start: the engine will not start any more
  Wire();
  EXPECT_FALSE(engine->started());
  engine->HandleSSE("new_message", json::Value::parse(R"({"from":"ann@x"})"));
  EXPECT_TRUE(notifier->shown().empty());
  EXPECT_EQ(server.counts_requests(), 0);
  engine->Stop();
}

TEST(BadgeEngineCoreToken, OnlyTheCoresOwnAddressGetsIt) {
  struct Case {
    const char* target;
    int64_t port;
    bool has_record;
    const char* want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:45123", 45123, true, "core-tok"},
      {"http://127.0.0.1:45123/", 45123, true, "core-tok"},
      {"http://127.0.0.1:451234", 45123, true, ""},
      {"http://127.0.0.1:45124", 45123, true, ""},
      {"http://127.0.0.1:45123", 45123, false, ""},
      {"https://mail.example.org", 443, true, ""},
      {"http://127.0.0.1.example.org:45123", 45123, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int reads = 0;
    auto engine = newBadgeEngine(suite::App::Calendar, ProxyView{c.target, [] { return "t"; }, {}},
                                 [&]() -> Result<std::optional<suite::Info>> {
                                   reads++;
                                   if (!c.has_record) return std::optional<suite::Info>();
                                   suite::Info info;
                                   info.port = c.port;
                                   info.token = "core-tok";
                                   return std::optional<suite::Info>(info);
                                 });
    EXPECT_EQ(engine->CoreToken, c.want);
    EXPECT_EQ(engine->AppSlug, "calendar");
    EXPECT_EQ(engine->BaseURL, c.target);
  }
}

TEST_F(BadgeEngineTest, CoreTokenIsPresented) {
  Make(suite::App::Mail);
  engine->CoreToken = "core-tok";
  Wire();
  ASSERT_TRUE(eventually([&] { return server.counts_requests() == 1; }));
  EXPECT_EQ(server.last_core(), "core-tok");
}

// The event task, the window's runtime-ready event and the shell's end race:
// the wiring happens at most once, and nothing reaches the window or the
// notifier once Stop has returned.
TEST(BadgeEngineStress, HandleSSERacesStartAndStop) {
  CountsServer server;
  server.counts(200, R"({"chat_unread":1})");
  for (int round = 0; round < 20; round++) {
    SCOPED_TRACE(round);
    AfterStop after;
    auto window = std::make_shared<FakeWindow>(0x100 + round, &after);
    window->focused = false;
    auto notifier = std::make_shared<FakeNotifier>(&after);
    ProxyView proxy{server.url(), [] { return std::string("tok"); }, [] { return std::string("me@x"); }};
    auto engine = newBadgeEngine(suite::App::Chat, proxy, [] { return Result<std::optional<suite::Info>>(std::nullopt); });
    FakeTickers tickers;
    engine->ticker = tickers.factory();

    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::vector<std::thread> events;
    for (int t = 0; t < 8; t++) {
      events.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        const auto msg = json::Value::parse(R"({"message":{"sender_email":"bob@x"}})");
        while (!done.load()) {
          engine->HandleSSE(t % 2 ? "chat_message" : "connected", msg);
        }
      });
    }
    std::thread starter([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 5; i++) {
        startBadgeEngine(engine, suite::App::Chat, window, proxy, {.notifier = [&] { return notifier; }});
      }
    });
    go = true;
    // Stop at once, once the engine runs, or once a flash went out.
    if (round % 3 == 1) {
      ASSERT_TRUE(eventually([&] { return engine->started(); }));
    } else if (round % 3 == 2) {
      ASSERT_TRUE(eventually([&] { return !window->flashes().empty(); }));
    }
    engine->Stop();
    after.stopped = true;
    starter.join();
    // Events keep coming after Stop: they must change nothing.
    for (int i = 0; i < 200; i++) engine->HandleSSE("chat_message", json::Value::parse(R"({"message":{}})"));
    done = true;
    for (auto& th : events) th.join();
    EXPECT_EQ(after.violations.load(), 0);
    // Five runtime-ready calls wire once, whether or not Stop came first.
    EXPECT_EQ(window->badges.load(), 1);
    EXPECT_EQ(window->subscriptions.load(), 1);
    EXPECT_EQ(tickers.periods().size(), engine->started() ? 1u : 0u);
    engine->Stop();
  }
}

}  // namespace
}  // namespace mq::badges
