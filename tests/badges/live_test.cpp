// The badge engine against the whole application (real sign-in, real
// "/api/counts" and "/api/settings"), as a suite window reaches its target.
#include <gtest/gtest.h>

#include "badges/engine.h"
#include "core/log.h"
#include "server/live_app.h"

namespace mq::badges {
namespace {

class BadgeEngineLive : public server::testing::LiveApp {
 protected:
  void SetUp() override {
    LiveApp::SetUp();
    if (HasFatalFailure()) return;
    ResetNotificationCache();
    token = sign_in(imap->user1, imap->password1);
    ASSERT_FALSE(token.empty());
  }
  std::shared_ptr<Engine> Make(suite::App app, std::string session) {
    ProxyView proxy{"http://127.0.0.1:" + std::to_string(port), [session] { return session; },
                    [this] { return imap->user1; }};
    return newBadgeEngine(app, proxy, [] { return Result<std::optional<suite::Info>>(std::nullopt); });
  }
  std::string token;
};

TEST_P(BadgeEngineLive, CountsAndSettingsOfTheSignedInUser) {
  // The sign-in may start a sync that changes the counts meanwhile: the
  // engine's count is the one read just before or just after it.
  auto read_counts = [&] {
    auto counts = as(token, "GET", "/api/counts");
    EXPECT_EQ(counts.status, 200) << counts.body;
    return counts.status == 200 ? json::Value::parse(counts.body) : json::Value::object();
  };

  struct Case {
    suite::App app;
    const char* key;
  };
  for (const Case& c : {Case{suite::App::Mail, "mail_unread"}, Case{suite::App::Chat, "chat_unread"},
                        Case{suite::App::Calendar, "cal_today"}}) {
    SCOPED_TRACE(c.key);
    log::Capture cap;
    auto engine = Make(c.app, token);
    auto tracker = std::make_shared<Tracker>();
    tracker->Set(1234);  // a count the server's answer must replace
    engine->Tracker = tracker;
    engine->ticker = [](std::chrono::milliseconds, std::function<void()>) -> std::unique_ptr<Ticker> {
      return nullptr;
    };
    engine->Start();
    const int64_t before = read_counts().value(c.key, int64_t{0});
    engine->Refresh();
    const int64_t after = read_counts().value(c.key, int64_t{0});
    EXPECT_TRUE(tracker->count() == before || tracker->count() == after)
        << tracker->count() << " not " << before << " or " << after;
    EXPECT_FALSE(cap.contains("counts status")) << cap.text();
    EXPECT_FALSE(cap.contains("counts fetch")) << cap.text();
    engine->Stop();
  }

  // A stale session is refused: the count stays.
  log::Capture cap;
  auto stale = Make(suite::App::Mail, "not-a-session");
  auto tracker = std::make_shared<Tracker>();
  tracker->Set(5);
  stale->Tracker = tracker;
  stale->ticker = [](std::chrono::milliseconds, std::function<void()>) -> std::unique_ptr<Ticker> { return nullptr; };
  stale->Start();
  stale->Refresh();
  EXPECT_EQ(tracker->count(), 5);
  EXPECT_TRUE(cap.contains("[badges:mail] counts status 401")) << cap.text();
  stale->Stop();

  // The user's notification switch reaches the engine.
  auto engine = Make(suite::App::Mail, token);
  EXPECT_TRUE(engine->fetchNotificationsEnabled());
  ResetNotificationCache();
  auto r = as(token, "POST", "/api/settings", R"({"notifications_enabled":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(engine->fetchNotificationsEnabled());
}

// The engine only speaks HTTP to the target: one database engine is enough.
INSTANTIATE_TEST_SUITE_P(Engines, BadgeEngineLive, ::testing::Values(mq::test::Engine::SQLite), mq::test::EngineName);

}  // namespace
}  // namespace mq::badges
